// Thumbnail decoding: JPEG through libjpeg's DCT scaling (or the embedded EXIF thumbnail),
// every other format through the readers, then an area resample and the EXIF orientation.
//
// libjpeg reports fatal errors through error_exit, which must not return: we longjmp back
// into the function that called setjmp. Those functions hold only plain data between the
// setjmp and the library calls; the C++ objects they use are created by their callers.
#include "imagefiles/Thumbnail.h"

#include <QFile>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>

#include "imagefiles/ImageFileIO.h"
#include "imagefiles/Metadata.h"
#include "imaging/ImageOps.h"

namespace {

// The first bytes read of a JPEG file: enough for the segments before the image data of
// nearly every camera file (the EXIF block with its thumbnail is at most 64 KB).
constexpr qint64 kJpegPrefix = 192 * 1024;
// Progressive files with an absurd number of scans make the decoder spin on a few bytes.
constexpr int kMaxScans = 1000;

// ---------------------------------------------------------------------------------------
// The segments before the image data.

enum class SegmentWalk { Found, NotFound, NeedMore };

// Looks for the first APP1 "Exif\0\0" segment among the segments before the first scan and
// returns its TIFF block in `exif`. NeedMore when the bytes end inside the segment list.
SegmentWalk FindExifSegment(const uint8_t* d, size_t n, QByteArray& exif) {
  if (n < 2 || d[0] != 0xFF || d[1] != 0xD8) return SegmentWalk::NotFound;
  size_t pos = 2;
  for (;;) {
    if (n - pos < 2) return SegmentWalk::NeedMore;
    if (d[pos] != 0xFF) return SegmentWalk::NotFound;
    const uint8_t marker = d[pos + 1];
    if (marker == 0xFF) {  // fill byte
      ++pos;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {  // no length field
      pos += 2;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) return SegmentWalk::NotFound;  // scan or end
    if (n - pos < 4) return SegmentWalk::NeedMore;
    const size_t len = size_t(d[pos + 2]) << 8 | d[pos + 3];
    if (len < 2) return SegmentWalk::NotFound;
    if (n - pos - 2 < len) return SegmentWalk::NeedMore;
    const uint8_t* payload = d + pos + 4;
    const size_t payloadSize = len - 2;
    if (marker == 0xE1 && payloadSize >= 6 && std::memcmp(payload, "Exif\0\0", 6) == 0) {
      exif = QByteArray(reinterpret_cast<const char*>(payload + 6), qsizetype(payloadSize - 6));
      return SegmentWalk::Found;
    }
    pos += 2 + len;
  }
}

// Bounds-checked reads of a TIFF-structured block in either byte order.
struct TiffBlock {
  const uint8_t* d;
  size_t n;
  bool le = true;

  bool Init() {
    if (n < 8) return false;
    if (d[0] == 'I' && d[1] == 'I') le = true;
    else if (d[0] == 'M' && d[1] == 'M') le = false;
    else return false;
    uint16_t magic = 0;
    return U16(2, magic) && magic == 42;
  }
  bool U16(size_t off, uint16_t& v) const {
    if (off > n || n - off < 2) return false;
    v = le ? uint16_t(d[off] | d[off + 1] << 8) : uint16_t(d[off] << 8 | d[off + 1]);
    return true;
  }
  bool U32(size_t off, uint32_t& v) const {
    if (off > n || n - off < 4) return false;
    const uint8_t* p = d + off;
    v = le ? uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24
           : uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24;
    return true;
  }
  // Number of entries of the directory at `off`, or -1 when it does not fit.
  int EntryCount(uint32_t off) const {
    uint16_t count = 0;
    if (!U16(off, count)) return -1;
    if (size_t(off) + 2 + size_t(count) * 12 + 4 > n) return -1;
    return count;
  }
  // The LONG (or SHORT) value of `tag` in the directory at `off`.
  bool Value(uint32_t off, uint16_t tag, uint32_t& v) const {
    const int count = EntryCount(off);
    for (int i = 0; i < count; ++i) {
      const size_t e = size_t(off) + 2 + size_t(i) * 12;
      uint16_t t = 0, type = 0;
      uint32_t c = 0;
      if (!U16(e, t) || t != tag || !U16(e + 2, type) || !U32(e + 4, c) || c < 1) continue;
      if (type == 4) return U32(e + 8, v);
      if (type == 3) {
        uint16_t s = 0;
        if (!U16(e + 8, s)) return false;
        v = s;
        return true;
      }
      return false;
    }
    return false;
  }
};

// ---------------------------------------------------------------------------------------
// Scaled JPEG decoding.

struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  bool ranOut;
  bool missingData;
};

[[noreturn]] void ErrorExit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

void EmitMessage(j_common_ptr cinfo, int level) {
  if (level >= 0) return;
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  if (cinfo->err->msg_code == JWRN_JPEG_EOF) err->ranOut = true;
  if (cinfo->err->msg_code == JWRN_HIT_MARKER) err->missingData = true;
  cinfo->err->num_warnings++;
}

void OutputMessage(j_common_ptr) {}

void DecodeProgress(j_common_ptr cinfo) {
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (d->input_scan_number > kMaxScans) ERREXIT(cinfo, JERR_BAD_PROGRESSION);
}

struct Decoder {
  jpeg_decompress_struct cinfo;
  ErrorManager err;
  jpeg_progress_mgr progress;
  bool created = false;
};

bool ReadHeader(Decoder& d, const uint8_t* data, size_t size) {
  jpeg_std_error(&d.err.pub);
  d.err.pub.error_exit = ErrorExit;
  d.err.pub.emit_message = EmitMessage;
  d.err.pub.output_message = OutputMessage;
  d.err.message[0] = '\0';
  d.err.ranOut = d.err.missingData = false;
  d.cinfo.err = &d.err.pub;
  if (setjmp(d.err.jump)) return false;
  jpeg_create_decompress(&d.cinfo);
  d.created = true;
  d.progress.progress_monitor = DecodeProgress;
  d.cinfo.progress = &d.progress;
  jpeg_mem_src(&d.cinfo, data, static_cast<unsigned long>(size));
  return jpeg_read_header(&d.cinfo, TRUE) == JPEG_HEADER_OK;
}

// Picks the scale M/8 and computes the output size. `minSide` is the least length the
// longer output side must have (the smallest such scale, else full size).
bool ChooseScale(Decoder& d, int minSide, bool cmyk) {
  if (setjmp(d.err.jump)) return false;
  d.cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_BGR;
  d.cinfo.dct_method = JDCT_ISLOW;
  d.cinfo.scale_denom = 8;
  for (unsigned num = 1; num <= 8; ++num) {
    d.cinfo.scale_num = num;
    jpeg_calc_output_dimensions(&d.cinfo);
    if (int(std::max(d.cinfo.output_width, d.cinfo.output_height)) >= minSide) break;
  }
  return true;
}

inline uint8_t Mul255(int a, int b) { return uint8_t((a * b + 127) / 255); }

bool DecodeRows(Decoder& d, ImageBuffer* image, uint8_t* cmykRow, bool cmyk, bool inverted) {
  if (setjmp(d.err.jump)) return false;
  jpeg_start_decompress(&d.cinfo);
  const int width = int(d.cinfo.output_width);
  while (d.cinfo.output_scanline < d.cinfo.output_height) {
    uint8_t* out = image->Row(int(d.cinfo.output_scanline));
    JSAMPROW row = cmyk ? cmykRow : out;
    if (jpeg_read_scanlines(&d.cinfo, &row, 1) != 1) return false;
    if (!cmyk) continue;
    const uint8_t* s = cmykRow;
    for (int x = 0; x < width; ++x, s += 4, out += 3) {
      // Adobe files store the inks inverted (255 = no ink).
      const int c = inverted ? s[0] : 255 - s[0];
      const int m = inverted ? s[1] : 255 - s[1];
      const int y = inverted ? s[2] : 255 - s[2];
      const int k = inverted ? s[3] : 255 - s[3];
      out[0] = Mul255(y, k);
      out[1] = Mul255(m, k);
      out[2] = Mul255(c, k);
    }
  }
  // Coefficients missing at the end of the data leave grey rows: the file is truncated.
  if (d.err.ranOut && d.err.missingData) return false;
  jpeg_finish_decompress(&d.cinfo);
  return true;
}

QString Message(const ErrorManager& err, const char* fallback) {
  return err.message[0] ? QString::fromLocal8Bit(err.message) : QString::fromLatin1(fallback);
}

// Decodes JPEG bytes scaled down so that the longer side still has at least `minSide`
// pixels (or at full size when smaller). `fullW` and `fullH` receive the stored size.
bool DecodeJpegScaled(const uint8_t* data, size_t size, int minSide, ImageBuffer& out,
                      int& fullW, int& fullH, QString& error) {
  Decoder d;
  std::memset(&d.cinfo, 0, sizeof d.cinfo);
  struct Cleanup {
    Decoder& d;
    ~Cleanup() {
      if (d.created) jpeg_destroy_decompress(&d.cinfo);
    }
  } cleanup{d};
  if (!ReadHeader(d, data, size)) {
    error = Message(d.err, "Cannot read the JPEG header");
    return false;
  }
  fullW = int(d.cinfo.image_width);
  fullH = int(d.cinfo.image_height);
  if (fullW < 1 || fullH < 1 || int64_t(fullW) * fullH > ImageBuffer::MaxPixels) {
    error = QStringLiteral("Image too large: %1 x %2 pixels").arg(fullW).arg(fullH);
    return false;
  }
  const bool cmyk = d.cinfo.jpeg_color_space == JCS_CMYK || d.cinfo.jpeg_color_space == JCS_YCCK;
  if (!ChooseScale(d, minSide, cmyk)) {
    error = Message(d.err, "Cannot decode the JPEG data");
    return false;
  }
  ImageBuffer image;
  if (!image.Allocate(int(d.cinfo.output_width), int(d.cinfo.output_height), PixelFormat::Rgb24)) {
    error = QStringLiteral("Not enough memory");
    return false;
  }
  std::vector<uint8_t> cmykRow;
  try {
    cmykRow.resize(cmyk ? size_t(d.cinfo.output_width) * 4 : 0);
  } catch (const std::bad_alloc&) {
    error = QStringLiteral("Not enough memory");
    return false;
  }
  if (!DecodeRows(d, &image, cmykRow.data(), cmyk, d.cinfo.saw_Adobe_marker != 0)) {
    error = d.err.ranOut && !d.err.message[0] ? QStringLiteral("Premature end of JPEG file")
                                              : Message(d.err, "Cannot decode the JPEG data");
    return false;
  }
  out = std::move(image);
  return true;
}

// Reads up to `limit` bytes of the file from its start (everything when limit < 0).
bool ReadFileBytes(QFile& file, qint64 limit, QByteArray& bytes, QString& error) {
  try {
    bytes = limit < 0 ? file.readAll() : file.read(limit);
  } catch (const std::bad_alloc&) {
    error = QStringLiteral("Not enough memory");
    return false;
  }
  if (file.error() != QFileDevice::NoError) {
    error = file.errorString();
    return false;
  }
  return true;
}

// Scales `image` down to fit the box; a picture already inside it stays as it is.
bool FitInto(ImageBuffer& image, int maxSide, QString& error) {
  int w = 0, h = 0;
  FitThumbnailSize(image.Width(), image.Height(), maxSide, w, h);
  if (w != image.Width() || h != image.Height()) {
    ImageOps::Resample(image, w, h, ResampleFilter::rfBilinear);
  }
  image.EnsureFormat({PixelFormat::Rgb24});
  if (image.IsEmpty() || image.Format() != PixelFormat::Rgb24) {
    error = QStringLiteral("Not enough memory");
    return false;
  }
  return true;
}

enum class JpegPath { Done, Failed, UseReaders };

// The JPEG route: the EXIF thumbnail when allowed and large enough, else a scaled decode.
// UseReaders when the scaled decode failed, so that the full reader gets its chance (and
// gives the reason the user sees).
JpegPath ThumbnailFromJpeg(QFile& file, int maxSide, bool useExifThumb, ImageBuffer& out,
                           QString& error, ThumbnailSource& src) {
  QByteArray bytes;
  if (!ReadFileBytes(file, kJpegPrefix, bytes, error)) return JpegPath::Failed;
  const auto* d = reinterpret_cast<const uint8_t*>(bytes.constData());
  QByteArray exif;
  SegmentWalk walk = FindExifSegment(d, size_t(bytes.size()), exif);
  bool whole = bytes.size() < kJpegPrefix;
  auto readRest = [&]() {
    QByteArray rest;
    if (!ReadFileBytes(file, -1, rest, error)) return false;
    bytes.append(rest);
    whole = true;
    return true;
  };
  if (walk == SegmentWalk::NeedMore && !whole) {
    if (!readRest()) return JpegPath::Failed;
    walk = FindExifSegment(reinterpret_cast<const uint8_t*>(bytes.constData()),
                           size_t(bytes.size()), exif);
  }
  if (walk == SegmentWalk::Found) {
    const metadata::ExifSummary s = metadata::SummarizeExif(exif);
    if (s.orientation >= 1) src.orientation = s.orientation;
  }

  if (useExifThumb && walk == SegmentWalk::Found) {
    const QByteArray thumbBytes = ExifThumbnailBytes(exif);
    ImageBuffer thumb;
    int tw = 0, th = 0;
    QString ignored;
    if (!thumbBytes.isEmpty() &&
        DecodeJpegScaled(reinterpret_cast<const uint8_t*>(thumbBytes.constData()),
                         size_t(thumbBytes.size()), maxSide, thumb, tw, th, ignored) &&
        std::max(tw, th) >= std::min(kMinExifThumbnailSide, maxSide)) {
      // The stored size of the picture itself comes from its own header.
      Decoder hd;
      std::memset(&hd.cinfo, 0, sizeof hd.cinfo);
      struct Cleanup {
        Decoder& d;
        ~Cleanup() {
          if (d.created) jpeg_destroy_decompress(&d.cinfo);
        }
      } cleanup{hd};
      if (ReadHeader(hd, reinterpret_cast<const uint8_t*>(bytes.constData()),
                     size_t(bytes.size()))) {
        src.width = int(hd.cinfo.image_width);
        src.height = int(hd.cinfo.image_height);
      }
      src.fromExifThumbnail = true;
      if (!FitInto(thumb, maxSide, error)) return JpegPath::Failed;
      out = std::move(thumb);
      return JpegPath::Done;
    }
  }

  if (!whole && !readRest()) return JpegPath::Failed;
  ImageBuffer image;
  int fw = 0, fh = 0;
  if (!DecodeJpegScaled(reinterpret_cast<const uint8_t*>(bytes.constData()),
                        size_t(bytes.size()), maxSide, image, fw, fh, error)) {
    return JpegPath::UseReaders;
  }
  src.width = fw;
  src.height = fh;
  if (!FitInto(image, maxSide, error)) return JpegPath::Failed;
  out = std::move(image);
  return JpegPath::Done;
}

// Every other format: the full decode by the reader the content names.
bool DecodeWithReaders(const QString& path, ImageBuffer& image, QByteArray& exif,
                       QString& error) {
  ImageParams params;
  const FileResult r = LoadImageAuto(path, image, params);
  if (!r) {
    error = r.error;
    return false;
  }
  exif = params.Exif;
  return true;
}

}  // namespace

void FitThumbnailSize(int w, int h, int maxSide, int& outW, int& outH) {
  outW = std::max(w, 1);
  outH = std::max(h, 1);
  if (maxSide < 1 || (outW <= maxSide && outH <= maxSide)) return;
  if (outW >= outH) {
    outH = std::max(1, int((int64_t(outH) * maxSide + outW / 2) / outW));
    outW = maxSide;
  } else {
    outW = std::max(1, int((int64_t(outW) * maxSide + outH / 2) / outH));
    outH = maxSide;
  }
}

void ApplyExifOrientation(ImageBuffer& image, int orientation) {
  using ImageOps::Flip;
  using ImageOps::Rotate;
  switch (orientation) {
    case 2: Flip(image, FlipDirection::Horizontal); break;
    case 3: Rotate(image, 180, false, 0); break;
    case 4: Flip(image, FlipDirection::Vertical); break;
    case 5:  // transpose: a quarter turn clockwise, then mirrored
      Rotate(image, -90, false, 0);
      Flip(image, FlipDirection::Horizontal);
      break;
    case 6: Rotate(image, -90, false, 0); break;
    case 7:  // transverse: a quarter turn counter-clockwise, then mirrored
      Rotate(image, 90, false, 0);
      Flip(image, FlipDirection::Horizontal);
      break;
    case 8: Rotate(image, 90, false, 0); break;
    default: break;
  }
}

QByteArray ExifThumbnailBytes(const QByteArray& block) {
  TiffBlock t{reinterpret_cast<const uint8_t*>(block.constData()), size_t(block.size())};
  if (!t.Init()) return {};
  uint32_t ifd0 = 0;
  if (!t.U32(4, ifd0)) return {};
  const int count = t.EntryCount(ifd0);
  if (count < 0) return {};
  uint32_t ifd1 = 0;
  if (!t.U32(size_t(ifd0) + 2 + size_t(count) * 12, ifd1) || ifd1 == 0 || ifd1 == ifd0) return {};
  uint32_t offset = 0, length = 0;
  if (!t.Value(ifd1, 0x0201, offset) || !t.Value(ifd1, 0x0202, length)) return {};
  if (length < 4 || offset > t.n || t.n - offset < length) return {};
  const auto* p = t.d + offset;
  if (p[0] != 0xFF || p[1] != 0xD8) return {};
  return block.mid(qsizetype(offset), qsizetype(length));
}

bool LoadThumbnail(const QString& path, int maxSide, bool useExifThumb, ImageBuffer& out,
                   QString& error, ThumbnailSource* source) {
  out.Clear();
  error.clear();
  ThumbnailSource src;
  if (maxSide < 1) maxSide = 1;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    error = QStringLiteral("Cannot open file \"%1\". %2").arg(path, file.errorString());
    return false;
  }
  char magic[3] = {};
  const bool isJpeg = file.peek(magic, 3) == 3 && uint8_t(magic[0]) == 0xFF &&
                      uint8_t(magic[1]) == 0xD8 && uint8_t(magic[2]) == 0xFF;
  ImageBuffer image;
  bool done = false;
  if (isJpeg) {
    const JpegPath r = ThumbnailFromJpeg(file, maxSide, useExifThumb, image, error, src);
    if (r == JpegPath::Failed) return false;
    done = r == JpegPath::Done;
  }
  file.close();
  if (!done) {
    QByteArray exif;
    if (!DecodeWithReaders(path, image, exif, error)) return false;
    src.width = image.Width();
    src.height = image.Height();
    if (!exif.isEmpty()) {
      const metadata::ExifSummary s = metadata::SummarizeExif(exif);
      if (s.orientation >= 1) src.orientation = s.orientation;
    }
    if (!FitInto(image, maxSide, error)) return false;
  }
  ApplyExifOrientation(image, src.orientation);
  if (image.IsEmpty()) {
    error = QStringLiteral("Not enough memory");
    return false;
  }
  error.clear();
  out = std::move(image);
  if (source) *source = src;
  return true;
}
