// Thumbnail decoding: JPEG through libjpeg's DCT scaling (or the embedded EXIF thumbnail),
// every other format through the readers, then an area resample and the EXIF orientation.
//
// libjpeg reports fatal errors through error_exit, which must not return: we longjmp back
// into the function that called setjmp (see codecs/JpegCommon.h). Those functions hold
// only plain data between the setjmp and the library calls; the C++ objects they use are
// created by their callers.
#include "imagefiles/Thumbnail.h"

#include <QFile>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include <jpeglib.h>

#include "imagefiles/ImageFileIO.h"
#include "imagefiles/Metadata.h"
#include "imagefiles/codecs/ByteReader.h"
#include "imagefiles/codecs/JpegCommon.h"
#include "imagefiles/codecs/TiffIfd.h"
#include "imaging/ImageOps.h"

namespace {

using codecs::JpegDecoder;
using codecs::JpegMessage;

// The first bytes read of a JPEG file: enough for the segments before the image data of
// nearly every camera file (the EXIF block with its thumbnail is at most 64 KB).
constexpr qint64 kJpegPrefix = 192 * 1024;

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
    const size_t len = codecs::Be16(d + pos + 2);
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

// The LONG (or SHORT) value of the first usable entry with `tag` in the directory at `dir`,
// which must fit with its next-directory link.
bool TagValue(const codecs::tiffifd::View& t, uint32_t dir, uint16_t tag, uint32_t& v) {
  const int count = t.EntryCount(dir);
  if (count < 0 || !t.Has(uint64_t(dir) + 2 + uint64_t(count) * 12, 4)) return false;
  for (int i = 0; i < count; ++i) {
    const size_t e = size_t(dir) + 2 + size_t(i) * 12;
    if (t.U16(e) != tag || t.U32(e + 4) < 1) continue;
    const uint16_t type = t.U16(e + 2);
    return (type == 3 || type == 4) && t.LongValue(e, v);
  }
  return false;
}

// ---------------------------------------------------------------------------------------
// Scaled JPEG decoding.

// Picks the scale M/8 and computes the output size. `minSide` is the least length the
// longer output side must have (the smallest such scale, else full size).
bool ChooseScale(JpegDecoder& d, int minSide, bool cmyk) {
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

bool DecodeRows(JpegDecoder& d, ImageBuffer* image, uint8_t* cmykRow, bool cmyk, bool inverted) {
  if (setjmp(d.err.jump)) return false;
  jpeg_start_decompress(&d.cinfo);
  const int width = int(d.cinfo.output_width);
  while (d.cinfo.output_scanline < d.cinfo.output_height) {
    uint8_t* out = image->Row(int(d.cinfo.output_scanline));
    JSAMPROW row = cmyk ? cmykRow : out;
    if (jpeg_read_scanlines(&d.cinfo, &row, 1) != 1) return false;
    if (cmyk) codecs::CmykRowToBgr(cmykRow, out, width, inverted);
  }
  // Coefficients missing at the end of the data leave grey rows: the file is truncated.
  if (d.err.ranOut && d.err.missingData) return false;
  jpeg_finish_decompress(&d.cinfo);
  return true;
}

// Decodes JPEG bytes scaled down so that the longer side still has at least `minSide`
// pixels (or at full size when smaller). `fullW` and `fullH` receive the stored size.
bool DecodeJpegScaled(const uint8_t* data, size_t size, int minSide, ImageBuffer& out,
                      int& fullW, int& fullH, QString& error) {
  JpegDecoder d;
  if (!codecs::ReadJpegHeader(d, data, size, false)) {
    error = JpegMessage(d.err, "Cannot read the JPEG header");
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
    error = JpegMessage(d.err, "Cannot decode the JPEG data");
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
                                              : JpegMessage(d.err, "Cannot decode the JPEG data");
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
      JpegDecoder hd;
      if (codecs::ReadJpegHeader(hd, reinterpret_cast<const uint8_t*>(bytes.constData()),
                                 size_t(bytes.size()), false)) {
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
  codecs::tiffifd::View t(nullptr, 0, true);
  uint32_t ifd0 = 0;
  if (!codecs::tiffifd::OpenView(reinterpret_cast<const uint8_t*>(block.constData()),
                                 size_t(block.size()), t, ifd0))
    return {};
  const int count = t.EntryCount(ifd0);
  if (count < 0) return {};
  const size_t next = size_t(ifd0) + 2 + size_t(count) * 12;
  if (!t.Has(next, 4)) return {};
  const uint32_t ifd1 = t.U32(next);
  if (ifd1 == 0 || ifd1 == ifd0) return {};
  uint32_t offset = 0, length = 0;
  if (!TagValue(t, ifd1, 0x0201, offset) || !TagValue(t, ifd1, 0x0202, length)) return {};
  if (length < 4 || !t.Has(offset, length)) return {};
  const uint8_t* p = t.data() + offset;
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
