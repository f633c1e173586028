// The built-in codecs reached through the file reader-writer: chosen by extension,
// written to disk and read back.
#include <gtest/gtest.h>


#include "imagefiles/ImageFileIO.h"
#include "codec_test_util.h"

using namespace testutil;

namespace {

// Bw1 images get a pattern of every third diagonal; other formats get colours from a multiplier
// masked to 24 bits, so neighbouring pixels differ.
ImageBuffer Picture(PixelFormat format) {
  ImageBuffer img;
  img.Allocate(12, 5, format);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 12; ++x) {
      if (format == PixelFormat::Bw1)
        img.SetBwPixel(x, y, (x + y) % 3 == 0);
      else
        SetRgb(img, x, y, (uint32_t(x * 5 + y) * 0x5B3D17u) & 0xFFFFFF);
    }
  return img;
}

TEST(OwnCodecsFileIO, SaveAndLoadByExtension) {
  const struct {
    const char* name;
    ImageFileFormat format;
    int bitsPerSample, samplesPerPixel;
    PixelFormat pixels;
    // Formats marked true must carry the 150 dpi through the file; the others are expected to load
    // at 300 dpi.
    bool keepsDpi;
  } cases[] = {
      {"out.bmp", ImageFileFormat::BMP, 8, 3, PixelFormat::Rgb24, true},
      {"out.pcx", ImageFileFormat::PCX, 8, 3, PixelFormat::Rgb24, true},
      {"out.dcx", ImageFileFormat::DCX, 1, 1, PixelFormat::Bw1, true},
      {"out.tga", ImageFileFormat::Targa, 8, 3, PixelFormat::Rgb24, false},
      {"out.pxm", ImageFileFormat::PNM, 8, 3, PixelFormat::Rgb24, false},
      {"out.wbmp", ImageFileFormat::WBMP, 1, 1, PixelFormat::Bw1, false},
      {"out.ico", ImageFileFormat::ICO, 8, 3, PixelFormat::Rgb24, false},
  };
  TempFiles tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImageBuffer src = Picture(c.pixels);
    ImageParams written;
    written.BitsPerSample = c.bitsPerSample;
    written.SamplesPerPixel = c.samplesPerPixel;
    written.DpiX = written.DpiY = 150;
    const QString path = tmp.Path(QString::fromLatin1(c.name));
    // The extension picks the codec, and BitsPerSample and SamplesPerPixel pick the layout the
    // writer uses.
    const FileResult saved = SaveImage(path, src, written);
    ASSERT_TRUE(saved) << saved.error.toStdString();

    ImageBuffer back;
    ImageParams info, loaded;
    EXPECT_TRUE(ReadImageInfo(path, info));
    EXPECT_EQ(info.FileType, c.format);
    EXPECT_EQ(info.Width, 12);
    const FileResult r = LoadImage(path, back, loaded);
    ASSERT_TRUE(r) << r.error.toStdString();
    EXPECT_EQ(back.Format(), c.pixels);
    EXPECT_EQ(loaded.DpiX, c.keepsDpi ? 150 : 300);
    // Pixels are compared exactly, so every listed format must round-trip without loss.
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 12; ++x) ASSERT_EQ(Rgb(back, x, y), Rgb(src, x, y)) << x << "," << y;
  }
}

// Icons and cursors share one layout; the extension decides which reader entry is
// used, and that reader takes either kind.
TEST(OwnCodecsFileIO, CursorNamedIcoAndIconNamedCur) {
  ImageBuffer src = Picture(PixelFormat::Rgb24);
  // A fully transparent pixel at (3,2) checks that alpha survives.
  src.SetAlpha(3, 2, 0);
  TempFiles tmp;
  ImageParams p;
  const Bytes icon = tmp.Write(codecs::WriteIco, src, p, QStringLiteral("icon.bin"));
  Bytes cursor = icon;
  // Byte 2 is the type field of the icon directory: 1 for an icon, 2 for a cursor.
  cursor[2] = 2;
  const struct {
    const char* name;
    const Bytes* bytes;
    ImageFileFormat format;
  } cases[] = {{"cursor-content.ico", &cursor, ImageFileFormat::ICO},
               {"icon-content.cur", &icon, ImageFileFormat::CUR}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QString path = tmp.Path(QString::fromLatin1(c.name));
    ASSERT_TRUE(WriteFile(path, *c.bytes));
    ImageBuffer back;
    ImageParams info, loaded;
    EXPECT_TRUE(ReadImageInfo(path, info));
    // The reported type follows the file's extension, not the type byte inside it.
    EXPECT_EQ(info.FileType, c.format);
    const FileResult r = LoadImage(path, back, loaded);
    ASSERT_TRUE(r) << r.error.toStdString();
    EXPECT_EQ(back.Width(), 12);
    ASSERT_TRUE(back.HasAlpha());
    EXPECT_EQ(back.AlphaAt(3, 2), 0);
    // The pixel beside the transparent one must keep its colour.
    EXPECT_EQ(Rgb(back, 4, 2), Rgb(src, 4, 2));
  }
}

}  // namespace
