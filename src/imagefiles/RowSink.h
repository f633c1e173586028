#pragma once
// A receiver of decoded rows: lets a load hand the picture on row by row (to a resize, say)
// instead of building the whole picture in memory.
//
// A reader that can deliver rows asks the sink, once the file's header and metadata are in
// the params and before any pixel is decoded, whether it wants them (Plan). When it does,
// the reader may decode at a reduced size down to the plan's minimum (a JPEG's 1/2, 1/4 or
// 1/8 scaling, a camera raw's half size), tells the sink the decoded size (Begin), delivers every row top to bottom
// (Rows) and lets the sink put the final picture into the load's image (Finish). A reader
// that fails part way calls Abandon and fails as it always does, with the same message.
// Readers without row access, and images the sink declines, decode as usual.
#include <cstddef>
#include <cstdint>

#include "imagefiles/ImageParams.h"
#include "imaging/ImageBuffer.h"

class RowSink {
 public:
  struct Plan {
    bool take = false;   // false: decode into the image as usual
    int minWidth = 0;    // the smallest decoded size the sink accepts: the full size
    int minHeight = 0;   // unless the sink allows a reduced decode
    int rowsPerCall = 16;  // rows the sink takes best at a time (a hint; 1 .. 1024)
  };
  virtual ~RowSink() = default;
  virtual Plan PlanFor(const ImageParams& params) = 0;
  // The decoded size and format; false when the sink cannot take them (memory lacking).
  virtual bool Begin(int width, int height, PixelFormat format) = 0;
  // The next `count` rows, row i at rows + i x stride; false stops the decode (memory).
  virtual bool Rows(const uint8_t* rows, size_t stride, int count) = 0;
  // After the last row: the picture the sink made, moved into `image`; false on failure.
  virtual bool Finish(ImageBuffer& image) = 0;
  virtual void Abandon() = 0;
};
