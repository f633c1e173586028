/*
 * Implements the metadata helpers. It recognises JPEG application segments by marker and
 * signature, reads a few EXIF tags through a bounds-checked TIFF view, and rebuilds ICC profiles
 * from numbered APP2 chunks. It also reads and rewrites the IPTC resource inside Photoshop APP13
 * payloads and re-encodes EXIF through Exiv2 so that it fits one segment. Exiv2 is set up once,
 * with its XMP toolkit serialised by a process-wide recursive mutex. The ImageParams clearing
 * methods defined at the end empty the metadata groups.
 */
#include "imagefiles/Metadata.h"

#include <exiv2/exiv2.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "imagefiles/codecs/ByteReader.h"
#include "imagefiles/codecs/TiffIfd.h"

namespace metadata {

const QByteArray kExifHeader("Exif\0\0", 6);
const QByteArray kXmpHeader("http://ns.adobe.com/xap/1.0/\0", 29);
const QByteArray kIccHeader("ICC_PROFILE\0", 12);
const QByteArray kPhotoshopHeader("Photoshop 3.0\0", 14);

namespace {

// A function-local static is built on first use, so the mutex exists before Exiv2's first lock
// callback whatever the static initialisation order.
std::recursive_mutex& XmpMutex() {
  static std::recursive_mutex m;
  return m;
}

// Exiv2's XMP toolkit calls this with lock true before and false after its work; the void* is the
// nullptr given at initialisation.
void XmpLockUnlock(void*, bool lock) {
  if (lock)
    XmpMutex().lock();
  else
    XmpMutex().unlock();
}

// Gives dots per inch, or 0 for NaN, non-positive or implausibly large values and for any unit
// other than 2 or 3. Example: 118.11 dots per centimetre × 2.54 = 300.0, rounded to 300.
int ResolutionToDpi(double value, uint16_t unit) {
  if (!(value > 0) || value > 1e6) return 0;
  if (unit == 3) value *= 2.54;        // dots per centimetre
  else if (unit != 2) return 0;        // 1: no absolute unit
  return int(std::lround(value));
}

void AppendBigEndian32(QByteArray& out, uint32_t v) {
  out.append(char(v >> 24)).append(char(v >> 16)).append(char(v >> 8)).append(char(v));
}

// One resource block of a Photoshop image-resource section.
struct PsResource {
  uint16_t id = 0;
  QByteArray name;  // Pascal string including its length byte and padding
  QByteArray data;
};

// Parses the "8BIM" resources following the "Photoshop 3.0\0" header; stops at the
// first malformed block.
std::vector<PsResource> ParsePhotoshop(const QByteArray& payload) {
  std::vector<PsResource> out;
  if (!payload.startsWith(kPhotoshopHeader)) return out;
  qsizetype pos = kPhotoshopHeader.size();
  const qsizetype n = payload.size();
  // Each block needs at least 12 bytes: "8BIM", a 2-byte id, the shortest padded name (2 bytes)
  // and a 4-byte size.
  while (n - pos >= 12) {
    const char* p = payload.constData() + pos;
    if (std::memcmp(p, "8BIM", 4) != 0) break;
    PsResource r;
    r.id = codecs::Be16(p + 4);
    qsizetype q = pos + 6;
    const int nameLen = uint8_t(payload[q]);
    // The name is padded to an even total, so an empty name (length byte 0) takes 2 bytes and a
    // 3-character name takes 4.
    qsizetype nameTotal = 1 + nameLen;
    if (nameTotal & 1) ++nameTotal;
    // The name and the size field must fit, else parsing stops and keeps the blocks found so far.
    if (n - q < nameTotal + 4) break;
    r.name = payload.mid(q, nameTotal);
    q += nameTotal;
    const uint32_t size = codecs::Be32(payload.constData() + q);
    q += 4;
    // A declared size beyond the payload ends parsing; the unsigned 64-bit comparison keeps huge
    // sizes from wrapping.
    if (size > uint64_t(n - q)) break;
    r.data = payload.mid(q, qsizetype(size));
    q += qsizetype(size);
    // Data is padded to an even length. A pad byte past the end leaves fewer than 12 bytes, so the
    // loop ends.
    if (size & 1) ++q;
    out.push_back(std::move(r));
    pos = q;
  }
  return out;
}

}  // namespace

void InitExiv2() {
  static std::once_flag once;
  // call_once makes concurrent first callers wait until the set-up is complete.
  std::call_once(once, [] {
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    Exiv2::XmpParser::initialize(XmpLockUnlock, nullptr);
  });
}

bool IsExifSegment(const JpegMarker& m) {
  // Only "Exif\0" plus a sixth byte of any value is required, which is looser than kExifHeader.
  return m.marker == kApp1 && m.data.size() >= 6 && m.data.startsWith(QByteArray("Exif\0", 5));
}
bool IsXmpSegment(const JpegMarker& m) {
  return m.marker == kApp1 && m.data.startsWith(kXmpHeader);
}
bool IsIccSegment(const JpegMarker& m) {
  // Fourteen bytes cover the signature plus the sequence number and chunk count that ReassembleIcc
  // reads at offsets 12 and 13.
  return m.marker == kApp2 && m.data.size() >= 14 && m.data.startsWith(kIccHeader);
}
bool IsPhotoshopSegment(const JpegMarker& m) {
  return m.marker == kApp13 && m.data.startsWith(kPhotoshopHeader);
}
bool IsJfifSegment(const JpegMarker& m) {
  return m.marker == kApp0 && m.data.startsWith(QByteArray("JFIF\0", 5));
}
bool IsAdobeSegment(const JpegMarker& m) {
  return m.marker == kApp14 && m.data.startsWith("Adobe");
}

ExifSummary SummarizeExif(const QByteArray& block) {
  ExifSummary s;
  codecs::tiffifd::View t(nullptr, 0, true);
  uint32_t ifd0 = 0;
  if (!codecs::tiffifd::OpenView(reinterpret_cast<const uint8_t*>(block.constData()),
                                 size_t(block.size()), t, ifd0) ||
      t.EntryCount(ifd0) < 0)
    return s;
  s.valid = true;

  // Tag 0x0128 is ResolutionUnit, 0x011A and 0x011B are X/YResolution, and 0x0112 is Orientation;
  // an orientation outside 1..8 stays 0.
  uint16_t unit = 2;  // inches unless told otherwise
  if (size_t e = t.FindEntry(ifd0, 0x0128)) t.ShortValue(e, unit);
  double rx = 0, ry = 0;
  if (size_t e = t.FindEntry(ifd0, 0x011A); e && t.RationalValue(e, rx)) s.dpiX = ResolutionToDpi(rx, unit);
  if (size_t e = t.FindEntry(ifd0, 0x011B); e && t.RationalValue(e, ry)) s.dpiY = ResolutionToDpi(ry, unit);
  uint16_t orient = 0;
  if (size_t e = t.FindEntry(ifd0, 0x0112); e && t.ShortValue(e, orient) && orient >= 1 && orient <= 8)
    s.orientation = orient;

  uint32_t gps = 0;
  // Tag 0x8825 is the GPS directory offset. A zero offset or an empty directory counts as no GPS.
  if (size_t e = t.FindEntry(ifd0, 0x8825); e && t.LongValue(e, gps) && gps != 0)
    s.hasGps = t.EntryCount(gps) > 0;
  return s;
}

QByteArray ReassembleIcc(const std::vector<JpegMarker>& markers) {
  std::vector<const JpegMarker*> chunks;
  int count = 0;
  for (const JpegMarker& m : markers) {
    if (!IsIccSegment(m)) continue;
    // Every chunk must agree on the count. A duplicate, out-of-range or missing sequence number
    // rejects the whole profile, and chunks are joined in sequence order, not file order.
    const int seq = uint8_t(m.data[12]);
    const int n = uint8_t(m.data[13]);
    if (n == 0 || seq == 0 || seq > n) return {};
    if (count == 0) {
      count = n;
      chunks.assign(size_t(n), nullptr);
    } else if (n != count) {
      return {};
    }
    if (chunks[size_t(seq - 1)]) return {};  // duplicate sequence number
    chunks[size_t(seq - 1)] = &m;
  }
  QByteArray profile;
  for (const JpegMarker* c : chunks) {
    if (!c) return {};
    profile.append(c->data.constData() + 14, c->data.size() - 14);
  }
  return profile;
}

bool IccLooksValid(const QByteArray& profile) {
  // 132 bytes are the 128-byte header plus the 4-byte tag count. The size declared at offset 0 may
  // not exceed the bytes present.
  if (profile.size() < 132) return false;
  const uint32_t declared = codecs::Be32(profile.constData());
  return declared >= 132 && declared <= uint32_t(profile.size()) &&
         std::memcmp(profile.constData() + 36, "acsp", 4) == 0;
}

QByteArray IptcFromPhotoshop(const QByteArray& payload) {
  for (const PsResource& r : ParsePhotoshop(payload)) {
    if (r.id == 0x0404) return r.data;
  }
  return {};
}

QByteArray PhotoshopWithIptc(const QByteArray& existing, const QByteArray& iptc) {
  std::vector<PsResource> res = ParsePhotoshop(existing);
  // Any existing IPTC resource is replaced; the new one goes first, with an empty name padded to
  // two zero bytes.
  res.erase(std::remove_if(res.begin(), res.end(), [](const PsResource& r) { return r.id == 0x0404; }),
            res.end());
  if (!iptc.isEmpty()) {
    PsResource r;
    r.id = 0x0404;
    r.name = QByteArray(2, '\0');
    r.data = iptc;
    res.insert(res.begin(), std::move(r));
  }
  // Empty when no resource remains, for example when an empty `iptc` removes the only resource.
  if (res.empty()) return {};
  QByteArray out = kPhotoshopHeader;
  for (const PsResource& r : res) {
    out.append("8BIM", 4);
    out.append(char(r.id >> 8)).append(char(r.id & 0xFF));
    out.append(r.name);
    AppendBigEndian32(out, uint32_t(r.data.size()));
    out.append(r.data);
    if (r.data.size() & 1) out.append('\0');
  }
  return out;
}

QByteArray EncodeExifSegment(const QByteArray& block) {
  // 65533 − 6 leaves 65527 bytes for the TIFF block.
  const qsizetype maxBlock = kMaxSegmentPayload - kExifHeader.size();
  // Blocks whose TIFF header or first directory cannot be read are refused before Exiv2 sees them.
  if (!SummarizeExif(block).valid) return {};
  QByteArray encoded;
  try {
    InitExiv2();
    Exiv2::ExifData data;
    const Exiv2::ByteOrder order = Exiv2::ExifParser::decode(
        data, reinterpret_cast<const Exiv2::byte*>(block.constData()), uint32_t(block.size()));
    if (!data.empty()) {
      Exiv2::Blob blob;
      Exiv2::ExifParser::encode(blob, order, data);
      encoded = QByteArray(reinterpret_cast<const char*>(blob.data()), qsizetype(blob.size()));
    }
  } catch (const std::exception&) {
    encoded.clear();
  }
  // An Exiv2 exception, an empty result or oversized output falls back to the original block when
  // that fits; otherwise the result is empty.
  if (encoded.isEmpty() || encoded.size() > maxBlock) {
    if (block.size() > maxBlock) return {};
    encoded = block;
  }
  return kExifHeader + encoded;
}

}  // namespace metadata

// ---------------------------------------------------------------------------------------
// Metadata clearing of ImageParams.

void ImageParams::ClearExif() {
  Exif.clear();
  ExifThumbnail.clear();
  // The first EXIF APP1 segment leaves the carried list; other APP1 segments (XMP) stay.
  for (auto it = JpegMarkers.begin(); it != JpegMarkers.end(); ++it) {
    // Erasing invalidates the iterator, so the loop stops after the first match.
    if (metadata::IsExifSegment(*it)) {
      JpegMarkers.erase(it);
      break;
    }
  }
}

void ImageParams::ClearInfo() {
  Iptc.clear();
  IptcEdited = false;
  ImagingAnnotations.clear();
  OwnAnnotations.clear();
  JpegMarkers.clear();
  // JpegMarkers is already empty here, so ClearExif erases no segment but still empties Exif and
  // ExifThumbnail.
  ClearExif();
  GifComments.clear();
  DicomTags.clear();
  PngTextKeys.clear();
  PngTextValues.clear();
  TiffDocumentName.clear();
  TiffImageDescription.clear();
  TiffPageName.clear();
  TargaDescriptor.clear();
  TargaAuthor.clear();
  TargaImageName.clear();
  PnmComments.clear();
  Xmp.clear();
  IccProfile.clear();
}
