#pragma once
// Interface between ImageFileIO and the codecs: one reader and/or writer per format,
// each implemented in its own file of this folder.
#include <QString>
#include <cstddef>
#include <cstdint>
#include <new>

#include "imagefiles/ImageParams.h"
#include "imagefiles/RowSink.h"
#include "imaging/ImageBuffer.h"

// The whole input file, mapped or read into memory. Readers treat it as hostile:
// every offset and size is checked against `size` before use.
struct CodecInput {
  QString path;              // for libraries that insist on opening the file themselves
  const uint8_t* data = nullptr;
  size_t size = 0;
  // When set, a reader with row access offers the decoded rows to it (see RowSink.h).
  RowSink* sink = nullptr;
};

// A reader fills `params` (size, DPI, layout, palette, metadata) and, when `image` is not
// null, decodes the first page/frame into it (Rgb24, or Bw1 for bilevel; transparency as
// the alpha channel). With `image` null it parses headers and metadata only and allocates
// no pixels. Returns false with a message in `error` when the file cannot be read; images
// above ImageBuffer::MaxPixels are refused before allocating.
using ReadFn = bool (*)(const CodecInput& in, ImageBuffer* image, ImageParams& params,
                        QString& error);

// A writer encodes `image` with `params` into the file `path` (a temporary file that the
// caller renames into place on success). Returns false with a message on failure.
using WriteFn = bool (*)(const QString& path, const ImageBuffer& image, ImageParams& params,
                         QString& error);

namespace codecs {
// The alpha channel of a picture being decoded, created on first use. A channel that cannot
// be allocated throws std::bad_alloc (the load then fails with "Not enough memory") rather
// than leaving an empty channel for the reader to write into.
inline ImageBuffer& AlphaChannel(ImageBuffer& image) {
  ImageBuffer& alpha = image.Alpha();
  if (alpha.IsEmpty() && !image.IsEmpty()) throw std::bad_alloc();
  return alpha;
}

// Refuses a decode larger than ImageBuffer::MaxPixels (and sizes below 1).
inline bool CheckDimensions(int64_t width, int64_t height, QString& error) {
  if (width < 1 || height < 1) {
    error = QStringLiteral("Invalid image size %1 x %2").arg(width).arg(height);
    return false;
  }
  if (width > INT32_MAX || height > INT32_MAX || width * height > ImageBuffer::MaxPixels) {
    error = QStringLiteral("Image too large: %1 x %2 pixels").arg(width).arg(height);
    return false;
  }
  return true;
}

bool ReadJpeg(const CodecInput&, ImageBuffer*, ImageParams&, QString&);
bool WriteJpeg(const QString&, const ImageBuffer&, ImageParams&, QString&);
bool ReadPng(const CodecInput&, ImageBuffer*, ImageParams&, QString&);
bool WritePng(const QString&, const ImageBuffer&, ImageParams&, QString&);
bool ReadTiff(const CodecInput&, ImageBuffer*, ImageParams&, QString&);
bool WriteTiff(const QString&, const ImageBuffer&, ImageParams&, QString&);
bool ReadGif(const CodecInput&, ImageBuffer*, ImageParams&, QString&);
bool WriteGif(const QString&, const ImageBuffer&, ImageParams&, QString&);
bool ReadBmp(const CodecInput&, ImageBuffer*, ImageParams&, QString&);
bool WriteBmp(const QString&, const ImageBuffer&, ImageParams&, QString&);
bool ReadPcx(const CodecInput&, ImageBuffer*, ImageParams&, QString&);
bool WritePcx(const QString&, const ImageBuffer&, ImageParams&, QString&);
bool ReadDcx(const CodecInput&, ImageBuffer*, ImageParams&, QString&);
bool WriteDcx(const QString&, const ImageBuffer&, ImageParams&, QString&);
bool ReadIco(const CodecInput&, ImageBuffer*, ImageParams&, QString&);  // ICO and CUR
bool WriteIco(const QString&, const ImageBuffer&, ImageParams&, QString&);
bool ReadTarga(const CodecInput&, ImageBuffer*, ImageParams&, QString&);
bool WriteTarga(const QString&, const ImageBuffer&, ImageParams&, QString&);
bool ReadPnm(const CodecInput&, ImageBuffer*, ImageParams&, QString&);
bool WritePnm(const QString&, const ImageBuffer&, ImageParams&, QString&);
bool ReadWbmp(const CodecInput&, ImageBuffer*, ImageParams&, QString&);
bool WriteWbmp(const QString&, const ImageBuffer&, ImageParams&, QString&);
bool ReadJp2(const CodecInput&, ImageBuffer*, ImageParams&, QString&);   // file and code stream
bool WriteJp2(const QString&, const ImageBuffer&, ImageParams&, QString&);
bool WriteJ2k(const QString&, const ImageBuffer&, ImageParams&, QString&);
bool ReadRaw(const CodecInput&, ImageBuffer*, ImageParams&, QString&);
bool ReadDicom(const CodecInput&, ImageBuffer*, ImageParams&, QString&);
bool WriteDicom(const QString&, const ImageBuffer&, ImageParams&, QString&);
bool ReadWmf(const CodecInput&, ImageBuffer*, ImageParams&, QString&);
bool ReadEmf(const CodecInput&, ImageBuffer*, ImageParams&, QString&);
bool ReadWebP(const CodecInput&, ImageBuffer*, ImageParams&, QString&);
bool WriteWebP(const QString&, const ImageBuffer&, ImageParams&, QString&);
QString WebPLibraryVersion();  // "libwebp 1.2.4"
bool ReadAVIF(const CodecInput&, ImageBuffer*, ImageParams&, QString&);
bool WriteAVIF(const QString&, const ImageBuffer&, ImageParams&, QString&);
QString AVIFLibraryVersion();  // "libavif 0.11.1 (dav1d [dec]:1.0.0, aom [enc/dec]:...)"
bool ReadHEIF(const CodecInput&, ImageBuffer*, ImageParams&, QString&);
bool WriteHEIF(const QString&, const ImageBuffer&, ImageParams&, QString&);
QString HEIFLibraryVersion();  // "libheif 1.15.1"
bool ReadJXL(const CodecInput&, ImageBuffer*, ImageParams&, QString&);  // code stream and container
bool WriteJXL(const QString&, const ImageBuffer&, ImageParams&, QString&);
QString JXLLibraryVersion();  // "libjxl 0.7.0"
}  // namespace codecs
