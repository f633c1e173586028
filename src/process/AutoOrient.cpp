#include "process/AutoOrient.h"

#include <utility>

#include "imagefiles/Metadata.h"
#include "imagefiles/Thumbnail.h"
#include "imagefiles/codecs/TiffIfd.h"

namespace {

constexpr uint16_t kTagOrientation = 0x0112;
constexpr uint16_t kTagPixelXDimension = 0xA002;
constexpr uint16_t kTagPixelYDimension = 0xA003;
constexpr uint16_t kTypeShort = 3;
constexpr uint16_t kTypeLong = 4;

void Store16(uint8_t* p, uint16_t v, bool le) {
  p[le ? 0 : 1] = uint8_t(v);
  p[le ? 1 : 0] = uint8_t(v >> 8);
}

void Store32(uint8_t* p, uint32_t v, bool le) {
  for (int i = 0; i < 4; ++i) p[le ? i : 3 - i] = uint8_t(v >> (8 * i));
}

// The single SHORT or LONG value held inside the entry at `entry`, or false.
bool InlineValue(const codecs::tiffifd::View& t, size_t entry, uint16_t& type, uint32_t& v) {
  if (!t.Has(entry, 12) || t.U32(entry + 4) != 1) return false;
  type = t.U16(entry + 2);
  if (type == kTypeShort) v = t.U16(entry + 8);
  else if (type == kTypeLong) v = t.U32(entry + 8);
  else return false;
  return true;
}

// Writes `v` into the entry's value field in the entry's own type; a value that does not
// fit a SHORT leaves the entry alone.
void PutInlineValue(uint8_t* d, const codecs::tiffifd::View& t, size_t entry, uint16_t type,
                    uint32_t v) {
  if (type == kTypeShort) {
    if (v <= 0xFFFF) Store16(d + entry + 8, uint16_t(v), t.littleEndian());
  } else {
    Store32(d + entry + 8, v, t.littleEndian());
  }
}

}  // namespace

void ResetXmpOrientation(QByteArray& xmp) {
  // tiff:Orientation="N" (attribute) or <tiff:Orientation>N</tiff:Orientation> (element),
  // with optional spaces; N is one digit, so the packet keeps its size.
  static const QByteArray kName("tiff:Orientation");
  for (qsizetype at = xmp.indexOf(kName); at >= 0; at = xmp.indexOf(kName, at + 1)) {
    qsizetype i = at + kName.size();
    auto skipSpaces = [&] {
      while (i < xmp.size() && (xmp[i] == ' ' || xmp[i] == '\t' || xmp[i] == '\r' || xmp[i] == '\n'))
        ++i;
    };
    skipSpaces();
    if (i >= xmp.size()) break;
    if (xmp[i] == '=') {
      ++i;
      skipSpaces();
      if (i >= xmp.size() || (xmp[i] != '"' && xmp[i] != '\'')) continue;
      ++i;
    } else if (xmp[i] == '>') {
      ++i;
    } else {
      continue;
    }
    skipSpaces();
    if (i + 1 < xmp.size() && xmp[i] >= '2' && xmp[i] <= '8' &&
        (xmp[i + 1] < '0' || xmp[i + 1] > '9'))
      xmp[i] = '1';
  }
}

int ExifOrientationOf(const ImageParams& params) {
  if (params.Exif.isEmpty()) return 0;
  return metadata::SummarizeExif(params.Exif).orientation;
}

bool ResetExifOrientation(QByteArray& block, bool swapDimensions) {
  using codecs::tiffifd::View;
  if (block.isEmpty()) return false;
  uint8_t* d = reinterpret_cast<uint8_t*>(block.data());  // detached: the params' own copy
  View w(nullptr, 0, true);
  uint32_t ifd0 = 0;
  if (!codecs::tiffifd::OpenView(d, size_t(block.size()), w, ifd0) || w.EntryCount(ifd0) < 0)
    return false;

  uint16_t type = 0;
  uint32_t value = 0;
  if (size_t e = w.FindEntry(ifd0, kTagOrientation); e && InlineValue(w, e, type, value) &&
                                                      type == kTypeShort)
    Store16(d + e + 8, 1, w.littleEndian());

  // The embedded thumbnail (second directory) shows the picture as stored, which would now
  // contradict orientation 1: the directory is unlinked, so writers leave it out.
  const uint64_t next = uint64_t(ifd0) + 2 + uint64_t(w.EntryCount(ifd0)) * 12;
  if (w.Has(next, 4)) Store32(d + next, 0, w.littleEndian());

  if (!swapDimensions) return true;
  uint32_t exifIfd = 0;
  const size_t pointer = w.FindEntry(ifd0, codecs::tiffifd::kTagExifIfd);
  if (!pointer || !w.LongValue(pointer, exifIfd) || exifIfd == 0 || w.EntryCount(exifIfd) < 0)
    return true;
  const size_t ex = w.FindEntry(exifIfd, kTagPixelXDimension);
  const size_t ey = w.FindEntry(exifIfd, kTagPixelYDimension);
  uint16_t tx = 0, ty = 0;
  uint32_t vx = 0, vy = 0;
  if (ex && ey && InlineValue(w, ex, tx, vx) && InlineValue(w, ey, ty, vy)) {
    if ((tx == kTypeShort && vy > 0xFFFF) || (ty == kTypeShort && vx > 0xFFFF)) return true;
    PutInlineValue(d, w, ex, tx, vy);
    PutInlineValue(d, w, ey, ty, vx);
  }
  return true;
}

AutoOrientResult AutoOrientImage(ImageBuffer& image, ImageParams& params) {
  const int orientation = ExifOrientationOf(params);
  if (orientation < 2 || orientation > 8) return AutoOrientResult::Upright;
  ApplyExifOrientation(image, orientation);
  if (image.IsEmpty()) return AutoOrientResult::OutOfMemory;
  const bool quarterTurn = orientation >= 5;
  ResetExifOrientation(params.Exif, quarterTurn);
  ResetXmpOrientation(params.Xmp);
  if (quarterTurn) {
    std::swap(params.Width, params.Height);
    std::swap(params.OriginalWidth, params.OriginalHeight);
    std::swap(params.DpiX, params.DpiY);
  }
  return AutoOrientResult::Turned;
}
