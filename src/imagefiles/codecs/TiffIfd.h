#pragma once
// Minimal reader and writer of TIFF image file directories, used for the metadata that
// travels between files as raw directories: the EXIF block (a small TIFF structure with the
// EXIF, GPS and interoperability directories) and the private blobs of a TIFF file
// (IPTC, XMP, ICC, Photoshop data, annotations). The one directory walker of the program:
// the EXIF summary of the metadata code reads single tags through its View. Every offset
// and count is checked against the input before use.
#include <QByteArray>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace codecs::tiffifd {

enum : uint16_t {
  kTagExifIfd = 34665,
  kTagGpsIfd = 34853,
  kTagInteropIfd = 40965,
};

struct Ifd;

struct Entry {
  uint16_t tag = 0;
  uint16_t type = 0;
  uint32_t count = 0;
  // Value bytes in little-endian order. Tags whose value is an opaque byte stream
  // (IPTC, XMP, ICC, maker note, ...) keep the file's bytes unchanged.
  QByteArray value;
  // Set for the pointer tags of the EXIF, GPS and interoperability directories.
  std::shared_ptr<Ifd> sub;
};

struct Ifd {
  std::vector<Entry> entries;
  const Entry* Find(uint16_t tag) const;
  void Put(Entry e);  // replaces an entry with the same tag
};

// A bounds-checked view of a TIFF structure in its own byte order: the directory walker
// under ParseIfd, and the quick look at single tags that metadata::SummarizeExif takes.
class View {
 public:
  View(const uint8_t* data, size_t size, bool littleEndian)
      : data_(data), size_(data ? size : 0), le_(littleEndian) {}
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool littleEndian() const { return le_; }
  // True when `len` bytes from `off` lie inside the structure.
  bool Has(uint64_t off, uint64_t len) const { return off <= size_ && len <= size_ - off; }
  // Loads in the structure's byte order; the caller has checked Has().
  uint16_t U16(size_t off) const;
  uint32_t U32(size_t off) const;

  // Number of entries of the directory at `off`, or -1 when the directory does not fit.
  int EntryCount(uint32_t off) const;
  // Offset of the first entry with `tag` in the directory at `dir`, or 0 when absent.
  size_t FindEntry(uint32_t dir, uint16_t tag) const;
  // The value of the entry at `entry` (from FindEntry): false when its type does not fit
  // or its count is 0. ShortValue wants SHORT; LongValue LONG, IFD or SHORT; RationalValue
  // RATIONAL with a nonzero denominator.
  bool ShortValue(size_t entry, uint16_t& v) const;
  bool LongValue(size_t entry, uint32_t& v) const;
  bool RationalValue(size_t entry, double& v) const;

 private:
  const uint8_t* data_;
  size_t size_;
  bool le_;
};

// Size in bytes of one value of a TIFF field type, 0 for unknown types.
int TypeSize(uint16_t type);
// True for tags whose value is a byte stream that must not be byte-swapped.
bool IsOpaqueTag(uint16_t tag);

// Parses the directory at `offset` of a TIFF structure (header at `data`); follows the
// EXIF, GPS and interoperability pointers when `followSubIfds`. Returns false when the
// directory itself cannot be read.
bool ParseIfd(const uint8_t* data, size_t size, bool littleEndian, uint32_t offset,
              bool followSubIfds, Ifd& out);

// Reads the byte order and first-directory offset of a TIFF header.
bool ParseHeader(const uint8_t* data, size_t size, bool& littleEndian, uint32_t& firstIfd);
// The same, as a view of the structure.
bool OpenView(const uint8_t* data, size_t size, View& view, uint32_t& firstIfd);

// Parses a whole EXIF block (a TIFF structure) into its first directory.
bool ParseBlock(const QByteArray& block, Ifd& root);

// Appends `ifd` (and its sub-directories) to `out`, little-endian, word aligned, and
// returns the offset of the directory. The next-directory link is 0.
uint32_t AppendIfd(QByteArray& out, const Ifd& ifd);

// A complete little-endian TIFF structure holding `root` as its only directory.
QByteArray MakeBlock(const Ifd& root);

// The tags of the primary directory that belong to the EXIF metadata (make, model,
// orientation, software, date, artist, copyright, white point, chromaticities, Windows
// XP tags) besides the EXIF and GPS pointers.
bool IsExifPrimaryTag(uint16_t tag);

}  // namespace codecs::tiffifd
