// GIF reader and writer. Fixtures are encoded here with plain giflib calls; written files
// are also inspected with giftext and at the byte level.
#include <gif_lib.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <functional>
#include <string>
#include <vector>

#include "codec_test_util.h"
#include "imagefiles/codecs/Codec.h"

using namespace testutil;

namespace {

// One frame of the fixture. Its index function gives the palette index of each pixel in frame
// coordinates, and by default every pixel is index 0.
struct Frame {
  int left = 0, top = 0, width = 4, height = 3;
  bool interlace = false;
  std::function<int(int, int)> index = [](int, int) { return 0; };
};

// transparentIndex -1 means no transparency. A graphic control block is written only before the
// first frame, and only when transparency, delay or disposal is set.
struct GifFixture {
  int width = 4, height = 3;
  bool gif89 = true;
  std::vector<GifColorType> colors = {{0, 0, 0}, {255, 255, 255}};
  int background = 0;
  int transparentIndex = -1;  // graphic control of the first frame
  int delay = 0, disposal = 0;
  std::vector<std::string> commentsBefore, commentsAfter;
  std::vector<Frame> frames = {Frame()};
};

// giflib calls this for each chunk of output. UserData is the vector given to EGifOpen, and
// returning len reports that every byte was taken.
int AppendOut(GifFileType* g, const GifByteType* data, int len) {
  auto* v = static_cast<std::vector<uint8_t>*>(g->UserData);
  v->insert(v->end(), data, data + len);
  return len;
}

// Builds the file in memory: screen descriptor with global table, leading comments, each frame
// with its rows, trailing comments, then the trailer written on close.
std::vector<uint8_t> MakeGif(const GifFixture& s) {
  std::vector<uint8_t> out;
  int err = 0;
  GifFileType* g = EGifOpen(&out, AppendOut, &err);
  EGifSetGifVersion(g, s.gif89);
  // The colour counts used here are 2, 4, 16 and 256, powers of two as giflib's map object
  // requires.
  ColorMapObject* map = GifMakeMapObject(int(s.colors.size()), s.colors.data());
  EGifPutScreenDesc(g, s.width, s.height, map->BitsPerPixel, s.background, map);
  for (auto& c : s.commentsBefore) EGifPutComment(g, c.c_str());
  for (size_t f = 0; f < s.frames.size(); ++f) {
    const Frame& fr = s.frames[f];
    if (f == 0 && (s.transparentIndex >= 0 || s.delay || s.disposal)) {
      // Packed byte: disposal in bits 2–4 and the transparency flag in bit 0. Delay is
      // little-endian. For disposal 2 with transparency the byte is (2 << 2) | 1 = 9, and a delay
      // of 25 gives bytes 25, 0. With no transparency the index byte is 0.
      const GifByteType gce[4] = {GifByteType((s.disposal << 2) | (s.transparentIndex >= 0)),
                                  GifByteType(s.delay & 0xFF), GifByteType(s.delay >> 8),
                                  GifByteType(std::max(0, s.transparentIndex))};
      EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, 4, gce);
    }
    // No local table is given, so the frame uses the global one.
    EGifPutImageDesc(g, fr.left, fr.top, fr.width, fr.height, fr.interlace, nullptr);
    std::vector<int> rows;
    // EGifPutLine takes rows in stored order, so interlaced frames are fed in GIF pass order. For
    // 9 rows that is 0, 8, 4, 2, 6, 1, 3, 5, 7.
    if (fr.interlace) {
      const int start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
      for (int p = 0; p < 4; ++p)
        for (int y = start[p]; y < fr.height; y += step[p]) rows.push_back(y);
    } else {
      for (int y = 0; y < fr.height; ++y) rows.push_back(y);
    }
    std::vector<GifPixelType> line(static_cast<size_t>(fr.width));
    for (int y : rows) {
      for (int x = 0; x < fr.width; ++x) line[size_t(x)] = GifPixelType(fr.index(x, y));
      EGifPutLine(g, line.data(), fr.width);
    }
  }
  for (auto& c : s.commentsAfter) EGifPutComment(g, c.c_str());
  // Closing writes the trailer byte 0x3B. The map is freed only after the file is closed.
  EGifCloseFile(g, &err);
  GifFreeMapObject(map);
  return out;
}

bool Contains(const std::vector<uint8_t>& hay, const std::vector<uint8_t>& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

}  // namespace

// Both passes must give the same header fields. With no image buffer only the information is read.
TEST(GifRead, TransparencyCommentsAndHeader) {
  GifFixture s;
  s.width = 10, s.height = 9;
  s.colors = {{0, 0, 0}, {255, 0, 0}, {0, 0, 255}, {250, 250, 250}};
  s.background = 3;
  s.transparentIndex = 2;
  s.delay = 25, s.disposal = 2;
  s.commentsBefore = {"first line"};
  s.commentsAfter = {std::string(300, 'x')};  // spans two sub-blocks
  Frame f;
  f.width = 10, f.height = 9, f.interlace = true;
  // Pixels alternate between index 0 and 1 by (y * 10 + x) % 2. The single pixel (0, 0) uses the
  // transparent index 2.
  f.index = [](int x, int y) { return x == 0 && y == 0 ? 2 : (y * 10 + x) % 2; };
  s.frames = {f};
  const auto bytes = MakeGif(s);
  for (bool decode : {true, false}) {
    SCOPED_TRACE(decode);
    ImageBuffer img;
    ImageParams p;
    // The preset 72 must be overwritten, so a stale DPI cannot survive the read.
    p.DpiX = 72;
    QString err;
    ASSERT_TRUE(Decode(codecs::ReadGif, bytes, decode ? &img : nullptr, p, err)) << err.toStdString();
    EXPECT_EQ(p.Width, 10);
    EXPECT_EQ(p.Height, 9);
    // A 4-entry table needs 2 bits per index.
    EXPECT_EQ(p.BitsPerSample, 2);
    EXPECT_EQ(p.SamplesPerPixel, 1);
    EXPECT_EQ(p.ColorMap.size(), 4u);
    EXPECT_EQ(p.DpiX, 300);
    EXPECT_EQ(p.GifVersion, QByteArray("GIF89a"));
    EXPECT_TRUE(p.GifHasTransparency);
    EXPECT_EQ(p.GifTransparentColor, MakeColor(0, 0, 255));
    EXPECT_EQ(p.GifBackgroundColor, MakeColor(250, 250, 250));
    EXPECT_EQ(p.GifDelay, 25);
    EXPECT_EQ(p.GifDisposal, 2);
    EXPECT_EQ(p.GifComments, (QStringList{"first line", QString(300, 'x')}));
    if (!decode) continue;
    ASSERT_EQ(img.Format(), PixelFormat::Rgb24);
    EXPECT_EQ(img.AlphaAt(0, 0), 0);
    EXPECT_EQ(img.AlphaAt(1, 0), 255);
    EXPECT_FALSE(img.Alpha().AlphaFull());
    // Interlaced rows land in their places.
    for (int y = 0; y < 9; ++y) EXPECT_EQ(Rgb(img, 1, y), (y * 10 + 1) % 2 ? 0xFF0000u : 0u) << y;
  }
}

// The first frame is 3 x 2 at (2, 1), so it covers x 2–4 and y 1–2. Pixel (4, 2) is its last pixel
// and (5, 2) lies just outside. The rest of the screen shows palette entry 0.
TEST(GifRead, FirstFrameOnTheLogicalScreen) {
  GifFixture s;
  s.width = 8, s.height = 6, s.gif89 = false;
  s.colors = {{10, 10, 10}, {200, 100, 0}};
  Frame first;
  first.left = 2, first.top = 1, first.width = 3, first.height = 2;
  first.index = [](int, int) { return 1; };
  Frame second;
  second.width = 8, second.height = 6;
  s.frames = {first, second};
  s.commentsAfter = {"after the frames"};
  ImageBuffer img;
  ImageParams p;
  QString err;
  ASSERT_TRUE(Decode(codecs::ReadGif, MakeGif(s), &img, p, err)) << err.toStdString();
  EXPECT_EQ(p.GifVersion, QByteArray("GIF87a"));
  ASSERT_EQ(img.Width(), 8);
  ASSERT_EQ(img.Height(), 6);
  EXPECT_EQ(Rgb(img, 0, 0), 0x0A0A0Au);  // background outside the frame
  EXPECT_EQ(Rgb(img, 2, 1), 0xC86400u);
  EXPECT_EQ(Rgb(img, 4, 2), 0xC86400u);
  EXPECT_EQ(Rgb(img, 5, 2), 0x0A0A0Au);  // the second frame is not drawn
  EXPECT_FALSE(img.HasAlpha());
  EXPECT_EQ(p.GifComments, QStringList{"after the frames"});
}

TEST(GifRead, MalformedInputFailsCleanly) {
  GifFixture s;
  s.width = 40, s.height = 30;
  s.colors.resize(256);
  for (int i = 0; i < 256; ++i) s.colors[size_t(i)] = {GifByteType(i), GifByteType(255 - i), GifByteType(i * 3)};
  Frame f;
  f.width = 40, f.height = 30;
  f.index = [](int x, int y) { return (x * 7 + y * 13) & 0xFF; };
  s.frames = {f};
  const auto good = MakeGif(s);
  // Cut points: 6 keeps only the signature, 12 ends inside the 13-byte header, 20 ends inside the
  // 768-byte colour table at 13–780, and 800 ends soon after the table. The last two cut the pixel
  // data.
  for (size_t len : {size_t(6), size_t(12), size_t(20), size_t(800), good.size() / 2, good.size() - 40}) {
    SCOPED_TRACE(len);
    ExpectRefused(codecs::ReadGif, Bytes(good.begin(), good.begin() + ptrdiff_t(len)));
  }
  // A 65535 x 65535 screen is refused before allocating.
  const QString err = ExpectRefused(codecs::ReadGif, Patched(good, {"huge screen", 6, {0xFF, 0xFF, 0xFF, 0xFF}}));
  EXPECT_TRUE(err.contains("too large")) << err.toStdString();
  HostileSweep(codecs::ReadGif, good, 300);
}

namespace {

// LZW data of 8-bit indexes as literal codes only: a clear code, the pixels, the end code.
// With 9-bit codes and at most 200 pixels the decoder's table never widens the codes.
std::vector<uint8_t> LiteralLzw(const std::vector<int>& indexes) {
  // Codes are packed least significant bit first, 9 bits each. For example, put(256) leaves byte
  // 0x00 out and one bit, 1, waiting in acc.
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  auto put = [&](int code) {
    acc |= uint32_t(code) << bits;
    for (bits += 9; bits >= 8; bits -= 8, acc >>= 8) out.push_back(uint8_t(acc));
  };
  put(256);
  for (int i : indexes) put(i);
  put(257);
  // The last partial byte holds the remaining bits of the end code.
  if (bits > 0) out.push_back(uint8_t(acc));
  return out;
}

// A GIF with no global and no local colour table; optional transparent index.
std::vector<uint8_t> TablelessGif(int w, int h, const std::vector<int>& indexes, int transparent) {
  // Width and height take only their low byte here, so w and h must be below 256. Packed flags 0
  // mean no global table.
  std::vector<uint8_t> f = {'G', 'I', 'F', '8', '9', 'a', uint8_t(w), 0, uint8_t(h), 0, 0, 0, 0};
  // Graphic control: block size 4, flags 1 (transparency on), delay 0, the transparent index, then
  // the block terminator.
  if (transparent >= 0) f.insert(f.end(), {0x21, 0xF9, 4, 1, 0, 0, uint8_t(transparent), 0});
  // Image descriptor at (0, 0) with flags 0, meaning no local table and no interlace, followed by
  // the LZW minimum code size 8.
  f.insert(f.end(), {0x2C, 0, 0, 0, 0, uint8_t(w), 0, uint8_t(h), 0, 0, 8});
  const std::vector<uint8_t> data = LiteralLzw(indexes);
  // All the data goes in one sub-block, so it must fit 255 bytes. Six pixels give 8 codes of 9
  // bits, 72 bits, so 9 bytes.
  f.push_back(uint8_t(data.size()));
  f.insert(f.end(), data.begin(), data.end());
  // Zero ends the data sub-blocks, and 0x3B is the trailer.
  f.insert(f.end(), {0, 0x3B});
  return f;
}

}  // namespace

// With no table the reader supplies 256 grey entries, so index v reads as (v, v, v). Index 128
// marked transparent gets alpha 0 and grey 128 as its transparent colour.
TEST(GifRead, WithoutAnyColourTableIndexesAreGreyLevels) {
  const std::vector<int> indexes = {0, 1, 128, 255, 7, 200};
  for (int transparent : {-1, 128}) {
    SCOPED_TRACE(transparent);
    for (bool decode : {true, false}) {
      ImageBuffer img;
      ImageParams p;
      QString err;
      ASSERT_TRUE(Decode(codecs::ReadGif, TablelessGif(3, 2, indexes, transparent),
                         decode ? &img : nullptr, p, err))
          << err.toStdString();
      EXPECT_EQ(p.Width, 3);
      EXPECT_EQ(p.BitsPerSample, 8);
      ASSERT_EQ(p.ColorMap.size(), 256u);
      EXPECT_EQ(p.ColorMap[200], (PaletteEntry{200, 200, 200}));
      EXPECT_EQ(p.GifHasTransparency, transparent >= 0);
      if (transparent >= 0) EXPECT_EQ(p.GifTransparentColor, MakeColor(128, 128, 128));
      if (!decode) continue;
      for (size_t i = 0; i < indexes.size(); ++i) {
        const int v = indexes[i], x = int(i % 3), y = int(i / 3);
        EXPECT_EQ(Rgb(img, x, y), uint32_t(v << 16 | v << 8 | v)) << i;
        EXPECT_EQ(img.AlphaAt(x, y), v == transparent ? 0 : 255) << i;
      }
    }
  }
}

TEST(GifRead, PixelDataWithoutItsLastTerminatorIsKept) {
  GifFixture s;
  s.width = 30, s.height = 20;
  s.colors.resize(16);
  for (int i = 0; i < 16; ++i) s.colors[size_t(i)] = {GifByteType(i * 16), GifByteType(255 - i * 16), 0};
  Frame f;
  f.width = 30, f.height = 20;
  f.index = [](int x, int y) { return (x * 3 + y * 5) % 16; };
  s.frames = {f};
  const auto whole = MakeGif(s);
  ASSERT_EQ(whole[whole.size() - 2], 0);  // the data chain's terminator, then the trailer
  ASSERT_EQ(whole.back(), 0x3B);
  ImageBuffer ref;
  ImageParams rp;
  QString err;
  ASSERT_TRUE(Decode(codecs::ReadGif, whole, &ref, rp, err));

  std::vector<uint8_t> noEnd(whole.begin(), whole.end() - 2);       // file ends with the data
  // This copy puts the trailer straight after the last data sub-block, with no zero terminator
  // between them.
  std::vector<uint8_t> noTerminator(whole.begin(), whole.end() - 2);
  noTerminator.push_back(0x3B);                                       // trailer right after it
  for (const auto& bytes : {noEnd, noTerminator}) {
    ImageBuffer img;
    ImageParams p;
    ASSERT_TRUE(Decode(codecs::ReadGif, bytes, &img, p, err)) << err.toStdString();
    ASSERT_EQ(img.Width(), 30);
    ASSERT_EQ(img.Height(), 20);
    for (int y = 0; y < 20; ++y)
      for (int x = 0; x < 30; ++x) ASSERT_EQ(Rgb(img, x, y), Rgb(ref, x, y)) << x << "," << y;
    ImageParams info;
    EXPECT_TRUE(Decode(codecs::ReadGif, bytes, nullptr, info, err));
  }
  // Pixel data cut short still fails.
  ExpectRefused(codecs::ReadGif, Bytes(whole.begin(), whole.end() - 12));
}

namespace {

// A deterministic picture with many colours. The third channel is x * y cut to 8 bits.
ImageBuffer Photo(int w, int h) {
  ImageBuffer img;
  img.Allocate(w, h, PixelFormat::Rgb24);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = img.Row(y) + 3 * x;
      p[0] = uint8_t(x * 255 / w), p[1] = uint8_t(y * 255 / h), p[2] = uint8_t((x * y) & 0xFF);
    }
  return img;
}

// The written bytes, the image and record read back from them, and giftext's output.
struct Written {
  std::vector<uint8_t> bytes;
  ImageBuffer image;
  ImageParams params;
  std::string giftext;
};

// The params are taken by value, so the caller's record is not changed by the writer. Each file is
// checked three ways: by the GIF reader, by giftext and by QImage. QImage is sampled every 3rd row
// and 5th column.
Written WriteAndRead(const QString& dir, const char* name, const ImageBuffer& src, ImageParams p) {
  Written r;
  const QString path = QDir(dir).filePath(QString::fromLatin1(name) + ".gif");
  QString err;
  EXPECT_TRUE(codecs::WriteGif(path, src, p, err)) << err.toStdString();
  r.bytes = ReadBytes(path);
  EXPECT_TRUE(Decode(codecs::ReadGif, r.bytes, &r.image, r.params, err)) << err.toStdString();
  r.giftext = ToolText(QStringLiteral("giftext"), {QStringLiteral("-c"), path});
  // giftext stops at an empty comment extension, so it checks only files with comments.
  if (!p.GifComments.isEmpty()) {
    EXPECT_NE(r.giftext.find("GIF file terminated normally"), std::string::npos) << r.giftext;
  }
  // Qt's own GIF decoder must see the same picture.
  const QImage q(path);
  EXPECT_EQ(q.width(), src.Width());
  EXPECT_EQ(q.height(), src.Height());
  if (!q.isNull() && !r.image.IsEmpty())
    for (int y = 0; y < q.height(); y += 3)
      for (int x = 0; x < q.width(); x += 5) {
        const QRgb c = q.pixel(x, y);
        if (qAlpha(c) == 255) {
          // Colours are compared only where QImage sees the pixel as opaque. The line after checks
          // that both readers agree on which pixels are fully transparent.
          EXPECT_EQ(c & 0xFFFFFFu, Rgb(r.image, x, y)) << x << "," << y;
        }
        EXPECT_EQ(qAlpha(c) == 0, r.image.AlphaAt(x, y) == 0);
      }
  return r;
}

}  // namespace

TEST(GifWrite, PaletteSizesAndTransparency) {
  QTemporaryDir dir;
  const ImageBuffer photo = Photo(60, 40);

  ImageBuffer sixteen = photo;
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 60; ++x) {
      uint8_t* q = sixteen.Row(y) + 3 * x;
      // k runs through 16 values, so the picture has 16 colours and a 4-bit table is enough.
      const int k = (x / 4 + y) % 16;
      q[0] = uint8_t(k * 16), q[1] = uint8_t(k * 3), q[2] = uint8_t(255 - k * 16);
    }

  ImageBuffer two = sixteen;  // a two-colour picture from a one-bit source
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 60; ++x) {
      uint8_t* q = two.Row(y) + 3 * x;
      const bool red = (x + y) % 3 == 0;
      q[0] = red ? 0 : 200, q[1] = red ? 0 : 50, q[2] = red ? 255 : 0;
    }

  // The corner at (0, 0) gets alpha 0 and (59, 39) gets alpha 100. Both are expected back with
  // alpha 0, while (30, 20) stays opaque.
  ImageBuffer corners = sixteen;
  corners.SetAlpha(0, 0, 0);
  corners.SetAlpha(59, 39, 100);

  struct Case {
    const char* name;
    const ImageBuffer* src;
    int bits;
    size_t palette;
    const char* screen;  // giftext's summary of the screen descriptor
    bool transparent;
    bool exact;  // every opaque pixel keeps its colour
  };
  const Case cases[] = {
      {"photo", &photo, 8, 256, "ColorResolution = 8, BitsPerPixel = 8", false, false},
      {"sixteen", &sixteen, 4, 16, "ColorResolution = 4, BitsPerPixel = 4", false, true},
      {"corners", &corners, 8, 256, "BitsPerPixel = 8", true, true},
      {"deep source", &sixteen, 16, 256, "BitsPerPixel = 8", false, true},
      {"one bit, two colours", &two, 1, 2, "BitsPerPixel = 1", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageParams p;
    p.BitsPerSample = c.bits;
    // The deep case asks for 16 bits over 3 samples. The expected result is still an 8-bit,
    // 256-entry table.
    p.SamplesPerPixel = c.bits == 16 ? 3 : 1;
    Written r = WriteAndRead(dir.path(), c.name, *c.src, p);
    EXPECT_EQ(r.params.ColorMap.size(), c.palette);
    EXPECT_NE(r.giftext.find(c.screen), std::string::npos) << r.giftext;
    EXPECT_EQ(r.giftext.find("Transparency on: yes") != std::string::npos, c.transparent) << r.giftext;
    EXPECT_EQ(r.params.GifVersion, QByteArray("GIF89a"));
    EXPECT_EQ(r.image.HasAlpha(), c.transparent);
    if (c.transparent) {
      EXPECT_NE(r.giftext.find("Transparent Index: 255"), std::string::npos) << r.giftext;
      EXPECT_EQ(r.image.AlphaAt(0, 0), 0);
      EXPECT_EQ(r.image.AlphaAt(59, 39), 0);
      EXPECT_EQ(r.image.AlphaAt(30, 20), 255);
    }
    // Only opaque source pixels are compared, since transparent ones are written through the
    // transparent index.
    if (c.exact)
      for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 60; ++x)
          if (c.src->AlphaAt(x, y) == 255) {
            ASSERT_EQ(Rgb(r.image, x, y), Rgb(*c.src, x, y)) << x << "," << y;
          }
  }
}

TEST(GifWrite, BilevelInterlaceAndVersion) {
  QTemporaryDir dir;
  ImageBuffer bw;
  bw.Allocate(21, 17, PixelFormat::Bw1);
  bw.FillBuffer(0);
  // Every third diagonal pixel is set. On reading, set bits must come back white and clear bits
  // black.
  for (int y = 0; y < 17; y += 3) bw.SetBwPixel(y, y, true);
  ImageParams p;
  p.BitsPerSample = 1;
  p.SamplesPerPixel = 1;
  p.GifInterlaced = true;
  p.GifVersion = "GIF87a";
  Written r = WriteAndRead(dir.path(), "bw", bw, p);
  EXPECT_EQ(r.params.ColorMap.size(), 2u);
  EXPECT_EQ(r.params.GifVersion, QByteArray("GIF87a"));
  EXPECT_NE(r.giftext.find("Image is Interlaced"), std::string::npos) << r.giftext;
  for (int y = 0; y < 17; ++y)
    for (int x = 0; x < 21; ++x)
      ASSERT_EQ(Rgb(r.image, x, y), bw.BwPixel(x, y) ? 0xFFFFFFu : 0u) << x << "," << y;
}

TEST(GifWrite, CommentsAndClearInfo) {
  QTemporaryDir dir;
  const ImageBuffer photo = Photo(12, 8);
  ImageParams p;
  p.BitsPerSample = 8;
  p.SamplesPerPixel = 1;
  // 600 characters need three sub-blocks: 255 + 255 + 90.
  p.GifComments = {"made at the harbour", QString(600, 'c')};
  Written r = WriteAndRead(dir.path(), "comments", photo, p);
  EXPECT_EQ(r.params.GifComments, p.GifComments);

  // ClearInfo empties the comments. The writer still emits a comment extension, 21 FE, ended at
  // once by 00 and followed by the trailer.
  p.ClearInfo();
  Written cleared = WriteAndRead(dir.path(), "cleared", photo, p);
  EXPECT_TRUE(cleared.params.GifComments.isEmpty());
  // The comment extension is still written, holding no sub-block.
  EXPECT_TRUE(Contains(cleared.bytes, {0x21, 0xFE, 0x00, 0x3B})) ;
  EXPECT_EQ(cleared.bytes.back(), 0x3B);
}
