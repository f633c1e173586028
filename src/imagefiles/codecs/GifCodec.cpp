// GIF reader (first frame) and writer on giflib. giflib reports errors through return codes
// and keeps no process-wide state, so each call works on its own handle.
#include <gif_lib.h>

#include <QFile>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "imagefiles/ColorQuantizer.h"
#include "imagefiles/codecs/ByteReader.h"
#include "imagefiles/codecs/Codec.h"

namespace codecs {
namespace {

// The file's bytes, read in order. One zero byte can be spliced in at `terminatorAt`: the
// terminator of an image data chain that lacks it (see CloseDataChain).
struct MemoryStream {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;  // in the stream as read, the spliced byte included
  size_t terminatorAt = SIZE_MAX;

  size_t ReadSize() const { return terminatorAt == SIZE_MAX ? size : size + 1; }
  uint8_t At(size_t i) const {
    if (i < terminatorAt) return data[i];
    return i == terminatorAt ? 0 : data[i - 1];
  }
};

int ReadFromMemory(GifFileType* gif, GifByteType* out, int length) {
  auto* s = static_cast<MemoryStream*>(gif->UserData);
  if (length <= 0) return 0;
  const size_t n = std::min(size_t(length), s->ReadSize() - s->pos);
  if (s->pos + n <= s->terminatorAt) {
    std::memcpy(out, s->data + s->pos, n);
  } else {
    for (size_t i = 0; i < n; ++i) out[i] = s->At(s->pos + i);
  }
  s->pos += n;
  return int(n);
}

// Called at the start of the first frame's data sub-blocks. Where the chain breaks before
// its zero-length terminator (the file ends, or a block's length runs past the end, as
// when the trailer follows the last block directly), a terminator is spliced in. A file
// with every pixel present then reads completely; one whose pixel data is cut off still
// fails, as the decoder meets the empty block while it needs data.
void CloseDataChain(MemoryStream& s) {
  if (s.terminatorAt != SIZE_MAX || s.pos > s.size) return;
  size_t q = s.pos;
  while (q < s.size) {
    const size_t len = s.data[q];
    if (len == 0) return;  // complete
    if (len > s.size - q - 1) break;
    q += 1 + len;
  }
  s.terminatorAt = q;
}

// The colour table of a file that has none: index i is grey level i, as other decoders
// read such files.
const ColorMapObject* DefaultColorMap() {
  static GifColorType colors[256];
  static ColorMapObject map = [] {
    for (int i = 0; i < 256; ++i) colors[i] = GifColorType{GifByteType(i), GifByteType(i), GifByteType(i)};
    return ColorMapObject{256, 8, false, colors};
  }();
  return &map;
}

struct DecoderCloser {
  void operator()(GifFileType* g) const {
    int err = 0;
    DGifCloseFile(g, &err);
  }
};

QString GifError(const char* what, int code) {
  const char* text = GifErrorString(code);
  return QStringLiteral("GIF error: %1 (%2)").arg(QString::fromLatin1(what),
                                                  QString::fromLatin1(text ? text : "unknown"));
}

// Rows of an interlaced GIF in file order: every 8th from 0, every 8th from 4, every 4th from 2,
// every 2nd from 1.
std::vector<int> InterlacedOrder(int height) {
  std::vector<int> order;
  order.reserve(size_t(height));
  static const int start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass)
    for (int y = start[pass]; y < height; y += step[pass]) order.push_back(y);
  return order;
}

// Skips the rest of a data sub-block chain (extension or image data).
bool SkipCodeBlocks(GifFileType* gif) {
  GifByteType* block = nullptr;
  do {
    if (DGifGetCodeNext(gif, &block) == GIF_ERROR) return false;
  } while (block);
  return true;
}

}  // namespace

bool ReadGif(const CodecInput& in, ImageBuffer* image, ImageParams& params, QString& error) {
  if (!in.data || in.size < 13 || std::memcmp(in.data, "GIF", 3) != 0) {
    error = QStringLiteral("Not a GIF file");
    return false;
  }
  MemoryStream stream{in.data, in.size};
  int err = 0;
  std::unique_ptr<GifFileType, DecoderCloser> gif(DGifOpen(&stream, ReadFromMemory, &err));
  if (!gif) {
    error = GifError("cannot read the header", err);
    return false;
  }
  GifFileType* g = gif.get();
  const int screenW = g->SWidth, screenH = g->SHeight;

  // Graphic control of the first frame.
  bool transparent = false;
  int transIndex = -1, delay = 0, disposal = 0;
  QStringList comments;
  QByteArray pendingComment;  // sub-blocks of 255 bytes continue into the next one
  bool haveFrame = false;
  int laterFrames = 0;
  constexpr int kMaxLaterFrames = 4096;
  ImageBuffer out;
  int frameLeft = 0, frameTop = 0;
  Palette usedMap;
  int bitsPerPixel = 8;

  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(g, &type) == GIF_ERROR) {
      if (haveFrame) break;  // damage after the first frame does not spoil it
      error = GifError("bad record", g->Error);
      return false;
    }
    if (type == TERMINATE_RECORD_TYPE) break;
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(g, &code, &ext) == GIF_ERROR) {
        if (haveFrame) break;
        error = GifError("bad extension", g->Error);
        return false;
      }
      bool first = true;
      bool failed = false;
      while (ext) {
        const int len = ext[0];
        if (code == GRAPHICS_EXT_FUNC_CODE && first && !haveFrame && len >= 4) {
          transparent = (ext[1] & 1) != 0;
          disposal = (ext[1] >> 2) & 7;
          delay = Le16(ext + 2);
          transIndex = transparent ? ext[4] : -1;
        } else if (code == COMMENT_EXT_FUNC_CODE && len > 0) {
          pendingComment.append(reinterpret_cast<const char*>(ext + 1), len);
          if (len < 255) {
            comments.append(QString::fromLatin1(pendingComment));
            pendingComment.clear();
          }
        }
        first = false;
        if (DGifGetExtensionNext(g, &ext) == GIF_ERROR) {
          failed = true;
          break;
        }
      }
      if (!pendingComment.isEmpty()) {
        comments.append(QString::fromLatin1(pendingComment));
        pendingComment.clear();
      }
      if (failed) {
        if (haveFrame) break;
        error = GifError("bad extension", g->Error);
        return false;
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;

    if (DGifGetImageDesc(g) == GIF_ERROR) {
      if (haveFrame) break;
      error = GifError("bad image descriptor", g->Error);
      return false;
    }
    if (haveFrame) {
      // Later frames: skip their data, keep looking for comments. giflib keeps a record
      // per frame, so the scan stops after a bounded number of them.
      if (++laterFrames > kMaxLaterFrames) break;
      int codeSize = 0;
      GifByteType* block = nullptr;
      if (DGifGetCode(g, &codeSize, &block) == GIF_ERROR || (block && !SkipCodeBlocks(g))) break;
      continue;
    }
    const GifImageDesc& d = g->Image;
    if (!CheckDimensions(d.Width, d.Height, error)) return false;
    // The picture is the logical screen, grown to hold the frame where the frame overhangs.
    const int64_t canvasW = std::max<int64_t>(screenW, int64_t(d.Left) + d.Width);
    const int64_t canvasH = std::max<int64_t>(screenH, int64_t(d.Top) + d.Height);
    if (!CheckDimensions(canvasW, canvasH, error)) return false;
    const ColorMapObject* map = d.ColorMap ? d.ColorMap : g->SColorMap;
    if (!map || !map->Colors || map->ColorCount <= 0) map = DefaultColorMap();
    bitsPerPixel = std::clamp(map->BitsPerPixel, 1, 8);
    usedMap.clear();
    for (int i = 0; i < map->ColorCount && i < 256; ++i)
      usedMap.push_back(PaletteEntry{map->Colors[i].Red, map->Colors[i].Green, map->Colors[i].Blue});
    frameLeft = d.Left, frameTop = d.Top;
    params.Width = params.OriginalWidth = int(canvasW);
    params.Height = params.OriginalHeight = int(canvasH);
    haveFrame = true;
    CloseDataChain(stream);

    if (!image) {
      int codeSize = 0;
      GifByteType* block = nullptr;
      if (DGifGetCode(g, &codeSize, &block) == GIF_ERROR || (block && !SkipCodeBlocks(g))) break;
      continue;
    }

    // Colour table as B, G, R lookups; indexes beyond the table read as black.
    uint8_t lut[256][3] = {};
    for (size_t i = 0; i < usedMap.size(); ++i)
      lut[i][0] = usedMap[i].b, lut[i][1] = usedMap[i].g, lut[i][2] = usedMap[i].r;
    const int cw = int(canvasW), ch = int(canvasH);
    if (!out.Allocate(cw, ch, PixelFormat::Rgb24)) {
      error = QStringLiteral("Not enough memory for a %1 x %2 image").arg(cw).arg(ch);
      return false;
    }
    // Area outside the frame: transparent when the frame has a transparent colour,
    // otherwise the background colour.
    const int bgIndex = g->SColorMap && g->SBackGroundColor < g->SColorMap->ColorCount ? g->SBackGroundColor : 0;
    const GifColorType bg = g->SColorMap ? g->SColorMap->Colors[bgIndex] : GifColorType{0, 0, 0};
    out.FillBuffer(MakeColor(bg.Red, bg.Green, bg.Blue));
    const bool framed = d.Left != 0 || d.Top != 0 || d.Width != cw || d.Height != ch;
    ImageBuffer alpha;
    if (transparent) {
      if (!alpha.Allocate(cw, ch, PixelFormat::Gray8)) {
        error = QStringLiteral("Not enough memory for a %1 x %2 image").arg(cw).arg(ch);
        return false;
      }
      alpha.FillBuffer(framed ? 0 : 255);
    }
    std::vector<GifPixelType> line(static_cast<size_t>(d.Width));
    const std::vector<int> order =
        d.Interlace ? InterlacedOrder(d.Height) : std::vector<int>();
    for (int i = 0; i < d.Height; ++i) {
      if (DGifGetLine(g, line.data(), d.Width) == GIF_ERROR) {
        error = GifError("damaged image data", g->Error);
        return false;
      }
      const int y = d.Interlace ? order[size_t(i)] : i;
      uint8_t* row = out.Row(d.Top + y) + 3 * size_t(d.Left);
      uint8_t* arow = transparent ? alpha.Row(d.Top + y) + d.Left : nullptr;
      for (int x = 0; x < d.Width; ++x, row += 3) {
        const int idx = line[size_t(x)];
        row[0] = lut[idx][0], row[1] = lut[idx][1], row[2] = lut[idx][2];
        if (arow) arow[x] = idx == transIndex ? 0 : 255;
      }
    }
    if (transparent) {
      out.SetAlphaChannel(std::move(alpha));
      out.SyncAlphaFull();
    }
  }

  if (!haveFrame) {
    error = QStringLiteral("GIF error: no image in the file");
    return false;
  }
  params.BitsPerSample = bitsPerPixel;
  params.SamplesPerPixel = 1;
  params.ColorMap = usedMap;
  params.IsCmyk = false;
  params.DpiX = params.DpiY = ImageParams::DefaultDpi;
  params.GifComments = comments;
  params.GifVersion = QByteArray(reinterpret_cast<const char*>(in.data), 6);
  params.GifHasTransparency = transparent;
  params.GifTransparentColor = 0;
  if (transparent && transIndex >= 0 && transIndex < int(usedMap.size())) {
    const PaletteEntry& e = usedMap[size_t(transIndex)];
    params.GifTransparentColor = MakeColor(e.r, e.g, e.b);
  }
  params.GifBackgroundColor = 0;
  if (g->SColorMap && g->SBackGroundColor < g->SColorMap->ColorCount) {
    const GifColorType& c = g->SColorMap->Colors[g->SBackGroundColor];
    params.GifBackgroundColor = MakeColor(c.Red, c.Green, c.Blue);
  }
  params.GifDelay = delay;
  params.GifDisposal = disposal;
  params.GifLeft = frameLeft;
  params.GifTop = frameTop;
  if (image) image->Swap(out);
  return true;
}

// ---- writing ---------------------------------------------------------------------------

namespace {

int WriteToFile(GifFileType* gif, const GifByteType* data, int length) {
  FILE* fp = static_cast<FILE*>(gif->UserData);
  return int(std::fwrite(data, 1, size_t(length), fp));
}

struct EncoderState {
  GifFileType* gif = nullptr;
  FILE* fp = nullptr;
  ColorMapObject* map = nullptr;
  ~EncoderState() {
    int err = 0;
    if (gif) EGifCloseFile(gif, &err);
    if (map) GifFreeMapObject(map);
    if (fp) std::fclose(fp);
  }
};

}  // namespace

bool WriteGif(const QString& path, const ImageBuffer& image, ImageParams& params, QString& error) {
  if (image.IsEmpty()) {
    error = QStringLiteral("No image to write");
    return false;
  }
  if (image.Width() > 65535 || image.Height() > 65535) {
    error = QStringLiteral("Image too large for GIF: %1 x %2").arg(image.Width()).arg(image.Height());
    return false;
  }
  const int w = image.Width(), h = image.Height();
  const bool alpha = image.HasTransparency();
  // Deeper sources are written with 8 bits per pixel.
  int bits = params.BitsPerSample;
  if (bits < 1 || bits > 8) bits = 8;
  // One bit per pixel: a grey picture is reduced to black and white; a picture with colours
  // gets a two-entry palette of its own colours from the quantizer instead of losing them.
  // With transparency a third entry is needed.
  const bool bilevel = bits == 1 && !alpha && image.IsGrayOnly();
  if (bits == 1 && alpha) bits = 2;
  const int tableSize = 1 << bits;

  // The picture as 24-bit colour, or reduced to black and white.
  ImageBuffer work;
  const ImageBuffer* src = &image;
  if (bilevel) {
    if (image.Format() != PixelFormat::Bw1) {
      if (!work.Allocate(w, h, PixelFormat::Bw1)) {
        error = QStringLiteral("Not enough memory");
        return false;
      }
      for (int y = 0; y < h; ++y) {
        const uint8_t* s = image.Row(y);
        uint8_t* d = work.Row(y);
        std::memset(d, 0, size_t(work.RowBytes()));
        for (int x = 0; x < w; ++x, s += 3)
          if (s[2] * 77 + s[1] * 151 + s[0] * 28 >= 128 * 256) d[x >> 3] |= uint8_t(0x80 >> (x & 7));
      }
      src = &work;
    }
  } else if (image.Format() != PixelFormat::Rgb24) {
    work = image;
    work.ConvertToRgb24();
    if (work.Format() != PixelFormat::Rgb24) {
      error = QStringLiteral("Not enough memory");
      return false;
    }
    src = &work;
  }

  // Palette: black and white, or the quantizer's colours; the last entry is reserved
  // for transparency when the picture has any.
  std::unique_ptr<ColorQuantizer> quant;
  std::vector<GifColorType> colors(size_t(tableSize), GifColorType{0, 0, 0});
  const int transIndex = alpha ? tableSize - 1 : -1;
  if (bilevel) {
    colors[1] = GifColorType{255, 255, 255};
  } else {
    const Palette* srcPal = params.ColorMap.empty() ? nullptr : &params.ColorMap;
    quant = std::make_unique<ColorQuantizer>(*src, alpha ? tableSize - 1 : tableSize, srcPal);
    const Palette& pal = quant->palette();
    for (size_t i = 0; i < pal.size() && i < colors.size(); ++i)
      colors[i] = GifColorType{pal[i].r, pal[i].g, pal[i].b};
  }
  auto indexOf = [&](Color c) -> int {
    if (!quant) return (ColorRed(c) * 77 + ColorGreen(c) * 151 + ColorBlue(c) * 28) >= 128 * 256;
    return quant->index(ColorRed(c), ColorGreen(c), ColorBlue(c));
  };
  const int bgIndex = indexOf(params.GifBackgroundColor);
  const int gceIndex = alpha ? transIndex : indexOf(params.GifTransparentColor);

  EncoderState st;
  st.fp = std::fopen(QFile::encodeName(path).constData(), "wb");
  if (!st.fp) {
    error = QStringLiteral("Cannot create file \"%1\". %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
    return false;
  }
  int err = 0;
  st.gif = EGifOpen(st.fp, WriteToFile, &err);
  if (!st.gif) {
    error = GifError("cannot start the encoder", err);
    return false;
  }
  st.map = GifMakeMapObject(tableSize, colors.data());
  if (!st.map) {
    error = QStringLiteral("Not enough memory");
    return false;
  }
  EGifSetGifVersion(st.gif, params.GifVersion != QByteArrayLiteral("GIF87a"));
  GifFileType* g = st.gif;
  auto fail = [&](const char* what) {
    error = GifError(what, g->Error);
    return false;
  };
  if (EGifPutScreenDesc(g, w, h, bits, bgIndex, st.map) == GIF_ERROR) return fail("screen descriptor");
  const GifByteType gce[4] = {GifByteType(((params.GifDisposal & 7) << 2) | (alpha ? 1 : 0)),
                              GifByteType(params.GifDelay & 0xFF), GifByteType((params.GifDelay >> 8) & 0xFF),
                              GifByteType(std::max(0, gceIndex))};
  if (EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, 4, gce) == GIF_ERROR) return fail("graphic control");
  // The image sits at the origin: the logical screen is exactly the image.
  const bool interlace = params.GifInterlaced;
  if (EGifPutImageDesc(g, 0, 0, w, h, interlace, nullptr) == GIF_ERROR) return fail("image descriptor");

  std::vector<GifPixelType> line(static_cast<size_t>(w));
  const std::vector<int> order = interlace ? InterlacedOrder(h) : std::vector<int>();
  const ImageBuffer* alphaBuf = alpha ? image.AlphaIfAny() : nullptr;
  uint32_t lastKey = 0xFFFFFFFFu;
  int lastIndex = 0;
  for (int i = 0; i < h; ++i) {
    const int y = interlace ? order[size_t(i)] : i;
    const uint8_t* s = src->Row(y);
    if (bilevel) {
      for (int x = 0; x < w; ++x) line[size_t(x)] = GifPixelType((s[x >> 3] >> (7 - (x & 7))) & 1);
    } else {
      for (int x = 0; x < w; ++x, s += 3) {
        const uint32_t key = uint32_t(s[0]) | (uint32_t(s[1]) << 8) | (uint32_t(s[2]) << 16);
        if (key != lastKey) lastKey = key, lastIndex = quant->index(s[2], s[1], s[0]);
        line[size_t(x)] = GifPixelType(lastIndex);
      }
    }
    if (alphaBuf) {
      const uint8_t* a = alphaBuf->Row(y);
      for (int x = 0; x < w; ++x)
        if (a[x] < 255) line[size_t(x)] = GifPixelType(transIndex);
    }
    if (EGifPutLine(g, line.data(), w) == GIF_ERROR) return fail("image data");
  }

  // Comment extension: one sub-block per line (long lines continue in further blocks).
  if (EGifPutExtensionLeader(g, COMMENT_EXT_FUNC_CODE) == GIF_ERROR) return fail("comment");
  for (const QString& c : params.GifComments) {
    const QByteArray bytes = c.toLatin1();
    for (qsizetype off = 0; off < bytes.size(); off += 255) {
      const int len = int(std::min<qsizetype>(255, bytes.size() - off));
      if (EGifPutExtensionBlock(g, len, bytes.constData() + off) == GIF_ERROR) return fail("comment");
    }
  }
  if (EGifPutExtensionTrailer(g) == GIF_ERROR) return fail("comment");

  err = 0;
  const int rc = EGifCloseFile(st.gif, &err);  // writes the trailer and frees the handle
  st.gif = nullptr;
  if (rc == GIF_ERROR) {
    error = GifError("closing", err);
    return false;
  }
  const bool flushed = std::fflush(st.fp) == 0 && !std::ferror(st.fp);
  const bool closed = std::fclose(st.fp) == 0;
  st.fp = nullptr;
  if (!flushed || !closed) {
    error = QStringLiteral("Cannot write file \"%1\"").arg(path);
    return false;
  }
  return true;
}

}  // namespace codecs
