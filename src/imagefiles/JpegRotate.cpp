/*
 * Turns a JPEG a quarter turn through libjpeg-turbo's lossless transform and then rewrites its
 * EXIF so the stored orientation, pixel dimensions and thumbnail match the turned picture.
 * RotateBytes works in memory: it checks the signature, header and pixel count, transforms with
 * edge trimming, checks the new dimensions, decodes the result at one eighth scale, hands that
 * small picture to UpdateExif, and decodes the finished bytes once more. RotateFile wraps it for a
 * file on disk: it resolves links, checks that the target is a writable regular file within the
 * size limit, reads it, rotates it and writes through AtomicFile. It commits only when the file's
 * inode, device, size and modification time still match what was read. Small RAII wrappers free
 * the turbojpeg handles and buffers on every early return.
 */
#include "imagefiles/JpegRotate.h"

#include <QFile>
#include <QImage>

#include <exiv2/exiv2.hpp>
#include <turbojpeg.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "imagefiles/Metadata.h"
#include "storage/AtomicFile.h"

namespace jpegrotate {
namespace {

// Pixels of the largest picture that is transformed (its coefficients are held in memory
// twice while the transform runs).
constexpr qint64 kMaxPixels = qint64(120) * 1000 * 1000;

// Owns one turbojpeg handle and destroys it on scope exit, so every early return in RotateBytes
// and EncodeThumbnail releases it. Copying is deleted so the handle is destroyed exactly once.
struct TjHandle {
  tjhandle h = nullptr;
  explicit TjHandle(tjhandle handle) : h(handle) {}
  ~TjHandle() {
    if (h) tjDestroy(h);
  }
  TjHandle(const TjHandle&) = delete;
  TjHandle& operator=(const TjHandle&) = delete;
};

// Owns a buffer that tjTransform or tjCompress2 allocates and fills. It is freed with tjFree, so
// callers copy the bytes into a QByteArray while the wrapper is still alive.
struct TjBuffer {
  unsigned char* data = nullptr;
  unsigned long size = 0;
  ~TjBuffer() {
    if (data) tjFree(data);
  }
};

QString TjError(tjhandle h) { return QString::fromLocal8Bit(tjGetErrorStr2(h)); }

// Tests SOI (FF D8) and the 0xFF of the next marker. Any buffer under four bytes is rejected.
bool LooksLikeJpeg(const QByteArray& b) {
  return b.size() >= 4 && uint8_t(b[0]) == 0xFF && uint8_t(b[1]) == 0xD8 && uint8_t(b[2]) == 0xFF;
}

// One segment before the first scan: where it starts (its 0xFF) and its whole length.
struct Segment {
  int marker = 0;
  qsizetype start = 0;
  qsizetype length = 0;  // marker + length bytes + payload
  // The payload follows FF, the marker byte and two length bytes. An APP1 at offset 2 with length
  // field 0x0010 has start 2, length 18, payload at 6 and payloadSize 14, ending at 20.
  qsizetype payload() const { return start + 4; }
  qsizetype payloadSize() const { return length - 4; }
};

// The segments between SOI and the first SOS (bounds-checked; stops at anything odd).
std::vector<Segment> HeaderSegments(const QByteArray& b) {
  std::vector<Segment> out;
  const auto* p = reinterpret_cast<const uint8_t*>(b.constData());
  const qsizetype n = b.size();
  // The walk starts after the two SOI bytes.
  qsizetype pos = 2;
  while (pos + 4 <= n) {
    // Anything other than 0xFF where a segment should begin ends the walk.
    if (p[pos] != 0xFF) break;
    qsizetype m = pos + 1;
    while (m < n && p[m] == 0xFF) ++m;  // fill bytes
    // The marker byte and both length bytes must lie inside the buffer.
    if (m + 3 > n) break;
    const int marker = p[m];
    // SOS, EOI and a stuffed zero stop the walk, so nothing after the first scan is ever returned.
    if (marker == 0xDA || marker == 0xD9 || marker == 0x00) break;
    // TEM and RST markers carry no length; they are stepped over and not recorded.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length
      pos = m + 1;
      continue;
    }
    const qsizetype len = (qsizetype(p[m + 1]) << 8) | p[m + 2];
    if (len < 2 || m + 1 + len > n) break;
    // The start is the 0xFF directly before the marker, so leading fill bytes fall outside the
    // segment. For FF FF E1 00 10 at offset 2, m is 4, the start is 3, the length is 18 and the
    // walk resumes at 21.
    out.push_back({marker, m - 1, len + 2});
    pos = m + 1 + len;
  }
  return out;
}

// These are the SOF markers of progressive coding (0xC2, 0xC6, 0xCA, 0xCE).
bool IsProgressive(const std::vector<Segment>& segs) {
  for (const Segment& s : segs)
    if (s.marker == 0xC2 || s.marker == 0xC6 || s.marker == 0xCA || s.marker == 0xCE) return true;
  return false;
}

struct Header {
  int width = 0, height = 0, subsamp = 0, colorspace = 0;
};

// Also fails on a zero or negative size, so later code can divide by the dimensions and treat them
// as real.
std::optional<Header> ReadHeader(tjhandle h, const QByteArray& jpeg, QString* error) {
  Header hd;
  if (tjDecompressHeader3(h, reinterpret_cast<const unsigned char*>(jpeg.constData()),
                          static_cast<unsigned long>(jpeg.size()), &hd.width, &hd.height,
                          &hd.subsamp, &hd.colorspace) != 0) {
    *error = QStringLiteral("The JPEG header cannot be read: %1").arg(TjError(h));
    return std::nullopt;
  }
  if (hd.width <= 0 || hd.height <= 0) {
    *error = QStringLiteral("The JPEG header cannot be read: no picture size");
    return std::nullopt;
  }
  return hd;
}

// Decodes every scan of `jpeg` at 1/8 scale (the entropy-coded data is read in full, so a
// damaged scan fails) into RGB, for the check and the EXIF thumbnail.
QImage DecodeEighth(tjhandle h, const QByteArray& jpeg, const Header& hd, QString* error) {
  const tjscalingfactor eighth{1, 8};
  // TJSCALED rounds up: a width of 4001 gives (4001 + 7) / 8 = 501.
  const int w = TJSCALED(hd.width, eighth), hgt = TJSCALED(hd.height, eighth);
  // CMYK and YCCK sources decode to four bytes per pixel; everything else decodes to RGB at three.
  const bool cmyk = hd.colorspace == TJCS_CMYK || hd.colorspace == TJCS_YCCK;
  const int format = cmyk ? TJPF_CMYK : TJPF_RGB;
  const int bpp = tjPixelSize[format];
  std::vector<unsigned char> pixels;
  try {
    pixels.resize(size_t(w) * size_t(hgt) * size_t(bpp));
  } catch (const std::bad_alloc&) {
    *error = QStringLiteral("Not enough memory");
    return {};
  }
  // With TJFLAG_STOPONWARNING, a warning raised by the entropy-coded data fails the decode instead
  // of being passed over.
  if (tjDecompress2(h, reinterpret_cast<const unsigned char*>(jpeg.constData()),
                    static_cast<unsigned long>(jpeg.size()), pixels.data(), w, w * bpp, hgt, format,
                    TJFLAG_STOPONWARNING) != 0) {
    *error = QStringLiteral("The JPEG data is damaged: %1").arg(TjError(h));
    return {};
  }
  QImage img(w, hgt, QImage::Format_RGB888);
  if (img.isNull()) {
    *error = QStringLiteral("Not enough memory");
    return {};
  }
  for (int y = 0; y < hgt; ++y) {
    uchar* dst = img.scanLine(y);
    const unsigned char* src = pixels.data() + size_t(y) * size_t(w) * size_t(bpp);
    if (!cmyk) {
      std::memcpy(dst, src, size_t(w) * 3);
      continue;
    }
    // Adobe-style CMYK JPEG stores inverted inks: the value is already the amount of light.
    for (int x = 0; x < w; ++x) {
      const int k = src[4 * x + 3];
      for (int c = 0; c < 3; ++c) dst[3 * x + c] = uchar(src[4 * x + c] * k / 255);
    }
  }
  return img;
}

// The EXIF thumbnail: `picture` scaled to kThumbnailWidth wide, height in proportion.
QByteArray EncodeThumbnail(const QImage& picture) {
  if (picture.isNull()) return {};
  // The height is rounded to the nearest pixel and kept at 1 or more for very wide pictures.
  const int h = std::max(1, int((qint64(picture.height()) * kThumbnailWidth + picture.width() / 2) /
                                picture.width()));
  const QImage small = picture.scaled(kThumbnailWidth, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                           .convertToFormat(QImage::Format_RGB888);
  TjHandle c(tjInitCompress());
  if (!c.h) return {};
  TjBuffer out;
  // The thumbnail uses quality 85 and 4:2:0 sampling. Any failure returns an empty array, which
  // UpdateExif treats as having no new thumbnail.
  if (tjCompress2(c.h, small.constBits(), small.width(), int(small.bytesPerLine()), small.height(),
                  TJPF_RGB, &out.data, &out.size, TJSAMP_420, 85, 0) != 0)
    return {};
  return QByteArray(reinterpret_cast<const char*>(out.data), qsizetype(out.size));
}

// Serialises in the byte order of the source block and prefixes the EXIF header. An encode that
// yields nothing gives an empty array.
QByteArray ExifPayload(const Exiv2::ExifData& data, Exiv2::ByteOrder order) {
  Exiv2::Blob blob;
  Exiv2::ExifParser::encode(blob, order, data);
  if (blob.empty()) return {};
  return metadata::kExifHeader +
         QByteArray(reinterpret_cast<const char*>(blob.data()), qsizetype(blob.size()));
}

// True when `payload` holds every entry of `wanted` outside the thumbnail directory: Exiv2
// silently drops large entries when the block outgrows a segment, and a comment or maker
// note must not be traded for a thumbnail. Directory pointers and the picture-structure
// entries that a JPEG's EXIF never carries are rebuilt or left out by design: not counted.
bool KeepsEveryEntry(const QByteArray& payload, const Exiv2::ExifData& wanted) {
  static const char* const kRebuilt[] = {
      "Exif.Image.ExifTag", "Exif.Image.GPSTag", "Exif.Photo.InteroperabilityTag",
      "Exif.Image.PhotometricInterpretation", "Exif.Image.StripOffsets", "Exif.Image.RowsPerStrip",
      "Exif.Image.StripByteCounts", "Exif.Image.JPEGInterchangeFormat",
      "Exif.Image.JPEGInterchangeFormatLength", "Exif.Image.SubIFDs"};
  // An empty payload counts as having lost entries, so the callers fall back or fail.
  if (payload.isEmpty()) return false;
  Exiv2::ExifData got;
  // The payload is decoded after its EXIF header, just as UpdateExif decodes the source.
  const qsizetype head = metadata::kExifHeader.size();
  Exiv2::ExifParser::decode(got, reinterpret_cast<const Exiv2::byte*>(payload.constData() + head),
                            uint32_t(payload.size() - head));
  for (const Exiv2::Exifdatum& d : wanted) {
    if (d.groupName() == "Thumbnail") continue;
    const std::string key = d.key();
    if (std::find(std::begin(kRebuilt), std::end(kRebuilt), key) != std::end(kRebuilt)) continue;
    if (got.findKey(Exiv2::ExifKey(key)) == got.end()) return false;
  }
  return true;
}

// Orientation 1, the rotated pixel dimensions and a new thumbnail in the file's first EXIF
// segment. A file without EXIF is returned as it is; EXIF that cannot be read or written
// back is an error (its orientation would contradict the rotated pixels).
QByteArray UpdateExif(const QByteArray& jpeg, const QImage& eighth, int width, int height,
                      QString* error) {
  // Only the first APP1 whose payload starts with the EXIF header is rewritten. Later EXIF
  // segments and other APP1 segments pass through unchanged.
  const std::vector<Segment> segs = HeaderSegments(jpeg);
  const Segment* exif = nullptr;
  for (const Segment& s : segs) {
    if (s.marker != metadata::kApp1) continue;
    const QByteArray head = jpeg.mid(s.payload(), metadata::kExifHeader.size());
    if (head == metadata::kExifHeader) {
      exif = &s;
      break;
    }
  }
  if (!exif) return jpeg;

  // The TIFF block runs from after the EXIF header to the end of that segment.
  const qsizetype tiffStart = exif->payload() + metadata::kExifHeader.size();
  const qsizetype tiffSize = exif->start + exif->length - tiffStart;
  QByteArray payload;
  try {
    // Exiv2 reports failures as exceptions, which the catch below turns into the error text.
    metadata::InitExiv2();
    Exiv2::ExifData data;
    const Exiv2::ByteOrder order = Exiv2::ExifParser::decode(
        data, reinterpret_cast<const Exiv2::byte*>(jpeg.constData() + tiffStart), uint32_t(tiffSize));
    if (data.empty()) {
      *error = QStringLiteral("The EXIF data of the file cannot be read");
      return {};
    }
    // Only entries already present are changed. A file without an orientation entry gets none
    // added.
    if (data.findKey(Exiv2::ExifKey("Exif.Image.Orientation")) != data.end())
      data["Exif.Image.Orientation"] = uint16_t(1);
    if (data.findKey(Exiv2::ExifKey("Exif.Photo.PixelXDimension")) != data.end())
      data["Exif.Photo.PixelXDimension"] = uint32_t(width);
    if (data.findKey(Exiv2::ExifKey("Exif.Photo.PixelYDimension")) != data.end())
      data["Exif.Photo.PixelYDimension"] = uint32_t(height);
    // The old thumbnail is erased first because it shows the picture before the turn; `wanted` is
    // copied after the erase.
    Exiv2::ExifThumb thumb(data);
    thumb.erase();
    const Exiv2::ExifData wanted = data;
    const QByteArray small = EncodeThumbnail(eighth);
    if (!small.isEmpty()) {
      thumb.setJpegThumbnail(reinterpret_cast<const Exiv2::byte*>(small.constData()), long(small.size()));
      payload = ExifPayload(data, order);
    }
    // The block is retried without a thumbnail when the first attempt is too large or lost
    // entries. If that still loses entries, the empty payload produces the too-large error below.
    if (payload.size() > metadata::kMaxSegmentPayload || !KeepsEveryEntry(payload, wanted)) {
      // No room for the new thumbnail: better none than one that shows the old turn.
      thumb.erase();
      payload = ExifPayload(data, order);
      if (!KeepsEveryEntry(payload, wanted)) payload.clear();
    }
  } catch (const std::exception& e) {
    *error = QStringLiteral("The EXIF data of the file cannot be read: %1").arg(QString::fromLocal8Bit(e.what()));
    return {};
  }
  if (payload.isEmpty() || payload.size() > metadata::kMaxSegmentPayload) {
    *error = QStringLiteral("The EXIF data of the file is too large to be written back");
    return {};
  }
  QByteArray out;
  out.reserve(jpeg.size() + payload.size());
  // The output is the bytes before the old segment, the new APP1 header and payload, then
  // everything after the old segment.
  out.append(jpeg.constData(), exif->start);
  // The length field counts its own two bytes: a 1000-byte payload writes 0x03E8 + 2 = 0x03EA.
  const qsizetype len = payload.size() + 2;
  out.append(char(0xFF)).append(char(metadata::kApp1)).append(char(len >> 8)).append(char(len & 0xFF));
  out.append(payload);
  out.append(jpeg.constData() + exif->start + exif->length, jpeg.size() - exif->start - exif->length);
  return out;
}

Result Fail(QString why) { return Result{false, false, std::move(why)}; }

}  // namespace

QByteArray RotateBytes(const QByteArray& jpeg, Direction direction, QString* error) {
  QString local;
  // A null `error` is allowed; messages then go to a local string.
  if (!error) error = &local;
  error->clear();
  if (!LooksLikeJpeg(jpeg)) {
    *error = QStringLiteral("Only JPEG files are rotated in place");
    return {};
  }
  TjHandle t(tjInitTransform());
  if (!t.h) {
    *error = QStringLiteral("Not enough memory");
    return {};
  }
  const std::optional<Header> src = ReadHeader(t.h, jpeg, error);
  if (!src) return {};
  // The pixel limit is checked before the transform, which holds the coefficients in memory twice.
  if (qint64(src->width) * src->height > kMaxPixels) {
    *error = QStringLiteral("The picture is too large to be rotated (%1 x %2)").arg(src->width).arg(src->height);
    return {};
  }

  tjtransform xf{};
  xf.op = direction == Direction::Left ? TJXOP_ROT270 : TJXOP_ROT90;
  // TJXOPT_TRIM drops a partial MCU row or column at the edge that cannot be turned losslessly.
  xf.options = TJXOPT_TRIM;  // extra markers are copied unless TJXOPT_COPYNONE
  // Progressive sources are written progressive again.
  if (IsProgressive(HeaderSegments(jpeg))) xf.options |= TJXOPT_PROGRESSIVE;
  TjBuffer rotated;
  if (tjTransform(t.h, reinterpret_cast<const unsigned char*>(jpeg.constData()),
                  static_cast<unsigned long>(jpeg.size()), 1, &rotated.data, &rotated.size, &xf,
                  TJFLAG_STOPONWARNING) != 0) {
    *error = QStringLiteral("The JPEG data cannot be rotated: %1").arg(TjError(t.h));
    return {};
  }
  // An empty result or one above INT_MAX bytes is refused.
  if (rotated.size == 0 || rotated.size > static_cast<unsigned long>(INT_MAX)) {
    *error = QStringLiteral("The JPEG data cannot be rotated");
    return {};
  }
  const QByteArray turned(reinterpret_cast<const char*>(rotated.data), qsizetype(rotated.size));

  // The rotated size: width and height swap; at most one block row or column is trimmed.
  TjHandle d(tjInitDecompress());
  if (!d.h) {
    *error = QStringLiteral("Not enough memory");
    return {};
  }
  const std::optional<Header> out = ReadHeader(d.h, turned, error);
  if (!out) return {};
  // The trim removes less than one MCU. For a 4:2:0 source (16 x 16 MCU) 4000 x 3001 turned right,
  // 3001 rows become a width of 2992; the difference of 9 is under 16, so the size passes.
  const int mcuW = tjMCUWidth[src->subsamp], mcuH = tjMCUHeight[src->subsamp];
  if (out->width > src->height || out->height > src->width || src->height - out->width >= mcuH ||
      src->width - out->height >= mcuW) {
    *error = QStringLiteral("The rotated JPEG has an unexpected size");
    return {};
  }
  // This decode reads every scan, so damaged data fails here. The small picture it produces
  // becomes the new thumbnail.
  const QImage eighth = DecodeEighth(d.h, turned, *out, error);
  if (eighth.isNull()) return {};

  QByteArray result = UpdateExif(turned, eighth, out->width, out->height, error);
  if (result.isEmpty()) return {};

  // The finished bytes must decode to the same size again.
  const std::optional<Header> check = ReadHeader(d.h, result, error);
  if (!check) return {};
  if (check->width != out->width || check->height != out->height ||
      DecodeEighth(d.h, result, *check, error).isNull()) {
    // A reason already set by ReadHeader or DecodeEighth is kept; only a size mismatch gets the
    // generic text.
    if (error->isEmpty()) *error = QStringLiteral("The rotated JPEG does not decode");
    return {};
  }
  return result;
}

Result RotateFile(const QString& path, Direction direction, bool keepTimestamp) {
  if (path.isEmpty()) return Fail(QStringLiteral("No file name"));
  // A symbolic link is followed: the picture it names is rotated and the link stays.
  const QByteArray given = QFile::encodeName(path);
  // realpath resolves links and relative parts, and its malloc'ed result is released with free.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(given.constData(), nullptr), &std::free);
  if (!real) return Fail(QStringLiteral("Cannot open \"%1\": %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))));
  const QString target = QFile::decodeName(real.get());

  struct stat before {};
  if (::stat(real.get(), &before) != 0)
    return Fail(QStringLiteral("Cannot open \"%1\": %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))));
  if (!S_ISREG(before.st_mode)) return Fail(QStringLiteral("\"%1\" is not a file").arg(path));
  // Both the mode's write bits and access(W_OK) must allow writing. A file with no write bit is
  // refused even where access would succeed.
  if ((before.st_mode & 0222) == 0 || ::access(real.get(), W_OK) != 0)
    return Fail(QStringLiteral("\"%1\" is read-only").arg(path));
  if (before.st_size > kMaxFileBytes) return Fail(QStringLiteral("\"%1\" is too large to be rotated").arg(path));

  QFile file(target);
  if (!file.open(QIODevice::ReadOnly)) return Fail(QStringLiteral("Cannot open \"%1\": %2").arg(path, file.errorString()));
  QByteArray bytes;
  try {
    // One byte more than the stat size is requested, so a file that grew since stat shows up as a
    // size mismatch.
    bytes = file.read(qint64(before.st_size) + 1);
  } catch (const std::bad_alloc&) {
    return Fail(QStringLiteral("Not enough memory"));
  }
  file.close();
  if (bytes.size() != before.st_size) return Fail(QStringLiteral("\"%1\" changed while it was read").arg(path));
  // A non-JPEG file is the only failure returned with the second flag set; every other failure
  // goes through Fail.
  if (!LooksLikeJpeg(bytes)) return Result{false, true, QStringLiteral("Only JPEG files are rotated in place")};

  QString why;
  const QByteArray rotated = RotateBytes(bytes, direction, &why);
  // The source bytes are released before writing, so the input and output are not held together.
  bytes.clear();
  if (rotated.isEmpty()) return Fail(why);

  AtomicFile out(target);
  if (AtomicFile::Status s = out.Open(); !s) return Fail(s.message);
  if (AtomicFile::Status s = out.Write(rotated); !s) return Fail(s.message);
  // The original access and modification times are set on the uncommitted file through its
  // descriptor, before Commit puts it in place.
  if (keepTimestamp) {
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    if (::futimens(out.Descriptor(), times) != 0)
      return Fail(QStringLiteral("Cannot keep the time stamp of \"%1\": %2")
                      .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
  }
  // Replace only the file that was read: one changed or swapped meanwhile is kept.
  struct stat now {};
  // Any difference in inode, device, size or nanosecond modification time means another writer
  // touched the file, and the rotated bytes are not committed.
  if (::stat(real.get(), &now) != 0 || now.st_ino != before.st_ino || now.st_dev != before.st_dev ||
      now.st_size != before.st_size || now.st_mtim.tv_sec != before.st_mtim.tv_sec ||
      now.st_mtim.tv_nsec != before.st_mtim.tv_nsec)
    return Fail(QStringLiteral("\"%1\" changed while it was rotated").arg(path));
  if (AtomicFile::Status s = out.Commit(); !s) return Fail(s.message);
  return Result{true, false, QString()};
}

}  // namespace jpegrotate
