/*
 * Reads TIFF directories out of a byte buffer into Ifd trees and writes such trees back as
 * little-endian blocks. ParseBlock checks the header through ParseHeader and OpenView, then
 * ParseIfd starts ParseAt, which walks one directory and recurses into the EXIF, GPS and
 * interoperability pointers. Every parsed value ends up in little-endian order, so AppendIfd and
 * MakeBlock can copy it unchanged. Apart from the tree, View answers single-tag queries: FindEntry
 * locates an entry, then ShortValue, LongValue or RationalValue decodes it in the file's own byte
 * order.
 */
#include "imagefiles/codecs/TiffIfd.h"

#include <algorithm>
#include <cstring>

#include "imagefiles/codecs/ByteReader.h"

namespace codecs::tiffifd {
namespace {

// Depth is 0 at the directory ParseIfd is given, so pointers nested more than four levels below it
// make ParseAt fail, and their pointer entries are dropped.
constexpr int kMaxDepth = 4;
constexpr int kMaxEntries = 4096;

bool IsPointerTag(uint16_t tag) {
  return tag == kTagExifIfd || tag == kTagGpsIfd || tag == kTagInteropIfd;
}

// Swaps every unit of a big-endian value into little-endian order.
void ToLittleEndian(QByteArray& v, uint16_t type) {
  // TypeSize gives 8 for a rational, so the unit drops to 4 and numerator and denominator are
  // swapped separately; three SHORTs swap as three 2-byte units.
  int unit = TypeSize(type);
  if (type == 5 || type == 10) unit = 4;  // rationals are pairs of 32-bit values
  if (unit <= 1) return;
  char* p = v.data();
  for (qsizetype i = 0; i + unit <= v.size(); i += unit) std::reverse(p + i, p + i + unit);
}

// Reads the 12-byte entries at `offset` into `out`. Entries it cannot keep are skipped and the
// rest are kept, so a damaged directory still yields its readable tags.
bool ParseAt(const View& s, uint32_t offset, bool follow, int depth, std::vector<uint32_t>& seen,
             Ifd& out) {
  if (depth > kMaxDepth || !s.Has(offset, 2)) return false;
  // `seen` is shared by the whole walk, so an offset reached a second time, through a loop or a
  // second pointer, fails and the pointer entry to it is dropped.
  if (std::find(seen.begin(), seen.end(), offset) != seen.end()) return false;
  seen.push_back(offset);
  const int n = s.EntryCount(offset);
  if (n < 0 || n > kMaxEntries) return false;
  // `out` is cleared only after every check has passed, so a false return leaves it untouched.
  out.entries.clear();
  for (int i = 0; i < n; ++i) {
    // Example: the entry with i = 1 of a directory at offset 8 starts at 8 + 2 + 12 = 22.
    const size_t at = size_t(offset) + 2 + size_t(i) * 12;
    Entry e;
    e.tag = s.U16(at);
    e.type = s.U16(at + 2);
    e.count = s.U32(at + 4);
    const int ts = TypeSize(e.type);
    if (ts == 0) continue;
    // Counted in 64 bits so a huge count cannot wrap. Three SHORTs give 6 bytes, more than the
    // 4-byte field, so the field holds an offset.
    const uint64_t bytes = uint64_t(e.count) * uint64_t(ts);
    size_t valueAt = at + 8;
    if (bytes > 4) {
      const uint32_t off = s.U32(at + 8);
      if (!s.Has(off, bytes)) continue;  // a damaged entry is dropped, the rest kept
      valueAt = off;
    }
    // Inline values copy only `bytes` bytes of the field, and a count of 0 gives an empty value.
    e.value = QByteArray(reinterpret_cast<const char*>(s.data() + valueAt), qsizetype(bytes));
    if (!s.littleEndian() && !IsOpaqueTag(e.tag)) ToLittleEndian(e.value, e.type);
    if (IsPointerTag(e.tag)) {
      // Every branch here ends in continue, so a pointer tag that is not followed (follow false,
      // wrong count or type, unreadable child) is left out of `out` entirely.
      if (!follow || e.count != 1 || (e.type != 4 && e.type != 13)) continue;
      // e.value was swapped to little-endian above, whatever the file's order.
      const uint32_t sub = Le32(e.value.constData());
      auto child = std::make_shared<Ifd>();
      if (!ParseAt(s, sub, follow, depth + 1, seen, *child)) continue;
      e.sub = std::move(child);
      // A pointer stored as type 13 is kept as type 4, the same type AppendIfd writes for it.
      e.type = 4;
    }
    out.entries.push_back(std::move(e));
  }
  return true;
}

// Little-endian stores into bytes of `out` that the caller has already appended.
void PutU16(QByteArray& out, qsizetype at, uint16_t v) {
  out[at] = char(v & 0xFF);
  out[at + 1] = char(v >> 8);
}
void PutU32(QByteArray& out, qsizetype at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = char((v >> (8 * i)) & 0xFF);
}

}  // namespace

uint16_t View::U16(size_t off) const { return Load16(data_ + off, le_); }
uint32_t View::U32(size_t off) const { return Load32(data_ + off, le_); }

int View::EntryCount(uint32_t off) const {
  if (!Has(off, 2)) return -1;
  const uint16_t n = U16(off);
  if (!Has(uint64_t(off) + 2, uint64_t(n) * 12)) return -1;
  return n;
}

size_t View::FindEntry(uint32_t dir, uint16_t tag) const {
  const int n = EntryCount(dir);
  for (int i = 0; i < n; ++i) {
    const size_t at = size_t(dir) + 2 + size_t(i) * 12;
    if (U16(at) == tag) return at;
  }
  return 0;
}

// Reads the first SHORT of the inline field; further values are ignored.
bool View::ShortValue(size_t entry, uint16_t& v) const {
  if (U16(entry + 2) != 3 || U32(entry + 4) < 1) return false;
  v = U16(entry + 8);
  return true;
}

// A SHORT value is widened, so a count stored as either type reads the same.
bool View::LongValue(size_t entry, uint32_t& v) const {
  const uint16_t type = U16(entry + 2);
  if (U32(entry + 4) < 1) return false;
  if (type == 4 || type == 13) {
    v = U32(entry + 8);
    return true;
  }
  if (type == 3) {
    v = U16(entry + 8);
    return true;
  }
  return false;
}

// A rational is 8 bytes, which never fits the 4-byte field, so it always lies at the stored
// offset. Example: 72 over 1 gives 72.0.
bool View::RationalValue(size_t entry, double& v) const {
  if (U16(entry + 2) != 5 || U32(entry + 4) < 1) return false;
  const uint32_t off = U32(entry + 8);
  if (!Has(off, 8)) return false;
  const uint32_t num = U32(off), den = U32(size_t(off) + 4);
  if (den == 0) return false;
  v = double(num) / double(den);
  return true;
}

const Entry* Ifd::Find(uint16_t tag) const {
  for (const Entry& e : entries)
    if (e.tag == tag) return &e;
  return nullptr;
}

// The replacement keeps the old entry's position in the list.
void Ifd::Put(Entry e) {
  for (Entry& x : entries)
    if (x.tag == e.tag) {
      x = std::move(e);
      return;
    }
  entries.push_back(std::move(e));
}

int TypeSize(uint16_t type) {
  // Indexed by the type number; type 0 and types 14 and up give 0, and ParseAt drops such entries.
  static const int sizes[14] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};
  return type < 14 ? sizes[type] : 0;
}

bool IsOpaqueTag(uint16_t tag) {
  switch (tag) {
    case 700:    // XMP
    case 32932:  // imaging annotations
    case 33723:  // IPTC
    case 34377:  // Photoshop
    case 34675:  // ICC profile
    case 37500:  // maker note
    case 37510:  // user comment
    case 37724:  // image source data
    case 40101:  // own annotations
      return true;
    default:
      return false;
  }
}

// The header is 8 bytes: the byte-order mark, 42, then the offset of the first directory. `view`
// is assigned only on success.
bool OpenView(const uint8_t* data, size_t size, View& view, uint32_t& firstIfd) {
  if (!data || size < 8) return false;
  bool le;
  if (data[0] == 'I' && data[1] == 'I') le = true;
  else if (data[0] == 'M' && data[1] == 'M') le = false;
  else return false;
  const View v(data, size, le);
  if (v.U16(2) != 42) return false;
  view = v;
  firstIfd = v.U32(4);
  return true;
}

bool ParseHeader(const uint8_t* data, size_t size, bool& littleEndian, uint32_t& firstIfd) {
  View v(nullptr, 0, true);
  if (!OpenView(data, size, v, firstIfd)) return false;
  littleEndian = v.littleEndian();
  return true;
}

bool ParseIfd(const uint8_t* data, size_t size, bool littleEndian, uint32_t offset,
              bool followSubIfds, Ifd& out) {
  const View s(data, size, littleEndian);
  std::vector<uint32_t> seen;
  return ParseAt(s, offset, followSubIfds, 0, seen, out);
}

// Only the first directory and its sub-directories are read; the next-directory link is ignored.
bool ParseBlock(const QByteArray& block, Ifd& root) {
  const auto* d = reinterpret_cast<const uint8_t*>(block.constData());
  bool le = true;
  uint32_t first = 0;
  if (!ParseHeader(d, size_t(block.size()), le, first)) return false;
  return ParseIfd(d, size_t(block.size()), le, first, true, root);
}

uint32_t AppendIfd(QByteArray& out, const Ifd& ifd) {
  // Pads to an even offset so the directory starts on a word boundary.
  if (out.size() & 1) out.append('\0');
  std::vector<const Entry*> sorted;
  for (const Entry& e : ifd.entries) sorted.push_back(&e);
  std::stable_sort(sorted.begin(), sorted.end(), [](const Entry* a, const Entry* b) { return a->tag < b->tag; });
  const qsizetype start = out.size();
  const uint16_t n = uint16_t(sorted.size());
  // Reserves the count, the 12-byte entries and the zero next-directory link. Three entries take 2
  // + 36 + 4 = 42 bytes. Values and sub-directories are appended after this block.
  out.append(QByteArray(2 + qsizetype(n) * 12 + 4, '\0'));
  PutU16(out, start, n);
  for (uint16_t i = 0; i < n; ++i) {
    const Entry& e = *sorted[i];
    const qsizetype at = start + 2 + qsizetype(i) * 12;
    PutU16(out, at, e.tag);
    if (e.sub) {
      PutU16(out, at + 2, 4);
      PutU32(out, at + 4, 1);
      // Sub-directories are appended recursively behind the current data. The entries are written
      // by index, so the buffer growing in between does no harm.
      const uint32_t sub = AppendIfd(out, *e.sub);
      PutU32(out, at + 8, sub);
      continue;
    }
    PutU16(out, at + 2, e.type);
    PutU32(out, at + 4, e.count);
    // Values of up to 4 bytes sit in the field; the rest of the field stays zero.
    if (e.value.size() <= 4) {
      for (qsizetype k = 0; k < e.value.size(); ++k) out[at + 8 + k] = e.value[k];
    } else {
      if (out.size() & 1) out.append('\0');
      PutU32(out, at + 8, uint32_t(out.size()));
      out.append(e.value);
    }
  }
  return uint32_t(start);
}

QByteArray MakeBlock(const Ifd& root) {
  // '*' is byte 42, and the four zero bytes are filled in with the first directory's offset below.
  QByteArray out("II*\0\0\0\0\0", 8);
  const uint32_t first = AppendIfd(out, root);
  PutU32(out, 4, first);
  return out;
}

bool IsExifPrimaryTag(uint16_t tag) {
  switch (tag) {
    case 271:    // make
    case 272:    // model
    case 274:    // orientation
    case 305:    // software
    case 306:    // date and time
    case 315:    // artist
    case 318:    // white point
    case 319:    // primary chromaticities
    case 33432:  // copyright
    case 40091: case 40092: case 40093: case 40094: case 40095:  // Windows XP tags
      return true;
    default:
      return false;
  }
}

}  // namespace codecs::tiffifd
