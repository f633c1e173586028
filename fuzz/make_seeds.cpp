// Writes a small seed corpus for the codec fuzzers: every layout each writer produces
// and a few variants the writers never make (run-length Targa, plain PNM, cursors).
// Usage: fuzz_make_seeds <output folder>; files land in <folder>/<codec>/.
#include <QDir>
#include <QFile>
#include <cstdio>

#include "imagefiles/codecs/Codec.h"

namespace {

// The output folder from the command line; main sets it before the first Path call, and every seed
// path is built under it.
QString root;

// Creates root/codec on every call, so no writer or raw write has to prepare its folder. A failed
// mkpath is not reported here and shows up only as a write that cannot open its file.
QString Path(const char* codec, const QString& name) {
  QDir().mkpath(root + "/" + codec);
  return root + "/" + codec + "/" + name;
}

// A file that cannot be opened is skipped without a message and is not counted as a failure,
// unlike the writer calls in main.
void WriteRaw(const char* codec, const char* name, const QByteArray& bytes) {
  QFile f(Path(codec, QString::fromLatin1(name)));
  if (f.open(QIODevice::WriteOnly)) f.write(bytes);
}

// Builds the same 9 x 7 picture for every layout. A bilevel one sets the pixels where (x + y) % 3
// == 0, e.g. (0,0), (2,1) and (1,2); an RGB one fills each pixel from its coordinates.
ImageBuffer Picture(bool bilevel, bool alpha) {
  ImageBuffer img;
  img.Allocate(9, 7, bilevel ? PixelFormat::Bw1 : PixelFormat::Rgb24);
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 9; ++x) {
      if (bilevel) {
        img.SetBwPixel(x, y, (x + y) % 3 == 0);
      } else {
        uint8_t* p = img.Row(y) + x * 3;
        // The factors keep every value in a byte: x up to 8 gives at most 224, and y up to 6 at
        // most 216.
        p[0] = uint8_t(x * 28);
        p[1] = uint8_t(y * 36);
        p[2] = uint8_t((x * y * 13) & 0xC3);
      }
    }
  // Only two pixels are given alpha explicitly, 0 at (0,0) and 100 at (4,3).
  if (alpha) {
    img.SetAlpha(0, 0, 0);
    img.SetAlpha(4, 3, 100);
  }
  return img;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
    return 2;
  }
  root = QString::fromLocal8Bit(argv[1]);
  // codec names the subfolder, ext the file extension of the seed.
  struct Writer {
    const char* codec;
    const char* ext;
    WriteFn write;
  } writers[] = {{"bmp", "bmp", codecs::WriteBmp},   {"pcx", "pcx", codecs::WritePcx},
                 {"dcx", "dcx", codecs::WriteDcx},   {"ico", "ico", codecs::WriteIco},
                 {"targa", "tga", codecs::WriteTarga}, {"pnm", "pxm", codecs::WritePnm},
                 {"wbmp", "wbmp", codecs::WriteWbmp}};
  // Each row becomes the ImageParams of one seed. A compression other than 0 or a header size
  // other than 40 is meant for the BMP writer only.
  struct Layout {
    const char* name;
    int bits, samples;
    bool bilevel, alpha;
    int bmpCompression, bmpHeader;
  } layouts[] = {{"bw", 1, 1, true, false, 0, 40},        {"c16", 4, 1, false, false, 0, 40},
                 {"c256", 8, 1, false, false, 0, 40},     {"rgb", 8, 3, false, false, 0, 40},
                 {"rgba", 8, 4, false, true, 0, 40},      {"rle8", 8, 1, false, false, 1, 40},
                 {"rle4", 4, 1, false, false, 1, 40},     {"core", 8, 3, false, false, 0, 12},
                 {"v5alpha", 8, 4, false, true, 0, 124},  {"deep", 16, 3, false, false, 0, 40}};
  int failures = 0;
  for (const Writer& w : writers)
    for (const Layout& l : layouts) {
      // rle8, rle4, core and v5alpha reach only the BMP writer, so BMP gets 10 seeds and each of
      // the six other writers 6, 46 calls in all.
      if (w.write != codecs::WriteBmp && (l.bmpCompression || l.bmpHeader != 40)) continue;
      // The picture depends only on bilevel and alpha; bits and samples reach the writer through
      // the params.
      ImageBuffer img = Picture(l.bilevel, l.alpha);
      ImageParams p;
      p.BitsPerSample = l.bits;
      p.SamplesPerPixel = l.samples;
      p.BmpCompression = l.bmpCompression;
      p.BmpHeaderSize = l.bmpHeader;
      p.BmpStoreAlpha = l.alpha;
      p.PnmComments = {"seed"};
      p.TargaAuthor = "seed";
      QString error;
      // The file name joins the layout and the writer's extension, e.g. rgb.tga in the targa
      // folder.
      if (!w.write(Path(w.codec, QStringLiteral("%1.%2").arg(l.name, w.ext)), img, p, error)) {
        std::fprintf(stderr, "%s %s: %s\n", w.codec, l.name, qPrintable(error));
        // A failing writer does not stop the loop; the count only decides the exit status.
        ++failures;
      }
    }

  // Variants no writer produces.
  WriteRaw("pnm", "plain-p1.pbm", "P1\n# plain\n4 2\n1010\n0 1 0 1\n");
  // All header fields sit on one line, which the plain format allows.
  WriteRaw("pnm", "plain-p2.pgm", "P2 3 1 15\n0 7 15\n");
  // A maximum of 65535, the largest sample value the format allows.
  WriteRaw("pnm", "plain-p3.ppm", "P3 2 1 65535\n65535 0 0 0 0 65535\n");
  WriteRaw("targa", "rle32.tga",
           QByteArray::fromHex("00000a000000000000000000030002002028") +
               QByteArray::fromHex("830000ffff01ff000080" "00ff0000"));
  WriteRaw("targa", "rle-mapped.tga",
           QByteArray::fromHex("00010902000300180000000004000100" "0820") +
               QByteArray::fromHex("0000ff00ff00ff0000") + QByteArray::fromHex("81020003"));
  WriteRaw("targa", "rle-grey.tga",
           QByteArray::fromHex("00000b000000000000000000030001000800") + QByteArray::fromHex("000981c8"));
  WriteRaw("wbmp", "ext-header.wbmp", QByteArray::fromHex("00808501814801") + QByteArray(25, '\xff'));
  // Relies on rgba.ico from the writer loop above, so it must come after that loop. If that write
  // failed, no cursor seed is made.
  QFile ico(root + "/ico/rgba.ico");
  if (ico.open(QIODevice::ReadOnly)) {
    QByteArray cur = ico.readAll();
    // The size test keeps the index inside the file when it is shorter than three bytes.
    if (cur.size() > 2) cur[2] = 2;  // the same entry as a cursor
    WriteRaw("ico", "rgba.cur", cur);
  }
  WriteRaw("bmp", "bitfields565.bmp",
           QByteArray::fromHex("424d4a00000000000000420000002800000003000000010000000100100003000000"
                               "08000000000000000000000000000000000000000000f800e00700001f000000") +
               QByteArray::fromHex("00f8e0071000" "0000"));
  // Only writer failures count; the raw variants never change the status.
  return failures ? 1 : 0;
}
