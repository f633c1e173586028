#pragma once
// Helpers for the tests of the built-in codecs: in-memory inputs, temporary files,
// pixel access and hostile-input sweeps.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "imagefiles/codecs/Codec.h"

namespace testutil {

using Bytes = std::vector<uint8_t>;

inline CodecInput Input(const Bytes& b) { return CodecInput{QString(), b.data(), b.size()}; }

inline Bytes ReadFile(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  const QByteArray a = f.readAll();
  return Bytes(a.begin(), a.end());
}

inline void Put16(Bytes& b, uint32_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
inline void Put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
inline uint32_t Get16(const Bytes& b, size_t at) { return uint32_t(b[at] | (b[at + 1] << 8)); }
inline uint32_t Get32(const Bytes& b, size_t at) {
  return uint32_t(b[at]) | (uint32_t(b[at + 1]) << 8) | (uint32_t(b[at + 2]) << 16) |
         (uint32_t(b[at + 3]) << 24);
}

// Pixel (x, y) as 0x00RRGGBB for readable expectations (Bw1 gives 0 or 0xFFFFFF).
inline uint32_t Rgb(const ImageBuffer& img, int x, int y) {
  if (img.Format() == PixelFormat::Bw1) return img.BwPixel(x, y) ? 0xFFFFFFu : 0u;
  const uint8_t* p = img.Row(y) + x * 3;
  return (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
}
inline void SetRgb(ImageBuffer& img, int x, int y, uint32_t rgb) {
  uint8_t* p = img.Row(y) + x * 3;
  p[0] = uint8_t(rgb);
  p[1] = uint8_t(rgb >> 8);
  p[2] = uint8_t(rgb >> 16);
}

// Decodes `data` with `read`; on success the image must match the reported size.
inline bool Decode(ReadFn read, const Bytes& data, ImageBuffer& img, ImageParams& params,
                   QString* errorOut = nullptr) {
  QString error;
  const bool ok = read(Input(data), &img, params, error);
  if (ok) {
    EXPECT_EQ(img.Width(), params.Width);
    EXPECT_EQ(img.Height(), params.Height);
  } else {
    EXPECT_FALSE(error.isEmpty());
  }
  if (errorOut) *errorOut = error;
  return ok;
}

// Writes `img` with `write` into a temporary file and returns the file's bytes.
class TempFiles {
 public:
  QString Path(const QString& name) const { return dir_.filePath(name); }
  Bytes Write(WriteFn write, const ImageBuffer& img, ImageParams& params,
              const QString& name = QStringLiteral("out.bin")) {
    QString error;
    const QString path = Path(name);
    EXPECT_TRUE(write(path, img, params, error)) << error.toStdString();
    return ReadFile(path);
  }

 private:
  QTemporaryDir dir_;
};

// Feeds every prefix of `data` and a few thousand single-byte mutations of it to the
// reader (info and decode mode). Nothing may crash; under ASan/UBSan this also proves
// that nothing is read or written out of bounds. Returns how many prefixes decoded.
inline int HostileSweep(ReadFn read, const Bytes& data, int mutations = 3000) {
  int prefixesDecoded = 0;
  for (size_t n = 0; n < data.size(); ++n) {
    Bytes cut(data.begin(), data.begin() + n);
    ImageBuffer img;
    ImageParams p;
    QString e;
    read(Input(cut), nullptr, p, e);
    if (read(Input(cut), &img, p, e)) {
      ++prefixesDecoded;
      EXPECT_FALSE(img.IsEmpty());
    }
  }
  std::mt19937 rng(12345);
  for (int i = 0; i < mutations && !data.empty(); ++i) {
    Bytes m = data;
    const int edits = 1 + int(rng() % 3);
    for (int k = 0; k < edits; ++k) {
      const size_t at = rng() % m.size();
      const uint32_t kind = rng() % 4;
      m[at] = kind == 0 ? 0xFF : kind == 1 ? 0x00 : kind == 2 ? uint8_t(m[at] ^ (1u << (rng() % 8)))
                                                               : uint8_t(rng());
    }
    ImageBuffer img;
    ImageParams p;
    QString e;
    if (read(Input(m), &img, p, e)) {
      EXPECT_FALSE(img.IsEmpty());
      EXPECT_LE(int64_t(img.Width()) * img.Height(), ImageBuffer::MaxPixels);
    }
  }
  return prefixesDecoded;
}

}  // namespace testutil
