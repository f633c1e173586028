#include "imagefiles/ImageFileIO.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "imagefiles/FormatRegistry.h"
#include "imagefiles/codecs/Codec.h"
#include "imagefiles/codecs/RawIdentify.h"
#include "storage/AtomicFile.h"

using F = ImageFileFormat;

// ---------------------------------------------------------------------------------------
// Recognition by content.

namespace {

// Files up to this size are read into memory for a decode; larger ones are mapped.
constexpr qint64 kCopyLimit = qint64(256) << 20;

// Bytes of the file's head that the signature tests look at.
constexpr qint64 kSniffBytes = 512;

bool StartsWith(const uint8_t* d, size_t n, const char* sig, size_t len, size_t at = 0) {
  return n >= at + len && std::memcmp(d + at, sig, len) == 0;
}

uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

bool IsPcx(const uint8_t* d, size_t n) {
  return n >= 128 && d[0] == 10 && d[1] <= 5 && d[2] <= 1;
}

// The byte-order mark and version, and a first directory that lies inside the file:
// other formats (a DICOM preamble, for one) may begin with the same four bytes.
bool IsTiff(const uint8_t* d, size_t n, uint64_t fileSize) {
  const bool little = StartsWith(d, n, "II", 2);
  if (!little && !StartsWith(d, n, "MM", 2)) return false;
  auto get = [&](size_t at, size_t bytes) {
    uint64_t v = 0;
    for (size_t i = 0; i < bytes; ++i)
      v |= uint64_t(d[at + i]) << (8 * (little ? i : bytes - 1 - i));
    return v;
  };
  if (n < 8) return false;
  const uint64_t version = get(2, 2);
  uint64_t offset = 0, headerSize = 8, countSize = 2;
  if (version == 42) {
    offset = get(4, 4);
  } else if (version == 43) {  // BigTIFF: offset size 8, then an 8-byte offset
    if (n < 16 || get(4, 2) != 8 || get(6, 2) != 0) return false;
    offset = get(8, 8);
    headerSize = 16;
    countSize = 8;
  } else {
    return false;
  }
  return offset >= headerSize && fileSize >= countSize && offset <= fileSize - countSize;
}

// ICO and CUR share one header: reserved 0, type 1 (icon) or 2 (cursor), image count.
bool IsIconType(const uint8_t* d, size_t n, uint16_t type) {
  if (n < 6 + 16) return false;
  if (Le16(d) != 0 || Le16(d + 2) != type || Le16(d + 4) == 0) return false;
  return d[6 + 3] == 0 || d[6 + 3] == 0xFF;  // the first entry's reserved byte
}

// Targa has no magic number: the header fields must be mutually consistent.
bool IsTarga(const uint8_t* d, size_t n) {
  if (n < 18) return false;
  const uint8_t cmapType = d[1], type = d[2], cmapBits = d[7], depth = d[16], desc = d[17];
  const uint16_t cmapLen = Le16(d + 5), width = Le16(d + 12), height = Le16(d + 14);
  if (width == 0 || height == 0) return false;
  if ((desc & 0xC0) != 0) return false;  // interleaving is not used by any live writer
  switch (type) {
    case 1:
    case 9:  // colour-mapped
      return cmapType == 1 && cmapLen > 0 &&
             (cmapBits == 15 || cmapBits == 16 || cmapBits == 24 || cmapBits == 32) &&
             (depth == 8 || depth == 16);
    case 2:
    case 10:  // true colour
      return cmapType <= 1 && (depth == 15 || depth == 16 || depth == 24 || depth == 32);
    case 3:
    case 11:  // grey
      return cmapType <= 1 && (depth == 8 || depth == 16 || depth == 1);
    default:
      return false;
  }
}

bool IsPnm(const uint8_t* d, size_t n) {
  if (n < 3 || d[0] != 'P' || d[1] < '1' || d[1] > '7') return false;
  const uint8_t c = d[2];
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '#';
}

bool IsWmf(const uint8_t* d, size_t n) {
  if (StartsWith(d, n, "\xD7\xCD\xC6\x9A", 4)) return true;  // placeable header
  if (n < 18) return false;
  const uint16_t type = Le16(d), headerWords = Le16(d + 2), version = Le16(d + 4);
  return (type == 1 || type == 2) && headerWords == 9 && (version == 0x0300 || version == 0x0100);
}

bool IsEmf(const uint8_t* d, size_t n) {
  return n >= 44 && Le32(d) == 1 && StartsWith(d, n, " EMF", 4, 40);
}

bool IsCameraRaw(const uint8_t* d, size_t n) {
  return (StartsWith(d, n, "II\x1A\0\0\0", 6) && StartsWith(d, n, "HEAPCCDR", 8, 6)) ||  // CRW
         StartsWith(d, n, "FUJIFILMCCD-RAW", 15) ||                                   // RAF
         StartsWith(d, n, "FOVb", 4) ||                                               // X3F
         StartsWith(d, n, "\0MRM", 4) ||                                              // MRW
         StartsWith(d, n, "IIRO", 4) || StartsWith(d, n, "IIRS", 4) ||                // ORF
         StartsWith(d, n, "MMOR", 4) ||                                               // ORF
         StartsWith(d, n, "IIU\0", 4);                                                // RW2
}

// WBMP (type 0) has no signature: the header must parse and the file must be exactly as
// long as the header and the rows it announces.
bool IsWbmp(const uint8_t* d, size_t n, uint64_t fileSize) {
  if (n < 4 || d[0] != 0 || d[1] != 0) return false;
  size_t pos = 2;
  uint64_t dims[2] = {0, 0};
  for (uint64_t& v : dims) {
    int bytes = 0;
    for (;;) {
      if (pos >= n || ++bytes > 4) return false;
      const uint8_t b = d[pos++];
      v = (v << 7) | (b & 0x7F);
      if (!(b & 0x80)) break;
    }
    if (v == 0) return false;
  }
  return fileSize == pos + (dims[0] + 7) / 8 * dims[1];
}

}  // namespace

namespace {

// Recognition over the file's first `n` bytes; `fileSize` is the whole file's length.
ImageFileFormat DetectHead(const uint8_t* d, size_t n, uint64_t fileSize) {
  if (!d || n == 0) return F::NoFormat;
  if (StartsWith(d, n, "GIF", 3)) return F::GIF;
  if (StartsWith(d, n, "BM", 2)) return F::BMP;
  if (IsPcx(d, n)) return F::PCX;
  // A TIFF-based HD Photo file ("II\xBC") has no reader here and fails the TIFF test.
  if (IsTiff(d, n, fileSize)) return F::TIFF;
  if (StartsWith(d, n, "\x89PNG\r\n\x1A\n", 8)) return F::PNG;
  if (StartsWith(d, n, "DICM", 4, 128)) return F::DICOM;
  if (IsIconType(d, n, 1)) return F::ICO;
  if (IsIconType(d, n, 2)) return F::CUR;
  if (IsTarga(d, n)) return F::Targa;
  if (IsPnm(d, n)) return F::PNM;
  if (StartsWith(d, n, "\0\0\0\x0CjP  \r\n\x87\n", 12)) return F::JP2;
  if (StartsWith(d, n, "\xFF\x4F\xFF\x51", 4)) return F::J2K;
  if (StartsWith(d, n, "RIFF", 4) && StartsWith(d, n, "AVI ", 4, 8)) return F::AVI;
  if (n >= 4 && Le32(d) == 987654321u) return F::DCX;
  if (IsWmf(d, n)) return F::WMF;
  if (IsEmf(d, n)) return F::EMF;
  if (StartsWith(d, n, "8BPS", 4)) return F::PSD;
  if (StartsWith(d, n, "\xFF\xD8\xFF", 3)) return F::JPEG;
  // JPEG XL: bare code stream (FF 0A) or the container's signature box.
  if (StartsWith(d, n, "\xFF\x0A", 2) ||
      StartsWith(d, n, "\0\0\0\x0CJXL \r\n\x87\n", 12))
    return F::JXL;
  if (StartsWith(d, n, "RIFF", 4) && StartsWith(d, n, "WEBP", 4, 8)) return F::WebP;
  {
    // AVIF: an ISO media file whose "ftyp" box names the brand "avif" (still image) or
    // "avis" (sequence), as major brand or among the compatible brands.
    if (n >= 16 && StartsWith(d, n, "ftyp", 4, 4)) {
      const size_t box = size_t(d[0]) << 24 | size_t(d[1]) << 16 | size_t(d[2]) << 8 | d[3];
      const size_t end = std::min(box, n);
      for (size_t at = 8; at + 4 <= end; at += at == 8 ? 8 : 4) {
        if (StartsWith(d, n, "avif", 4, at) || StartsWith(d, n, "avis", 4, at)) return F::AVIF;
      }
    }
  }
  {
    // HEIF: an ISO media file whose "ftyp" box names an HEVC image brand or the generic
    // "mif1"/"msf1". AVIF files may list "mif1" too: a file naming an AV1 brand is not HEIF.
    if (n >= 16 && StartsWith(d, n, "ftyp", 4, 4)) {
      const size_t box = size_t(d[0]) << 24 | size_t(d[1]) << 16 | size_t(d[2]) << 8 | d[3];
      const size_t end = std::min(box, n);
      static const char* const kBrands[] = {"heic", "heix", "hevc", "hevx", "heim",
                                            "heis", "mif1", "msf1"};
      bool heif = false, av1 = false;
      for (size_t at = 8; at + 4 <= end; at += at == 8 ? 8 : 4) {
        av1 = av1 || StartsWith(d, n, "avif", 4, at) || StartsWith(d, n, "avis", 4, at);
        for (const char* brand : kBrands) heif = heif || StartsWith(d, n, brand, 4, at);
      }
      if (heif && !av1) return F::HEIF;
    }
  }
  if (IsCameraRaw(d, n)) return F::CameraRAW;
  if (IsWbmp(d, n, fileSize)) return F::WBMP;
  return F::NoFormat;
}

}  // namespace

ImageFileFormat DetectFormatFromBytes(const uint8_t* d, size_t n) { return DetectHead(d, n, n); }

namespace {

QString ExtensionOf(const QString& path) {
  const QString name = QFileInfo(path).fileName();
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  return dot < 0 ? QString() : name.mid(dot + 1).toLower();
}

ImageFileFormat DetectContent(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return F::NoFormat;
  const QByteArray head = f.read(kSniffBytes);
  const auto* d = reinterpret_cast<const uint8_t*>(head.constData());
  return DetectHead(d, size_t(head.size()), uint64_t(std::max<qint64>(f.size(), 0)));
}

// Reconciles a recognised format with the extension's registry entry.
ImageFileFormat Reconcile(ImageFileFormat found, const FormatEntry* entry, bool extensionCheck) {
  // Camera files are TIFF-structured: the extension decides.
  if (entry && entry->format == F::CameraRAW && found == F::TIFF) return F::CameraRAW;
  if (!extensionCheck) return found;
  if (found == F::NoFormat || !entry) return F::NoFormat;
  if (found == F::ICO || found == F::CUR) {
    // Icons and cursors share one layout: the extension's reader handles either.
    return (entry->format == F::ICO || entry->format == F::CUR) ? entry->format : F::NoFormat;
  }
  return found == entry->format ? found : F::NoFormat;
}

// The file's bytes, mapped or read into memory for the duration of one read.
class FileBytes {
 public:
  // Returns false with the system's reason when the file cannot be opened or read.
  bool Open(const QString& path, bool map, QString& reason) {
    file_.setFileName(path);
    if (!file_.open(QIODevice::ReadOnly)) {
      reason = file_.errorString();
      return false;
    }
    const qint64 size = file_.size();
    if (size <= 0) return true;
    // Small files are copied so that a file truncated by another program while we
    // decode cannot fault the mapping; big ones are mapped rather than duplicated.
    if (map || size > kCopyLimit) {
      mapped_ = file_.map(0, size);
      if (mapped_) {
        size_ = size_t(size);
        return true;
      }
    }
    try {
      data_ = file_.readAll();
    } catch (const std::bad_alloc&) {
      reason = QStringLiteral("Not enough memory");
      return false;
    }
    if (file_.error() != QFileDevice::NoError || data_.size() != size) {
      reason = file_.errorString();
      return false;
    }
    size_ = size_t(data_.size());
    return true;
  }
  ~FileBytes() {
    if (mapped_) file_.unmap(mapped_);
  }
  const uint8_t* data() const {
    return mapped_ ? mapped_ : reinterpret_cast<const uint8_t*>(data_.constData());
  }
  size_t size() const { return size_; }

 private:
  QFile file_;
  uchar* mapped_ = nullptr;
  QByteArray data_;
  size_t size_ = 0;
};

void FixDpi(ImageParams& p) {
  if (p.DpiX < 2) p.DpiX = ImageParams::DefaultDpi;
  if (p.DpiY < 2) p.DpiY = ImageParams::DefaultDpi;
}

QString SystemErrorText(int err) { return QString::fromStdString(std::generic_category().message(err)); }

}  // namespace

ImageFileFormat DetectFileFormat(const QString& path, bool extensionCheck) {
  if (path.isEmpty() || !QFileInfo(path).isFile()) return F::NoFormat;
  ImageFileFormat found = DetectContent(path);
  const FormatEntry* entry = FormatRegistry::FindByExtension(ExtensionOf(path));
  // Headerless camera files (sensor dumps known by their size) match no signature: the
  // raw decoder's own identification decides, as it does when such a file is decoded.
  if (found == F::NoFormat && entry && entry->format == F::CameraRAW && codecs::IdentifyRaw(path))
    found = F::CameraRAW;
  return Reconcile(found, entry, extensionCheck);
}

// ---------------------------------------------------------------------------------------
// Reading.

namespace {

// Passes a reader's rows on to the caller's sink. Once the sink takes them, the storage the
// decode would have reused is let go: the sink makes the picture, and that storage would
// otherwise be held beside the sink's own buffers for the whole decode.
class SinkRelay : public RowSink {
 public:
  SinkRelay(RowSink& to, ImageBuffer& decoded) : to_(to), decoded_(decoded) {}
  Plan PlanFor(const ImageParams& params) override {
    const Plan plan = to_.PlanFor(params);
    if (plan.take) decoded_.Clear();
    return plan;
  }
  bool Begin(int width, int height, PixelFormat format) override {
    return to_.Begin(width, height, format);
  }
  bool Rows(const uint8_t* rows, size_t stride, int count) override {
    return to_.Rows(rows, stride, count);
  }
  bool Finish(ImageBuffer& image) override { return to_.Finish(image); }
  void Abandon() override { to_.Abandon(); }

 private:
  RowSink& to_;
  ImageBuffer& decoded_;
};

// Runs `entry`'s reader over the file and returns a fresh record: the defaults plus what
// the file records, so that nothing of an earlier file (GIF version, BMP header, TIFF fill
// order, page number, ...) can reach the next one. With `image` not null the picture is
// decoded into it, and replaced only when a decoded picture is delivered. Open failures
// are reported through `openFailed`; everything else (including exceptions of the codec)
// through `error`.
bool RunReader(const QString& path, const FormatEntry& entry, ImageBuffer* image,
               ImageParams& out, QString& error, bool& openFailed, bool map,
               RowSink* sink = nullptr) {
  openFailed = false;
  FileBytes bytes;
  QString reason;
  if (!bytes.Open(path, map, reason)) {
    openFailed = true;
    error = reason;
    return false;
  }
  ImageParams work;
  ImageBuffer decoded;
  // An emptied buffer may still hold storage (ImageBuffer::Recycle): the decode reuses it.
  if (image && image->IsEmpty()) decoded.Swap(*image);
  std::optional<SinkRelay> relay;
  if (image && sink) relay.emplace(*sink, decoded);
  CodecInput in{path, bytes.data(), bytes.size(), relay ? &*relay : nullptr};
  bool ok = false;
  try {
    ok = entry.reader(in, image ? &decoded : nullptr, work, error);
    if (ok && image && decoded.IsEmpty()) {
      ok = false;
      if (error.isEmpty()) error = QStringLiteral("No image decoded");
    }
  } catch (const std::bad_alloc&) {
    error = QStringLiteral("Not enough memory");
    ok = false;
  } catch (const std::exception& e) {
    error = QString::fromLocal8Bit(e.what());
    ok = false;
  }
  if (!ok) {
    if (in.sink) in.sink->Abandon();
    if (error.isEmpty()) error = QStringLiteral("Cannot read the image");
    return false;
  }
  work.FileName = path;
  work.FileType = entry.format;
  FixDpi(work);
  out = std::move(work);
  if (image) image->Swap(decoded);
  return true;
}

// Decodes `path` with `entry`'s reader into `image`; `params` becomes a fresh record either
// way.
FileResult LoadWith(const QString& path, const FormatEntry* entry, ImageBuffer& image,
                    ImageParams& params, RowSink* sink = nullptr) {
  params = ImageParams();
  if (!entry || !entry->reader) return FileResult::Failure(QStringLiteral("No reader for this file type"));
  QString error;
  bool openFailed = false;
  if (RunReader(path, *entry, &image, params, error, openFailed, false, sink))
    return FileResult::Success();
  if (openFailed) {
    error = QStringLiteral("Cannot open file \"%1\". %2")
                .arg(QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath()), error);
  }
  return FileResult::Failure(error);
}

// The text of an exception that escaped a load, information read or save.
QString ExceptionText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::bad_alloc&) {
    return QStringLiteral("Not enough memory");
  } catch (const std::exception& x) {
    return QString::fromLocal8Bit(x.what());
  } catch (...) {
  }
  return QString();
}

}  // namespace

FileResult LoadImage(const QString& path, ImageBuffer& image, ImageParams& params) {
  return LoadImage(path, image, params, nullptr);
}

FileResult LoadImage(const QString& path, ImageBuffer& image, ImageParams& params,
                     RowSink* sink) {
  try {
    if (path.isEmpty()) {
      params = ImageParams();
      return FileResult::Failure(QStringLiteral("No file name"));
    }
    return LoadWith(path, FormatRegistry::FindByExtension(ExtensionOf(path)), image, params,
                    sink);
  } catch (...) {
    const QString why = ExceptionText(std::current_exception());
    params = ImageParams();
    return FileResult::Failure(why.isEmpty() ? QStringLiteral("Cannot read the image") : why);
  }
}

FileResult LoadImageAuto(const QString& path, ImageBuffer& image, ImageParams& params) {
  try {
    const ImageFileFormat found = DetectFileFormat(path, false);
    if (found == F::NoFormat) return LoadImage(path, image, params);
    return LoadWith(path, FormatRegistry::Find(found), image, params);
  } catch (...) {
    const QString why = ExceptionText(std::current_exception());
    params = ImageParams();
    return FileResult::Failure(why.isEmpty() ? QStringLiteral("Cannot read the image") : why);
  }
}

FileResult ReadImageInfo(const QString& path, ImageParams& params) {
  QString error;
  bool ok = false;
  try {
    const ImageFileFormat found = DetectFileFormat(path, true);
    params.ClearInfo();
    const FormatEntry* entry = found == F::NoFormat ? nullptr : FormatRegistry::Find(found);
    if (!entry || !entry->reader) {
      error = QStringLiteral("Unknown file format");
    } else {
      bool openFailed = false;
      ok = RunReader(path, *entry, nullptr, params, error, openFailed, true);
    }
  } catch (...) {
    ok = false;
    if (error.isEmpty()) error = QStringLiteral("Cannot read the image information");
  }
  if (!ok) params.FileType = F::NoFormat;
  params.FileName = path;
  return ok ? FileResult::Success() : FileResult::Failure(error);
}

// ---------------------------------------------------------------------------------------
// Writing.

namespace {

FileResult SaveWith(const QString& path, const ImageBuffer& image, ImageParams& params) {
  ImageFileFormat format = F::NoFormat;
  const WriteFn writer = FormatRegistry::WriterForExtension(ExtensionOf(path), &format);
  if (path.isEmpty() || !writer) return FileResult::Failure(QStringLiteral("No writer for this file type"));
  if (image.IsEmpty()) return FileResult::Failure(QStringLiteral("No image to save"));
  const QString shownPath = QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath());
  const auto createError = [&](int code) {
    return FileResult::Failure(
        QStringLiteral("Cannot create file \"%1\". %2").arg(shownPath, SystemErrorText(code)));
  };
  // The encoder writes a temporary file that replaces the target only when complete; the
  // naming, permission, link and sync rules are AtomicFile's (a directory at the target
  // fails here, before the image is encoded).
  AtomicFile temp(path);
  if (const AtomicFile::Status opened = temp.Open(); !opened) return createError(opened.code);
  bool ok = false;
  QString error;
  try {
    ok = writer(temp.TemporaryPath(), image, params, error);
  } catch (const std::bad_alloc&) {
    error = QStringLiteral("Not enough memory");
  } catch (const std::exception& e) {
    error = QString::fromLocal8Bit(e.what());
  }
  // On failure the temporary file goes; an existing target stays as it was.
  if (!ok) return FileResult::Failure(error.isEmpty() ? QStringLiteral("Cannot write the image") : error);
  if (const AtomicFile::Status committed = temp.Commit(); !committed) return createError(committed.code);
  params.FileName = path;
  params.FileType = format;
  return FileResult::Success();
}

}  // namespace

FileResult SaveImage(const QString& path, const ImageBuffer& image, ImageParams& params) {
  try {
    return SaveWith(path, image, params);
  } catch (...) {
    const QString why = ExceptionText(std::current_exception());
    return FileResult::Failure(why.isEmpty() ? QStringLiteral("Cannot write the image") : why);
  }
}
