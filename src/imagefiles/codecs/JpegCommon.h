#pragma once
// The libjpeg plumbing shared by the JPEG codec and the thumbnail decoder: an error manager
// that turns fatal errors into a longjmp and records a truncated stream, a decoder that
// refuses absurdly many progressive scans, the header read, and the CMYK row conversion.
// One copy, so that the thumbnail and the full read agree on what a broken file is.
//
// libjpeg reports fatal errors through error_exit, which must not return: it longjmps back
// to the setjmp of the function that made the library call. Such functions hold only plain
// data between the setjmp and the library calls; C++ objects are made by their callers.
#include <QString>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>

namespace codecs {

struct JpegErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  bool ranOut;        // the source ran out of bytes (libjpeg padded with a fake EOI)
  bool missingData;   // the entropy decoder needed bits it did not get
};

// Installs the handlers (fatal: message kept, longjmp to err.jump; warnings counted, the
// two that mark a truncated stream recorded; nothing printed) and clears the record.
void InitJpegErrors(JpegErrorManager& err);
// The library's message of the fatal error, or `fallback` when there was none.
QString JpegMessage(const JpegErrorManager& err, const char* fallback);

// A decompressor and its error manager; destroyed with the object when it was created.
struct JpegDecoder {
  jpeg_decompress_struct cinfo;
  JpegErrorManager err;
  jpeg_progress_mgr progress;
  bool created = false;

  JpegDecoder() { std::memset(&cinfo, 0, sizeof cinfo); }
  ~JpegDecoder() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
  JpegDecoder(const JpegDecoder&) = delete;
  JpegDecoder& operator=(const JpegDecoder&) = delete;
};

// Sets up the error manager and the scan limit, creates the decompressor on the bytes
// and reads the headers; with `keepSegments` every APPn and COM segment is stored.
// False on a fatal error (the message is in d.err).
bool ReadJpegHeader(JpegDecoder& d, const uint8_t* data, size_t size, bool keepSegments);

// One row of CMYK samples (4 x width bytes) as BGR. Adobe files store the inks inverted
// (255 = no ink): `inverted` is whether the file had an Adobe segment.
void CmykRowToBgr(const uint8_t* cmyk, uint8_t* bgr, int width, bool inverted);

}  // namespace codecs
