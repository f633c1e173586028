/*
 * Connects libjpeg's error reporting, a scan limit and the header read to a JpegDecoder, and
 * converts CMYK rows to BGR. Fatal errors go to ErrorExit, which stores the formatted message and
 * longjmps to the jump buffer set in ReadJpegHeader. Warnings only set flags and counters.
 * ReadJpegHeader must run first on a fresh JpegDecoder, since it installs the handlers and the
 * progress hook.
 */
#include "imagefiles/codecs/JpegCommon.h"

#include <jerror.h>

namespace codecs {
namespace {

// Progressive files with an absurd number of scans make the decoder spin for a long time
// on a few bytes of input; real encoders use a dozen or so.
constexpr int kMaxScans = 1000;

// The cast is valid because pub is the first member of JpegErrorManager, so cinfo->err addresses
// the whole manager.
[[noreturn]] void ErrorExit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

void EmitMessage(j_common_ptr cinfo, int level) {
  if (level >= 0) return;  // trace messages
  auto* err = reinterpret_cast<JpegErrorManager*>(cinfo->err);
  if (cinfo->err->msg_code == JWRN_JPEG_EOF) err->ranOut = true;
  if (cinfo->err->msg_code == JWRN_HIT_MARKER) err->missingData = true;
  cinfo->err->num_warnings++;
}

void OutputMessage(j_common_ptr) {}

void DecodeProgress(j_common_ptr cinfo) {
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  // ERREXIT calls ErrorExit, so an overlong progressive stream ends in the same longjmp as any
  // fatal error.
  if (d->input_scan_number > kMaxScans) ERREXIT(cinfo, JERR_BAD_PROGRESSION);
}

// Rounded product on a 0..255 scale: 255 x 128 gives (32640 + 127) / 255 = 128.
inline uint8_t Mul255(int a, int b) { return uint8_t((a * b + 127) / 255); }

}  // namespace

void InitJpegErrors(JpegErrorManager& err) {
  jpeg_std_error(&err.pub);
  err.pub.error_exit = ErrorExit;
  err.pub.emit_message = EmitMessage;
  err.pub.output_message = OutputMessage;
  err.message[0] = '\0';
  err.ranOut = false;
  err.missingData = false;
}

QString JpegMessage(const JpegErrorManager& err, const char* fallback) {
  return err.message[0] ? QString::fromLocal8Bit(err.message) : QString::fromLatin1(fallback);
}

bool ReadJpegHeader(JpegDecoder& d, const uint8_t* data, size_t size, bool keepSegments) {
  InitJpegErrors(d.err);
  d.cinfo.err = &d.err.pub;
  // setjmp comes before jpeg_create_decompress so that a failure there also returns false. created
  // is set only afterwards, so the destructor never destroys a struct that was not created.
  if (setjmp(d.err.jump)) return false;
  jpeg_create_decompress(&d.cinfo);
  d.created = true;
  d.progress.progress_monitor = DecodeProgress;
  d.cinfo.progress = &d.progress;
  jpeg_mem_src(&d.cinfo, data, static_cast<unsigned long>(size));
  if (keepSegments) {
    for (int m = 0; m < 16; ++m) jpeg_save_markers(&d.cinfo, JPEG_APP0 + m, 0xFFFF);
    jpeg_save_markers(&d.cinfo, JPEG_COM, 0xFFFF);
  }
  return jpeg_read_header(&d.cinfo, TRUE) == JPEG_HEADER_OK;
}

void CmykRowToBgr(const uint8_t* s, uint8_t* out, int width, bool inverted) {
  for (int x = 0; x < width; ++x, s += 4, out += 3) {
    const int c = inverted ? s[0] : 255 - s[0];
    const int m = inverted ? s[1] : 255 - s[1];
    const int y = inverted ? s[2] : 255 - s[2];
    const int k = inverted ? s[3] : 255 - s[3];
    out[0] = Mul255(y, k);
    out[1] = Mul255(m, k);
    out[2] = Mul255(c, k);
  }
}

}  // namespace codecs
