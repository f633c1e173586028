// DICOM reader and writer through GDCM. The reader takes the first frame of grey
// (8 to 16 bits, windowed or min/max scaled to 8 bits), RGB, YBR and palette images in
// any transfer syntax GDCM decodes; the writer produces a Secondary Capture object.
#include <gdcmAttribute.h>
#include <gdcmDataSet.h>
#include <gdcmDicts.h>
#include <gdcmFile.h>
#include <gdcmGlobal.h>
#include <gdcmImage.h>
#include <gdcmImageReader.h>
#include <gdcmImageWriter.h>
#include <gdcmMediaStorage.h>
#include <gdcmSequenceOfFragments.h>
#include <gdcmTrace.h>
#include <gdcmUIDGenerator.h>

#include <QFile>
#include <QList>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <istream>
#include <mutex>
#include <streambuf>
#include <vector>

#include <zlib.h>

#include "imagefiles/codecs/ByteReader.h"
#include "imagefiles/codecs/Codec.h"

namespace codecs {
namespace {

// Read-only stream over the file bytes already in memory.
class MemoryBuf : public std::streambuf {
 public:
  MemoryBuf(const uint8_t* data, size_t size) {
    char* p = const_cast<char*>(reinterpret_cast<const char*>(data));
    setg(p, p, p + size);
  }

 protected:
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
    off_type base = dir == std::ios_base::beg ? 0
                    : dir == std::ios_base::cur ? off_type(gptr() - eback())
                                                : off_type(egptr() - eback());
    return seekpos(pos_type(base + off), std::ios_base::in);
  }
  pos_type seekpos(pos_type pos, std::ios_base::openmode) override {
    const off_type p = off_type(pos);
    if (p < 0 || p > off_type(egptr() - eback())) return pos_type(off_type(-1));
    setg(eback(), eback() + p, egptr());
    return pos;
  }
};

void InitGdcm() {
  static std::once_flag once;
  std::call_once(once, [] {
    gdcm::Trace::WarningOff();
    gdcm::Trace::ErrorOff();
    gdcm::Trace::DebugOff();
    // UUID-derived UIDs (ISO/IEC 9834-8) need no registered organisation root.
    gdcm::UIDGenerator::SetRoot("2.25");
  });
}

// The metadata kept from a source and written back: patient, study and series
// identification and description (no UIDs: a written file is a new object).
struct KeptTag {
  uint16_t group, element;
};
constexpr KeptTag kKeptTags[] = {
    {0x0008, 0x0020}, {0x0008, 0x0021}, {0x0008, 0x0023}, {0x0008, 0x0030}, {0x0008, 0x0031},
    {0x0008, 0x0033}, {0x0008, 0x0050}, {0x0008, 0x0060}, {0x0008, 0x0070}, {0x0008, 0x0080},
    {0x0008, 0x0090}, {0x0008, 0x1030}, {0x0008, 0x103E}, {0x0010, 0x0010}, {0x0010, 0x0020},
    {0x0010, 0x0030}, {0x0010, 0x0040}, {0x0010, 0x1010}, {0x0018, 0x0015}, {0x0020, 0x0010},
    {0x0020, 0x0011}, {0x0020, 0x0013}, {0x0020, 0x4000},
};

QByteArray ElementBytes(const gdcm::DataSet& ds, uint16_t g, uint16_t e) {
  const gdcm::Tag tag(g, e);
  if (!ds.FindDataElement(tag)) return {};
  const gdcm::ByteValue* bv = ds.GetDataElement(tag).GetByteValue();
  if (!bv || !bv->GetPointer()) return {};
  return QByteArray(bv->GetPointer(), int(bv->GetLength()));
}

// The n-th value of a multi-valued decimal string, or NaN.
double DecimalValue(const gdcm::DataSet& ds, uint16_t g, uint16_t e, int n = 0) {
  const QList<QByteArray> parts = ElementBytes(ds, g, e).split('\\');
  if (n >= parts.size()) return NAN;
  bool ok = false;
  const double v = parts[n].trimmed().replace('\0', "").toDouble(&ok);
  return ok && std::isfinite(v) ? v : NAN;
}

uint16_t U16Value(const gdcm::DataSet& ds, uint16_t g, uint16_t e, int n) {
  const QByteArray b = ElementBytes(ds, g, e);
  if (b.size() < 2 * (n + 1)) return 0;
  return Le16(b.constData() + 2 * n);
}

// One channel of a palette colour look-up table as 8-bit values.
struct PaletteChannel {
  int first = 0;
  std::vector<uint8_t> entries;
};

bool ReadPaletteChannel(const gdcm::DataSet& ds, uint16_t descElem, uint16_t dataElem,
                        PaletteChannel& ch) {
  const QByteArray desc = ElementBytes(ds, 0x0028, descElem);
  if (desc.size() < 6) return false;
  int count = U16Value(ds, 0x0028, descElem, 0);
  if (count == 0) count = 65536;
  ch.first = U16Value(ds, 0x0028, descElem, 1);  // the first mapped value
  const QByteArray data = ElementBytes(ds, 0x0028, dataElem);
  ch.entries.resize(size_t(count));
  if (data.size() >= 2 * count) {
    // Entries in 16-bit words; 8-bit tables hold their value in the low byte.
    std::vector<uint16_t> words(static_cast<size_t>(count));
    uint16_t maxWord = 0;
    for (int i = 0; i < count; ++i) {
      words[size_t(i)] = Le16(data.constData() + 2 * i);
      maxWord = std::max(maxWord, words[size_t(i)]);
    }
    const int shift = maxWord > 255 ? 8 : 0;
    for (int i = 0; i < count; ++i) ch.entries[size_t(i)] = uint8_t(words[size_t(i)] >> shift);
  } else if (data.size() >= count) {
    for (int i = 0; i < count; ++i) ch.entries[size_t(i)] = uint8_t(data[i]);
  } else {
    return false;
  }
  return true;
}

uint8_t Lookup(const PaletteChannel& ch, int64_t v) {
  const int64_t i = std::clamp<int64_t>(v - ch.first, 0, int64_t(ch.entries.size()) - 1);
  return ch.entries[size_t(i)];
}

// Reads sample s of pixel i from the raw frame as a stored value (masked to the bits
// stored, sign-extended for signed data).
struct SampleReader {
  const uint8_t* data;
  int bytes;      // 1 or 2 (or 4)
  int bitsStored;
  int highBit;
  bool isSigned;

  int64_t operator()(size_t index) const {
    uint32_t raw;
    const uint8_t* p = data + index * size_t(bytes);
    if (bytes == 1) raw = p[0];
    else if (bytes == 2) raw = Le16(p);
    else raw = Le32(p);
    const int shift = std::max(0, highBit + 1 - bitsStored);
    raw >>= shift;
    const uint32_t mask = bitsStored >= 32 ? 0xFFFFFFFFu : ((1u << bitsStored) - 1);
    raw &= mask;
    if (isSigned && bitsStored < 32 && (raw & (1u << (bitsStored - 1)))) return int64_t(raw) - (int64_t(1) << bitsStored);
    if (isSigned && bitsStored >= 32) return int64_t(int32_t(raw));
    return int64_t(raw);
  }
};

// Largest inflated data set of a deflated file accepted (a guard against deflate bombs:
// far above any image this program decodes).
constexpr size_t kMaxInflated = size_t(1) << 30;

// Inflates the raw deflate stream (no zlib header, as DICOM stores it) of `size` bytes.
// False when the stream is damaged, ends early or inflates beyond kMaxInflated.
bool InflateRaw(const uint8_t* data, size_t size, std::vector<uint8_t>& out) {
  z_stream zs{};
  if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return false;
  out.clear();
  size_t done = 0;
  int rc = Z_OK;
  zs.next_in = const_cast<Bytef*>(data);
  while (rc == Z_OK) {
    if (zs.avail_in == 0) {
      const size_t chunk = std::min<size_t>(size - done, 1u << 30);
      if (chunk == 0) break;
      zs.next_in = const_cast<Bytef*>(data + done);
      zs.avail_in = uInt(chunk);
      done += chunk;
    }
    const size_t have = out.size();
    if (have >= kMaxInflated) break;
    out.resize(std::min(kMaxInflated, std::max<size_t>(have * 2, 65536)));
    zs.next_out = out.data() + have;
    zs.avail_out = uInt(out.size() - have);
    rc = inflate(&zs, Z_NO_FLUSH);
    out.resize(out.size() - zs.avail_out);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && done == size) break;
    if (rc == Z_BUF_ERROR) rc = Z_OK;  // output space ran out: grow and go on
  }
  inflateEnd(&zs);
  return rc == Z_STREAM_END;
}

// GDCM is built with its internal assertions enabled, and several of them fire on
// malformed input (truncated headers, lengths running past the end), which would abort
// the whole program. So the element structure is walked here first, and a file whose
// elements, items or sequences do not fit together is refused before GDCM sees it.
// Deflated data sets are inflated and walked the same way.
class StructureCheck {
 public:
  StructureCheck(const uint8_t* data, size_t size) : d_(data), n_(size) {}

  // Where a top-level element lies in the file, when it must be cut out (see
  // NeedsCut): [cutBegin, cutEnd).
  size_t cutBegin = 0, cutEnd = 0;

  // For RT dose objects GDCM reads the Number of Frames and the first two values of a
  // non-empty Grid Frame Offset Vector unchecked, and asserts when either is missing (a
  // one-frame dose has one offset). The vector only gives the frame spacing, which this
  // reader does not use, so such a file is read from a copy without it.
  bool NeedsCut() const { return cutEnd > cutBegin; }

  bool Run() {
    size_t pos = 0;
    if (n_ >= 132 && std::memcmp(d_ + 128, "DICM", 4) == 0) {
      pos = 132;
      // File meta information: explicit VR little endian, group 0x0002.
      explicit_ = true;
      bigEndian_ = false;
      QByteArray ts;
      while (pos + 4 <= n_ && U16(pos) == 0x0002) {
        Element e;
        if (!ReadHeader(pos, n_, e) || e.undefined || e.length > n_ - pos) return false;
        if (e.element == 0x0010) ts = QByteArray(reinterpret_cast<const char*>(d_ + pos), int(e.length));
        pos += e.length;
      }
      // GDCM asserts when the meta group runs up to the end of the file.
      if (n_ - pos < 8) return false;
      while (ts.endsWith('\0') || ts.endsWith(' ')) ts.chop(1);
      if (ts.isEmpty() || ts == "1.2.840.10008.1.2") {
        explicit_ = ts.isEmpty() ? LooksExplicit(pos) : false;
      } else if (ts == "1.2.840.10008.1.2.2") {
        bigEndian_ = true;
      } else if (ts == "1.2.840.10008.1.2.1.99") {
        // Deflated explicit VR little endian: the data set after the meta group is one
        // raw deflate stream; the inflated data set is walked instead.
        if (!InflateRaw(d_ + pos, n_ - pos, inflated_) || inflated_.size() < 8) return false;
        d_ = inflated_.data();
        n_ = inflated_.size();
        pos = 0;
        deflated_ = true;
      }
    } else {
      // A bare data set without preamble (old ACR-NEMA style files).
      if (n_ < 8) return false;
      explicit_ = LooksExplicit(0);
    }
    if (!Walk(pos, n_, 0, false)) return false;
    if (gridFrameOffset_ && (!numberOfFrames_ || gridFrameValues_ < 2)) {
      // A deflated stream cannot be cut; such a file is refused.
      if (deflated_ || cutEnd <= cutBegin) return false;
    } else {
      cutBegin = cutEnd = 0;
    }
    return true;
  }

 private:
  struct Element {
    uint16_t group = 0, element = 0;
    char vr[2] = {0, 0};
    uint64_t length = 0;
    bool undefined = false;
  };

  uint16_t U16(size_t p) const { return Load16(d_ + p, !bigEndian_); }
  uint32_t U32(size_t p) const { return Load32(d_ + p, !bigEndian_); }
  bool LooksExplicit(size_t p) const {
    return p + 6 <= n_ && std::isupper(d_[p + 4]) && std::isupper(d_[p + 5]);
  }
  static bool KnownVr(const char* vr) {
    static const char* const kVrs[] = {"AE", "AS", "AT", "CS", "DA", "DS", "DT", "FD", "FL",
                                       "IS", "LO", "LT", "OB", "OD", "OF", "OL", "OV", "OW",
                                       "PN", "SH", "SL", "SQ", "SS", "ST", "SV", "TM", "UC",
                                       "UI", "UL", "UN", "UR", "US", "UT", "UV"};
    for (const char* k : kVrs)
      if (vr[0] == k[0] && vr[1] == k[1]) return true;
    return false;
  }
  static bool LongVr(const char* vr) {
    static const char* const kLong[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ", "SV", "UC", "UN", "UR", "UT", "UV"};
    for (const char* l : kLong)
      if (vr[0] == l[0] && vr[1] == l[1]) return true;
    return false;
  }

  // Reads a tag and its length; `pos` ends at the value.
  bool ReadHeader(size_t& pos, size_t end, Element& e) {
    if (end - pos < 8) return false;
    e.group = U16(pos);
    e.element = U16(pos + 2);
    uint32_t len;
    if (e.group == 0xFFFE) {  // items and delimiters carry no VR
      len = U32(pos + 4);
      pos += 8;
    } else if (explicit_) {
      e.vr[0] = char(d_[pos + 4]);
      e.vr[1] = char(d_[pos + 5]);
      if (!KnownVr(e.vr)) return false;
      if (LongVr(e.vr)) {
        if (end - pos < 12) return false;
        len = U32(pos + 8);
        pos += 12;
      } else {
        len = U16(pos + 6);
        pos += 8;
      }
    } else {
      len = U32(pos + 4);
      pos += 8;
    }
    e.undefined = len == 0xFFFFFFFFu;
    e.length = e.undefined ? 0 : len;
    return true;
  }

  // Pixel layout attributes seen so far in one data set (checked against each other).
  struct Level {
    uint16_t bitsAllocated = 0, bitsStored = 0;
  };

  // GDCM also asserts when a standard attribute carries a value representation other
  // than its dictionary's, when a binary value is not a whole number of values, and on a
  // planar configuration other than 0 or 1.
  bool ValueFits(const Element& e, const uint8_t* value, Level& level) const {
    if ((e.group & 1) || e.element == 0x0000) return true;  // private tags, group lengths
    const gdcm::VR dictVr =
        gdcm::Global::GetInstance().GetDicts().GetPublicDict().GetDictEntry(gdcm::Tag(e.group, e.element)).GetVR();
    gdcm::VR vr = dictVr;
    if (explicit_) {
      const char text[3] = {e.vr[0], e.vr[1], 0};
      vr = gdcm::VR(gdcm::VR::GetVRType(text));
      if (dictVr != gdcm::VR::INVALID && dictVr != gdcm::VR::UN && !dictVr.Compatible(vr))
        return false;
    }
    size_t unit = 0;
    switch (gdcm::VR::VRType(vr)) {
      case gdcm::VR::US: case gdcm::VR::SS: unit = 2; break;
      case gdcm::VR::UL: case gdcm::VR::SL: case gdcm::VR::FL: case gdcm::VR::AT: unit = 4; break;
      case gdcm::VR::FD: case gdcm::VR::SV: case gdcm::VR::UV: unit = 8; break;
      default: break;
    }
    if (unit && e.length % unit) return false;
    if (e.group == 0x0028 && e.length >= 2 && unit == 2) {
      const uint16_t v = U16(size_t(value - d_));
      switch (e.element) {
        case 0x0002:  // samples per pixel
          if (v != 1 && v != 3 && v != 4) return false;
          break;
        case 0x0006:  // planar configuration
          if (v > 1) return false;
          break;
        case 0x0100:  // bits allocated
          if (v < 1 || v > 64) return false;
          level.bitsAllocated = v;
          break;
        case 0x0101:  // bits stored
          if (v < 1 || (level.bitsAllocated && v > level.bitsAllocated)) return false;
          level.bitsStored = v;
          break;
        case 0x0102:  // high bit
          if (level.bitsStored && v >= level.bitsStored) return false;
          break;
        default:
          break;
      }
    }
    return true;
  }


  // Walks the elements in [pos, end). Inside an item of undefined length the walk ends
  // at the item delimiter and `pos` is left after it.
  bool Walk(size_t& pos, size_t end, int depth, bool untilItemEnd) {
    if (depth > 16) return false;
    Level level;
    while (pos < end) {
      Element e;
      const size_t start = pos;
      if (!ReadHeader(pos, end, e)) return false;
      if (depth == 0 && e.group == 0x0028 && e.element == 0x0008)
        numberOfFrames_ = !e.undefined && e.length > 0;
      if (depth == 0 && e.group == 0x3004 && e.element == 0x000C && e.length > 0) {
        gridFrameOffset_ = true;
        if (!e.undefined && e.length <= end - pos) {
          cutBegin = start;
          cutEnd = pos + size_t(e.length);
          gridFrameValues_ = 1 + int(std::count(d_ + pos, d_ + cutEnd, uint8_t('\\')));
        }
      }
      if (e.group == 0xFFFE) {
        if (untilItemEnd && e.element == 0xE00D) return true;
        return false;
      }
      if (!e.undefined && e.length <= end - pos && !ValueFits(e, d_ + pos, level)) return false;
      const bool sequence = e.vr[0] == 'S' && e.vr[1] == 'Q';
      if (e.undefined) {
        if (e.group == 0x7FE0 && e.element == 0x0010) {
          if (!Fragments(pos, end)) return false;
        } else if (sequence || !explicit_ || (e.vr[0] == 'U' && e.vr[1] == 'N')) {
          if (!Items(pos, end, depth + 1, true)) return false;
        } else {
          return false;
        }
      } else {
        if (e.length > end - pos) return false;
        if (sequence) {
          size_t p = pos;
          if (!Items(p, pos + size_t(e.length), depth + 1, false)) return false;
        }
        pos += size_t(e.length);
      }
    }
    return !untilItemEnd;
  }

  // Items of a sequence; with `undefinedSeq` up to the sequence delimiter.
  bool Items(size_t& pos, size_t end, int depth, bool undefinedSeq) {
    if (depth > 16) return false;
    while (pos < end) {
      Element e;
      if (!ReadHeader(pos, end, e) || e.group != 0xFFFE) return false;
      if (e.element == 0xE0DD) return undefinedSeq;
      if (e.element != 0xE000) return false;
      if (e.undefined) {
        if (!Walk(pos, end, depth + 1, true)) return false;
      } else {
        if (e.length > end - pos) return false;
        size_t p = pos;
        if (!Walk(p, pos + size_t(e.length), depth + 1, false)) return false;
        pos += size_t(e.length);
      }
    }
    return !undefinedSeq;
  }

  // Encapsulated pixel data: items of defined length up to the sequence delimiter.
  bool Fragments(size_t& pos, size_t end) {
    while (pos < end) {
      Element e;
      if (!ReadHeader(pos, end, e) || e.group != 0xFFFE || e.undefined) return false;
      if (e.element == 0xE0DD) return true;
      if (e.element != 0xE000 || e.length > end - pos) return false;
      pos += size_t(e.length);
    }
    return false;
  }

  const uint8_t* d_;
  size_t n_;
  bool explicit_ = true;
  bool bigEndian_ = false;
  bool deflated_ = false;
  std::vector<uint8_t> inflated_;
  bool gridFrameOffset_ = false, numberOfFrames_ = false;
  int gridFrameValues_ = 0;
};

// Whether the first JPEG fragment of the pixel data holds YCbCr-encoded colour, by the
// rules libjpeg applies: an Adobe marker's transform flag decides, components named
// 'R', 'G', 'B' are RGB, anything else with three components is YCbCr.
bool JpegFragmentIsYcc(const gdcm::DataSet& ds) {
  const gdcm::Tag pixelTag(0x7FE0, 0x0010);
  if (!ds.FindDataElement(pixelTag)) return false;
  const gdcm::SequenceOfFragments* frags = ds.GetDataElement(pixelTag).GetSequenceOfFragments();
  if (!frags || frags->GetNumberOfFragments() == 0) return false;
  const gdcm::ByteValue* bv = frags->GetFragment(0).GetByteValue();
  if (!bv || !bv->GetPointer()) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(bv->GetPointer());
  const size_t n = bv->GetLength();
  if (n < 4 || p[0] != 0xFF || p[1] != 0xD8) return false;
  size_t pos = 2;
  int adobeTransform = -1;
  while (pos + 4 <= n) {
    if (p[pos] != 0xFF) return false;
    const uint8_t marker = p[pos + 1];
    if (marker == 0xFF) {
      ++pos;
      continue;
    }
    const size_t len = Be16(p + pos + 2);
    if (len < 2 || pos + 2 + len > n) return false;
    const uint8_t* seg = p + pos + 4;
    const size_t segLen = len - 2;
    if (marker == 0xEE && segLen >= 12 && std::memcmp(seg, "Adobe", 5) == 0) adobeTransform = seg[11];
    if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) {
      if (segLen < 6 || seg[5] != 3 || segLen < size_t(6 + 3 * 3)) return false;
      if (adobeTransform >= 0) return adobeTransform != 0;
      return !(seg[6] == 'R' && seg[9] == 'G' && seg[12] == 'B');
    }
    if (marker == 0xDA) return false;
    pos += 2 + len;
  }
  return false;
}

}  // namespace

namespace {

// The pixel layout of the first frame, checked against what this reader decodes.
struct DicomLayout {
  int64_t width = 0, height = 0;
  int spp = 0, bitsAllocated = 0, bitsStored = 0, highBit = 0;
  gdcm::PhotometricInterpretation::PIType pi = gdcm::PhotometricInterpretation::UNKNOWN;
  bool palette = false;
  bool bilevel = false;  // one bit allocated: segmentations, overlays stored as images
  size_t frameBytes = 0;
};

bool CheckDicomLayout(const gdcm::Image& img, DicomLayout& d, QString& error) {
  const gdcm::PixelFormat& pf = img.GetPixelFormat();
  if (img.GetNumberOfDimensions() < 2) {
    error = QStringLiteral("Not a DICOM image");
    return false;
  }
  d.width = img.GetDimension(0);
  d.height = img.GetDimension(1);
  if (!CheckDimensions(d.width, d.height, error)) return false;
  d.spp = pf.GetSamplesPerPixel();
  d.bitsAllocated = pf.GetBitsAllocated();
  d.bitsStored = pf.GetBitsStored();
  d.highBit = pf.GetHighBit();
  d.pi = img.GetPhotometricInterpretation();
  d.palette = d.pi == gdcm::PhotometricInterpretation::PALETTE_COLOR;
  d.bilevel = d.bitsAllocated == 1;
  const bool bilevelOk = d.spp == 1 && d.bitsStored == 1 && d.highBit == 0 &&
                         (d.pi == gdcm::PhotometricInterpretation::MONOCHROME1 ||
                          d.pi == gdcm::PhotometricInterpretation::MONOCHROME2);
  if (d.bilevel ? !bilevelOk
                : ((d.spp != 1 && d.spp != 3) ||
                   (d.bitsAllocated != 8 && d.bitsAllocated != 16 && d.bitsAllocated != 32) ||
                   d.bitsStored < 1 || d.bitsStored > d.bitsAllocated ||
                   d.highBit < d.bitsStored - 1 || d.highBit >= d.bitsAllocated)) {
    error = QStringLiteral("Unsupported DICOM pixel layout (%1 samples of %2 bits)")
                .arg(d.spp)
                .arg(d.bitsAllocated);
    return false;
  }
  // Bits of 1-bit data are packed continuously across rows, the first pixel in the lowest
  // bit of each byte.
  const size_t bytes = size_t(d.bitsAllocated / 8);
  d.frameBytes = d.bilevel ? (size_t(d.width) * size_t(d.height) + 7) / 8
                           : size_t(d.width) * size_t(d.height) * size_t(d.spp) * bytes;
  return true;
}

// Size, layout, resolution and the text attributes kept for writing.
void SetDicomParams(const DicomLayout& d, const gdcm::DataSet& ds, ImageParams& params) {
  params.Width = params.OriginalWidth = int(d.width);
  params.Height = params.OriginalHeight = int(d.height);
  params.BitsPerSample = d.bitsAllocated;
  params.SamplesPerPixel = d.spp;
  params.ColorMap.clear();
  // Pixel spacing in millimetres (row spacing first), from the first of the attributes
  // that carry it.
  for (auto [g, e] : {std::pair<uint16_t, uint16_t>{0x0028, 0x0030}, {0x0018, 0x2010}, {0x0018, 0x1164}}) {
    const double rowMm = DecimalValue(ds, g, e, 0), colMm = DecimalValue(ds, g, e, 1);
    if (rowMm > 0.001 && colMm > 0.001 && rowMm < 1e5 && colMm < 1e5) {
      params.DpiX = std::max(1, int(std::lround(25.4 / colMm)));
      params.DpiY = std::max(1, int(std::lround(25.4 / rowMm)));
      break;
    }
  }
  params.DicomTags.clear();
  for (const KeptTag& t : kKeptTags) {
    const gdcm::Tag tag(t.group, t.element);
    if (!ds.FindDataElement(tag)) continue;
    const gdcm::DataElement& de = ds.GetDataElement(tag);
    const gdcm::ByteValue* bv = de.GetByteValue();
    if (!bv || !bv->GetPointer()) continue;
    DicomTag kept;
    kept.group = t.group;
    kept.element = t.element;
    const char* vr = gdcm::VR::GetVRString(de.GetVR());
    kept.vr = QByteArray(vr ? vr : "");
    kept.value = QByteArray(bv->GetPointer(), int(bv->GetLength()));
    params.DicomTags.push_back(std::move(kept));
  }
}

// The three look-up tables of a palette image; a table of up to 256 entries starting at
// value 0 is also the palette of the parameters.
bool ReadDicomPalette(const gdcm::DataSet& ds, const DicomLayout& d, PaletteChannel (&lut)[3],
                      ImageParams& params, QString& error) {
  if (d.spp != 1 || !ReadPaletteChannel(ds, 0x1101, 0x1201, lut[0]) ||
      !ReadPaletteChannel(ds, 0x1102, 0x1202, lut[1]) ||
      !ReadPaletteChannel(ds, 0x1103, 0x1203, lut[2])) {
    error = QStringLiteral("Invalid DICOM palette");
    return false;
  }
  const size_t n = std::min({lut[0].entries.size(), lut[1].entries.size(), lut[2].entries.size()});
  if (n <= 256 && lut[0].first == 0)
    for (size_t i = 0; i < n; ++i)
      params.ColorMap.push_back({lut[0].entries[i], lut[1].entries[i], lut[2].entries[i]});
  return true;
}

// The first frame's bytes: uncompressed little-endian pixel data is read in place (only
// the first frame is used); everything else goes through GDCM's decoders into `raw`, which
// deliver all frames.
const uint8_t* DicomPixelBytes(const gdcm::ImageReader& reader, const DicomLayout& d,
                               std::vector<uint8_t>& raw, QString& error) {
  const gdcm::Image& img = reader.GetImage();
  const gdcm::DataSet& ds = reader.GetFile().GetDataSet();
  const unsigned long total = img.GetBufferLength();
  if (total < d.frameBytes || total > uint64_t(ImageBuffer::MaxBytes)) {
    error = QStringLiteral("Invalid DICOM pixel data size");
    return nullptr;
  }
  const gdcm::TransferSyntax& ts = reader.GetFile().GetHeader().GetDataSetTransferSyntax();
  const uint8_t* pixelBytes = nullptr;
  if (!ts.IsEncapsulated() && ts.GetSwapCode() == gdcm::SwapCode::LittleEndian &&
      ds.FindDataElement(gdcm::Tag(0x7FE0, 0x0010))) {
    const gdcm::ByteValue* bv = ds.GetDataElement(gdcm::Tag(0x7FE0, 0x0010)).GetByteValue();
    if (bv && bv->GetPointer() && bv->GetLength() >= d.frameBytes)
      pixelBytes = reinterpret_cast<const uint8_t*>(bv->GetPointer());
  }
  // GDCM sizes 1-bit frames with rows padded to whole bytes and pads short data
  // silently, so the stored length is checked here.
  if (d.bilevel && !ts.IsEncapsulated() && ds.FindDataElement(gdcm::Tag(0x7FE0, 0x0010))) {
    const gdcm::ByteValue* bv = ds.GetDataElement(gdcm::Tag(0x7FE0, 0x0010)).GetByteValue();
    if (!bv || bv->GetLength() < d.frameBytes) {
      error = QStringLiteral("Invalid DICOM pixel data size");
      return nullptr;
    }
  }
  if (pixelBytes) return pixelBytes;
  try {
    raw.resize(total);
    if (!img.GetBuffer(reinterpret_cast<char*>(raw.data()))) {
      error = QStringLiteral("The DICOM pixel data could not be decoded");
      return nullptr;
    }
  } catch (const std::exception&) {
    error = QStringLiteral("The DICOM pixel data could not be decoded");
    return nullptr;
  }
  return raw.data();
}

// The colour space of the decoded data. Decoding may change it: the JPEG codec reports
// YCbCr data it did not convert, or RGB data it converted from YCbCr. GDCM hands lossy
// JPEG colour data over as the codec stored it: a stream labelled RGB whose JPEG data is
// YCbCr (as many writers produce) is taken as YCbCr.
gdcm::PhotometricInterpretation::PIType DecodedPhotometric(const gdcm::ImageReader& reader, int spp) {
  const gdcm::PhotometricInterpretation::PIType pi = reader.GetImage().GetPhotometricInterpretation();
  const gdcm::TransferSyntax& ts = reader.GetFile().GetHeader().GetDataSetTransferSyntax();
  if (spp == 3 && pi == gdcm::PhotometricInterpretation::RGB &&
      (ts == gdcm::TransferSyntax::JPEGBaselineProcess1 ||
       ts == gdcm::TransferSyntax::JPEGExtendedProcess2_4) &&
      JpegFragmentIsYcc(reader.GetFile().GetDataSet()))
    return gdcm::PhotometricInterpretation::YBR_FULL;
  return pi;
}

// MONOCHROME2: a set bit is white; MONOCHROME1: black.
void DecodeDicomBilevel(const uint8_t* pixelBytes, bool setIsWhite, ImageBuffer& out) {
  const size_t w = size_t(out.Width());
  for (int y = 0; y < out.Height(); ++y) {
    uint8_t* dst = out.Row(y);
    std::memset(dst, 0, size_t(out.RowBytes()));
    for (size_t x = 0, i = size_t(y) * w; x < w; ++x, ++i) {
      const bool set = (pixelBytes[i >> 3] >> (i & 7)) & 1;
      if (set == setIsWhite) dst[x >> 3] |= uint8_t(0x80 >> (x & 7));
    }
  }
}

// RGB or YBR samples, interleaved or planar, reduced to 8 bits.
void DecodeDicomColour(const SampleReader& sample, bool planar, bool ybr, int bitsStored,
                       ImageBuffer& out) {
  const size_t w = size_t(out.Width()), h = size_t(out.Height());
  const int shift = std::max(0, bitsStored - 8);
  for (size_t y = 0; y < h; ++y) {
    uint8_t* dst = out.Row(int(y));
    for (size_t x = 0; x < w; ++x, dst += 3) {
      const size_t i = y * w + x;
      int v[3];
      for (int s = 0; s < 3; ++s) {
        const size_t idx = planar ? size_t(s) * w * h + i : i * 3 + size_t(s);
        v[s] = int(std::clamp<int64_t>(sample(idx) >> shift, 0, 255));
      }
      if (ybr) {
        const int yy = v[0], cb = v[1] - 128, cr = v[2] - 128;
        v[0] = std::clamp(yy + ((91881 * cr + 32768) >> 16), 0, 255);
        v[1] = std::clamp(yy - ((22554 * cb + 46802 * cr - 32768) >> 16), 0, 255);
        v[2] = std::clamp(yy + ((116130 * cb + 32768) >> 16), 0, 255);
      }
      dst[0] = uint8_t(v[2]);
      dst[1] = uint8_t(v[1]);
      dst[2] = uint8_t(v[0]);
    }
  }
}

void DecodeDicomPalette(const SampleReader& sample, const PaletteChannel (&lut)[3], ImageBuffer& out) {
  const size_t w = size_t(out.Width()), h = size_t(out.Height());
  for (size_t y = 0; y < h; ++y) {
    uint8_t* dst = out.Row(int(y));
    for (size_t x = 0; x < w; ++x, dst += 3) {
      const int64_t v = sample(y * w + x);
      dst[0] = Lookup(lut[2], v);
      dst[1] = Lookup(lut[1], v);
      dst[2] = Lookup(lut[0], v);
    }
  }
}

// Grey: modality rescale, then the first VOI window when the file gives one, else the
// frame's own minimum and maximum mapped to 0..255.
void DecodeDicomGrey(const SampleReader& sample, const gdcm::Image& img, const gdcm::DataSet& ds,
                     bool invert, ImageBuffer& out) {
  const size_t w = size_t(out.Width()), h = size_t(out.Height());
  const int bitsStored = sample.bitsStored;
  double slope = img.GetSlope(), intercept = img.GetIntercept();
  if (!(std::isfinite(slope) && slope != 0)) slope = 1;
  if (!std::isfinite(intercept)) intercept = 0;
  double centre = DecimalValue(ds, 0x0028, 0x1050), widthW = DecimalValue(ds, 0x0028, 0x1051);
  double lo, hi;
  const bool window = std::isfinite(centre) && std::isfinite(widthW) && widthW >= 1;
  if (window) {
    // Linear VOI function: values at or below c - 0.5 - (w-1)/2 are black, at or
    // above c - 0.5 + (w-1)/2 white.
    lo = centre - 0.5 - (widthW - 1) / 2;
    hi = centre - 0.5 + (widthW - 1) / 2;
  } else {
    int64_t mn = INT64_MAX, mx = INT64_MIN;
    for (size_t i = 0; i < w * h; ++i) {
      const int64_t v = sample(i);
      mn = std::min(mn, v);
      mx = std::max(mx, v);
    }
    lo = std::min(mn * slope + intercept, mx * slope + intercept);
    hi = std::max(mn * slope + intercept, mx * slope + intercept);
  }
  const double range = hi - lo;
  // Stored values of up to 16 bits go through a table built once.
  const bool useTable = bitsStored <= 16;
  std::vector<uint8_t> table;
  const int64_t tableBase = sample.isSigned ? -(int64_t(1) << (bitsStored - 1)) : 0;
  auto map = [&](int64_t v) -> uint8_t {
    const double m = v * slope + intercept;
    int g;
    if (range <= 0) g = m >= hi ? 255 : 0;
    else if (m <= lo) g = 0;
    else if (m >= hi) g = 255;
    else g = int(std::lround((m - lo) / range * 255.0));
    return uint8_t(invert ? 255 - g : g);
  };
  if (useTable) {
    table.resize(size_t(1) << bitsStored);
    for (size_t i = 0; i < table.size(); ++i) table[i] = map(tableBase + int64_t(i));
  }
  for (size_t y = 0; y < h; ++y) {
    uint8_t* dst = out.Row(int(y));
    for (size_t x = 0; x < w; ++x, dst += 3) {
      const int64_t v = sample(y * w + x);
      const uint8_t g = useTable ? table[size_t(v - tableBase)] : map(v);
      dst[0] = dst[1] = dst[2] = g;
    }
  }
}

}  // namespace

bool ReadDicom(const CodecInput& in, ImageBuffer* image, ImageParams& params, QString& error) {
  InitGdcm();
  if (!in.data || in.size < 132) {
    error = QStringLiteral("Not a DICOM file");
    return false;
  }
  StructureCheck check(in.data, in.size);
  if (!check.Run()) {
    error = QStringLiteral("Corrupt or unsupported DICOM file");
    return false;
  }
  std::vector<uint8_t> cut;
  const uint8_t* fileData = in.data;
  size_t fileSize = in.size;
  if (check.NeedsCut()) {
    cut.reserve(in.size - (check.cutEnd - check.cutBegin));
    cut.insert(cut.end(), in.data, in.data + check.cutBegin);
    cut.insert(cut.end(), in.data + check.cutEnd, in.data + in.size);
    fileData = cut.data();
    fileSize = cut.size();
  }
  MemoryBuf buf(fileData, fileSize);
  std::istream stream(&buf);
  gdcm::ImageReader reader;
  reader.SetStream(stream);
  try {
    if (!reader.Read()) {
      error = QStringLiteral("Not a readable DICOM image");
      return false;
    }
  } catch (const std::exception&) {
    error = QStringLiteral("Corrupt DICOM file");
    return false;
  }
  const gdcm::Image& img = reader.GetImage();
  const gdcm::DataSet& ds = reader.GetFile().GetDataSet();
  DicomLayout d;
  if (!CheckDicomLayout(img, d, error)) return false;
  SetDicomParams(d, ds, params);
  PaletteChannel lut[3];
  if (d.palette && !ReadDicomPalette(ds, d, lut, params, error)) return false;
  if (!image) return true;

  std::vector<uint8_t> raw;
  const uint8_t* pixelBytes = DicomPixelBytes(reader, d, raw, error);
  if (!pixelBytes) return false;
  const gdcm::PhotometricInterpretation::PIType pi = DecodedPhotometric(reader, d.spp);
  // GDCM delivers 16-bit samples in the machine's order; this reader assumes little endian.
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);

  ImageBuffer out;
  if (!out.Allocate(int(d.width), int(d.height), d.bilevel ? PixelFormat::Bw1 : PixelFormat::Rgb24)) {
    error = QStringLiteral("Not enough memory for a %1 x %2 image").arg(d.width).arg(d.height);
    return false;
  }
  // Read after decoding: a decoder may correct the pixel representation.
  const bool isSigned = img.GetPixelFormat().GetPixelRepresentation() == 1;
  const SampleReader sample{pixelBytes, d.bitsAllocated / 8, d.bitsStored, d.highBit, isSigned};
  if (d.bilevel)
    DecodeDicomBilevel(pixelBytes, pi == gdcm::PhotometricInterpretation::MONOCHROME2, out);
  else if (d.spp == 3)
    DecodeDicomColour(sample, img.GetPlanarConfiguration() == 1,
                      pi == gdcm::PhotometricInterpretation::YBR_FULL ||
                          pi == gdcm::PhotometricInterpretation::YBR_FULL_422,
                      d.bitsStored, out);
  else if (d.palette)
    DecodeDicomPalette(sample, lut, out);
  else
    DecodeDicomGrey(sample, img, ds, pi == gdcm::PhotometricInterpretation::MONOCHROME1, out);
  image->Swap(out);
  return true;
}

// ---- writer ------------------------------------------------------------------------

namespace {

void PutString(gdcm::DataSet& ds, uint16_t g, uint16_t e, const char* vr, QByteArray value) {
  if (value.size() & 1) value.append(vr[0] == 'U' && vr[1] == 'I' ? '\0' : ' ');
  const gdcm::VR::VRType type = gdcm::VR::GetVRType(vr);
  // Only text elements are kept and written back; their length field has 16 bits.
  if (type == gdcm::VR::INVALID || !(type & gdcm::VR::VRASCII) || value.size() > 0xFFFE) return;
  gdcm::DataElement de(gdcm::Tag(g, e));
  de.SetVR(type);
  de.SetByteValue(value.constData(), gdcm::VL(uint32_t(value.size())));
  ds.Replace(de);
}

}  // namespace

bool WriteDicom(const QString& path, const ImageBuffer& image, ImageParams& params, QString& error) {
  InitGdcm();
  if (image.IsEmpty()) {
    error = QStringLiteral("Empty image");
    return false;
  }
  const int w = image.Width(), h = image.Height();
  const bool bw = image.Format() == PixelFormat::Bw1;
  // Layout: grey when the source had one sample and the picture is still grey, RGB
  // otherwise; 16 bits per sample when the source had more than 8 (value times 257).
  const bool grey = params.SamplesPerPixel == 1 && image.IsGrayOnly();
  const int spp = grey ? 1 : 3;
  const bool deep = params.BitsPerSample > 8;
  const size_t bytes = deep ? 2 : 1;

  std::vector<uint8_t> pixels(size_t(w) * size_t(h) * size_t(spp) * bytes);
  uint8_t* out = pixels.data();
  auto put = [&](uint8_t v) {
    if (deep) {
      const uint16_t d = uint16_t(v * 257);
      *out++ = uint8_t(d & 0xFF);
      *out++ = uint8_t(d >> 8);
    } else {
      *out++ = v;
    }
  };
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = image.Row(y);
    for (int x = 0; x < w; ++x) {
      uint8_t r, g, b;
      if (bw) {
        r = g = b = ((row[x >> 3] >> (7 - (x & 7))) & 1) ? 255 : 0;
      } else {
        b = row[x * 3];
        g = row[x * 3 + 1];
        r = row[x * 3 + 2];
      }
      if (grey) {
        put(r);
      } else {
        put(r);
        put(g);
        put(b);
      }
    }
  }

  try {
    gdcm::ImageWriter writer;
    gdcm::Image& im = writer.GetImage();
    im.SetNumberOfDimensions(2);
    im.SetDimension(0, unsigned(w));
    im.SetDimension(1, unsigned(h));
    gdcm::PixelFormat pf(deep ? gdcm::PixelFormat::UINT16 : gdcm::PixelFormat::UINT8);
    pf.SetSamplesPerPixel(uint16_t(spp));
    im.SetPixelFormat(pf);
    im.SetPhotometricInterpretation(grey ? gdcm::PhotometricInterpretation::MONOCHROME2
                                         : gdcm::PhotometricInterpretation::RGB);
    im.SetPlanarConfiguration(0);
    im.SetTransferSyntax(gdcm::TransferSyntax::ExplicitVRLittleEndian);
    gdcm::DataElement pixelData(gdcm::Tag(0x7FE0, 0x0010));
    pixelData.SetVR(deep ? gdcm::VR::OW : gdcm::VR::OB);
    pixelData.SetByteValue(reinterpret_cast<const char*>(pixels.data()),
                           gdcm::VL(uint32_t(pixels.size())));
    im.SetDataElement(pixelData);

    gdcm::DataSet& ds = writer.GetFile().GetDataSet();
    for (const DicomTag& t : params.DicomTags) {
      bool kept = false;
      for (const KeptTag& k : kKeptTags) kept = kept || (k.group == t.group && k.element == t.element);
      if (!kept || t.vr.size() != 2) continue;
      PutString(ds, t.group, t.element, t.vr.constData(), t.value);
    }
    const char* sopClass =
        gdcm::MediaStorage::GetMSString(gdcm::MediaStorage::SecondaryCaptureImageStorage);
    PutString(ds, 0x0008, 0x0016, "UI", QByteArray(sopClass));
    gdcm::UIDGenerator uid;
    PutString(ds, 0x0008, 0x0018, "UI", QByteArray(uid.Generate()));
    PutString(ds, 0x0020, 0x000D, "UI", QByteArray(uid.Generate()));
    PutString(ds, 0x0020, 0x000E, "UI", QByteArray(uid.Generate()));
    PutString(ds, 0x0008, 0x0064, "CS", "WSD");  // conversion type: workstation
    if (params.DpiX > 0 && params.DpiY > 0) {
      // Nominal pixel spacing in millimetres, row spacing first.
      const QByteArray spacing = QByteArray::number(25.4 / params.DpiY, 'g', 10) + '\\' +
                                 QByteArray::number(25.4 / params.DpiX, 'g', 10);
      PutString(ds, 0x0018, 0x2010, "DS", spacing);
      im.SetSpacing(0, 25.4 / params.DpiX);
      im.SetSpacing(1, 25.4 / params.DpiY);
    }
    writer.SetFileName(QFile::encodeName(path).constData());
    if (!writer.Write()) {
      error = QStringLiteral("Cannot write the DICOM file \"%1\"").arg(path);
      return false;
    }
  } catch (const std::exception& e) {
    error = QStringLiteral("Cannot write the DICOM file: %1").arg(QString::fromLocal8Bit(e.what()));
    return false;
  }
  return true;
}

}  // namespace codecs
