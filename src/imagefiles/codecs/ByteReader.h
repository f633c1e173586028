#pragma once
// The one byte-order toolkit of the codecs and the metadata code: loads of 16- and 32-bit
// values in either byte order, a bounds-checked reader of untrusted file bytes, and a
// little/big-endian writer of output bytes. Keeping them in one place keeps every format's
// field reads the same (and lets a reader be checked once).
//
// The free loads (Le16, Be32, Load16, ...) do not check bounds: the caller has checked
// that the bytes exist. ByteReader never reads outside [data, data + size): a read past
// the end returns zero and makes the reader "failed" (sticky), so a header can be parsed
// field by field and checked once with ok().
#include <QByteArray>
#include <QFile>
#include <QString>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace codecs {

inline uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint16_t Be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint32_t Be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
// The byte order chosen at run time (TIFF "II"/"MM", DICOM transfer syntaxes, ...).
inline uint16_t Load16(const uint8_t* p, bool littleEndian) { return littleEndian ? Le16(p) : Be16(p); }
inline uint32_t Load32(const uint8_t* p, bool littleEndian) { return littleEndian ? Le32(p) : Be32(p); }

// The same loads on the bytes of a QByteArray (constData() is char).
inline uint16_t Le16(const char* p) { return Le16(reinterpret_cast<const uint8_t*>(p)); }
inline uint16_t Be16(const char* p) { return Be16(reinterpret_cast<const uint8_t*>(p)); }
inline uint32_t Le32(const char* p) { return Le32(reinterpret_cast<const uint8_t*>(p)); }
inline uint32_t Be32(const char* p) { return Be32(reinterpret_cast<const uint8_t*>(p)); }

class ByteReader {
 public:
  ByteReader(const uint8_t* data, size_t size) : data_(data), size_(data ? size : 0) {}

  size_t size() const { return size_; }
  size_t pos() const { return pos_; }
  size_t remaining() const { return size_ - pos_; }
  bool ok() const { return ok_; }
  const uint8_t* data() const { return data_; }
  // True when n bytes are available from the current position.
  bool has(size_t n) const { return n <= size_ - pos_; }

  bool seek(size_t p) {
    if (p > size_) return fail();
    pos_ = p;
    return true;
  }
  bool skip(size_t n) {
    if (!has(n)) {
      pos_ = size_;
      return fail();
    }
    pos_ += n;
    return true;
  }

  uint8_t u8() {
    if (!has(1)) return fail(), 0;
    return data_[pos_++];
  }
  uint16_t u16le() { return take(2) ? Le16(data_ + pos_ - 2) : 0; }
  uint16_t u16be() { return take(2) ? Be16(data_ + pos_ - 2) : 0; }
  uint32_t u32le() { return take(4) ? Le32(data_ + pos_ - 4) : 0; }
  uint32_t u32be() { return take(4) ? Be32(data_ + pos_ - 4) : 0; }
  int32_t i32le() { return int32_t(u32le()); }
  int16_t i16le() { return int16_t(u16le()); }

  // Pointer to the next n bytes (advancing past them), or null when fewer remain.
  const uint8_t* bytes(size_t n) {
    if (!has(n)) return skipAll(), nullptr;
    const uint8_t* p = data_ + pos_;
    pos_ += n;
    return p;
  }

 private:
  // Advances past n bytes; when fewer remain, moves to the end and fails.
  bool take(size_t n) {
    if (!has(n)) return skipAll(), false;
    pos_ += n;
    return true;
  }
  bool fail() {
    ok_ = false;
    return false;
  }
  void skipAll() {
    pos_ = size_;
    ok_ = false;
  }

  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// Growable output buffer with little- and big-endian writers.
class ByteWriter {
 public:
  std::vector<uint8_t>& buffer() { return buf_; }
  const std::vector<uint8_t>& buffer() const { return buf_; }
  size_t size() const { return buf_.size(); }
  void reserve(size_t n) { buf_.reserve(n); }

  void u8(uint32_t v) { buf_.push_back(uint8_t(v)); }
  void u16le(uint32_t v) {
    buf_.push_back(uint8_t(v));
    buf_.push_back(uint8_t(v >> 8));
  }
  void u16be(uint32_t v) {
    buf_.push_back(uint8_t(v >> 8));
    buf_.push_back(uint8_t(v));
  }
  void u32le(uint32_t v) {
    for (int i = 0; i < 4; ++i) buf_.push_back(uint8_t(v >> (8 * i)));
  }
  void i32le(int32_t v) { u32le(uint32_t(v)); }
  void bytes(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    buf_.insert(buf_.end(), b, b + n);
  }
  void fill(size_t n, uint8_t v) { buf_.insert(buf_.end(), n, v); }
  // Text written as bytes, cut or zero-padded to exactly n bytes.
  void fixedText(const QByteArray& text, size_t n) {
    const size_t k = std::min(size_t(text.size()), n);
    bytes(text.constData(), k);
    fill(n - k, 0);
  }
  void patch32le(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) buf_[at + i] = uint8_t(v >> (8 * i));
  }
  void patch16le(size_t at, uint32_t v) {
    buf_[at] = uint8_t(v);
    buf_[at + 1] = uint8_t(v >> 8);
  }

 private:
  std::vector<uint8_t> buf_;
};

// Writes the whole buffer to `path`, replacing the file. False with a message on failure.
inline bool SaveBytes(const QString& path, const std::vector<uint8_t>& bytes, QString& error) {
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    error = QStringLiteral("Cannot create file \"%1\". %2").arg(path, f.errorString());
    return false;
  }
  const qint64 n = qint64(bytes.size());
  if (f.write(reinterpret_cast<const char*>(bytes.data()), n) != n) {
    error = QStringLiteral("Cannot write file \"%1\". %2").arg(path, f.errorString());
    return false;
  }
  if (!f.flush()) {
    error = QStringLiteral("Cannot write file \"%1\". %2").arg(path, f.errorString());
    return false;
  }
  return true;
}

}  // namespace codecs
