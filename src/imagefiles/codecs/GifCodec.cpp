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

// What the record scan has found so far.
struct GifScan {
  // Graphic control of the first frame.
  bool transparent = false;
  int transIndex = -1, delay = 0, disposal = 0;
  QStringList comments;
  QByteArray pendingComment;  // sub-blocks of 255 bytes continue into the next one
  bool haveFrame = false;
  int laterFrames = 0;
  ImageBuffer out;
  int frameLeft = 0, frameTop = 0;
  Palette usedMap;
  int bitsPerPixel = 8;
};

// How the record loop goes on after one record.
enum class GifStep { Next, Stop, Fail };

// A record that cannot be read: damage after the first frame does not spoil it.
GifStep Damaged(const GifScan& scan, const char* what, int code, QString& error) {
  if (scan.haveFrame) return GifStep::Stop;
  error = GifError(what, code);
  return GifStep::Fail;
}

// An extension: the first frame's graphic control, and comments anywhere.
GifStep ReadExtension(GifFileType* g, GifScan& scan, QString& error) {
  int code = 0;
  GifByteType* ext = nullptr;
  if (DGifGetExtension(g, &code, &ext) == GIF_ERROR) return Damaged(scan, "bad extension", g->Error, error);
  bool first = true;
  bool failed = false;
  while (ext) {
    const int len = ext[0];
    if (code == GRAPHICS_EXT_FUNC_CODE && first && !scan.haveFrame && len >= 4) {
      scan.transparent = (ext[1] & 1) != 0;
      scan.disposal = (ext[1] >> 2) & 7;
      scan.delay = Le16(ext + 2);
      scan.transIndex = scan.transparent ? ext[4] : -1;
    } else if (code == COMMENT_EXT_FUNC_CODE && len > 0) {
      scan.pendingComment.append(reinterpret_cast<const char*>(ext + 1), len);
      if (len < 255) {
        scan.comments.append(QString::fromLatin1(scan.pendingComment));
        scan.pendingComment.clear();
      }
    }
    first = false;
    if (DGifGetExtensionNext(g, &ext) == GIF_ERROR) {
      failed = true;
      break;
    }
  }
  if (!scan.pendingComment.isEmpty()) {
    scan.comments.append(QString::fromLatin1(scan.pendingComment));
    scan.pendingComment.clear();
  }
  if (failed) return Damaged(scan, "bad extension", g->Error, error);
  return GifStep::Next;
}

// Skips the data of the current frame.
GifStep SkipFrame(GifFileType* g) {
  int codeSize = 0;
  GifByteType* block = nullptr;
  if (DGifGetCode(g, &codeSize, &block) == GIF_ERROR || (block && !SkipCodeBlocks(g))) return GifStep::Stop;
  return GifStep::Next;
}

// Decodes the first frame's pixels onto a canvas of cw x ch filled with the background.
bool DecodeFrame(GifFileType* g, int cw, int ch, GifScan& scan, QString& error) {
  const GifImageDesc& d = g->Image;
  // Colour table as B, G, R lookups; indexes beyond the table read as black.
  uint8_t lut[256][3] = {};
  for (size_t i = 0; i < scan.usedMap.size(); ++i)
    lut[i][0] = scan.usedMap[i].b, lut[i][1] = scan.usedMap[i].g, lut[i][2] = scan.usedMap[i].r;
  ImageBuffer& out = scan.out;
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
  if (scan.transparent) {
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
    uint8_t* arow = scan.transparent ? alpha.Row(d.Top + y) + d.Left : nullptr;
    for (int x = 0; x < d.Width; ++x, row += 3) {
      const int idx = line[size_t(x)];
      row[0] = lut[idx][0], row[1] = lut[idx][1], row[2] = lut[idx][2];
      if (arow) arow[x] = idx == scan.transIndex ? 0 : 255;
    }
  }
  if (scan.transparent) {
    out.SetAlphaChannel(std::move(alpha));
    out.SyncAlphaFull();
  }
  return true;
}

// An image descriptor: the first frame is measured (and decoded when `decode`); later
// frames are skipped.
GifStep ReadFrame(GifFileType* g, MemoryStream& stream, bool decode, GifScan& scan,
                  ImageParams& params, QString& error) {
  // giflib keeps a record per frame, so the scan stops after a bounded number of them.
  constexpr int kMaxLaterFrames = 4096;
  if (DGifGetImageDesc(g) == GIF_ERROR) return Damaged(scan, "bad image descriptor", g->Error, error);
  if (scan.haveFrame) {
    // Later frames: skip their data, keep looking for comments.
    if (++scan.laterFrames > kMaxLaterFrames) return GifStep::Stop;
    return SkipFrame(g);
  }
  const GifImageDesc& d = g->Image;
  if (!CheckDimensions(d.Width, d.Height, error)) return GifStep::Fail;
  // The picture is the logical screen, grown to hold the frame where the frame overhangs.
  const int64_t canvasW = std::max<int64_t>(g->SWidth, int64_t(d.Left) + d.Width);
  const int64_t canvasH = std::max<int64_t>(g->SHeight, int64_t(d.Top) + d.Height);
  if (!CheckDimensions(canvasW, canvasH, error)) return GifStep::Fail;
  const ColorMapObject* map = d.ColorMap ? d.ColorMap : g->SColorMap;
  if (!map || !map->Colors || map->ColorCount <= 0) map = DefaultColorMap();
  scan.bitsPerPixel = std::clamp(map->BitsPerPixel, 1, 8);
  scan.usedMap.clear();
  for (int i = 0; i < map->ColorCount && i < 256; ++i)
    scan.usedMap.push_back(PaletteEntry{map->Colors[i].Red, map->Colors[i].Green, map->Colors[i].Blue});
  scan.frameLeft = d.Left, scan.frameTop = d.Top;
  params.Width = params.OriginalWidth = int(canvasW);
  params.Height = params.OriginalHeight = int(canvasH);
  scan.haveFrame = true;
  CloseDataChain(stream);
  if (!decode) return SkipFrame(g);
  return DecodeFrame(g, int(canvasW), int(canvasH), scan, error) ? GifStep::Next : GifStep::Fail;
}

void SetGifParams(const CodecInput& in, const GifFileType* g, const GifScan& scan, ImageParams& params) {
  params.BitsPerSample = scan.bitsPerPixel;
  params.SamplesPerPixel = 1;
  params.ColorMap = scan.usedMap;
  params.IsCmyk = false;
  params.DpiX = params.DpiY = ImageParams::DefaultDpi;
  params.GifComments = scan.comments;
  params.GifVersion = QByteArray(reinterpret_cast<const char*>(in.data), 6);
  params.GifHasTransparency = scan.transparent;
  params.GifTransparentColor = 0;
  if (scan.transparent && scan.transIndex >= 0 && scan.transIndex < int(scan.usedMap.size())) {
    const PaletteEntry& e = scan.usedMap[size_t(scan.transIndex)];
    params.GifTransparentColor = MakeColor(e.r, e.g, e.b);
  }
  params.GifBackgroundColor = 0;
  if (g->SColorMap && g->SBackGroundColor < g->SColorMap->ColorCount) {
    const GifColorType& c = g->SColorMap->Colors[g->SBackGroundColor];
    params.GifBackgroundColor = MakeColor(c.Red, c.Green, c.Blue);
  }
  params.GifDelay = scan.delay;
  params.GifDisposal = scan.disposal;
  params.GifLeft = scan.frameLeft;
  params.GifTop = scan.frameTop;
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
  GifScan scan;
  for (GifStep step = GifStep::Next; step == GifStep::Next;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(g, &type) == GIF_ERROR)
      step = Damaged(scan, "bad record", g->Error, error);
    else if (type == TERMINATE_RECORD_TYPE)
      step = GifStep::Stop;
    else if (type == EXTENSION_RECORD_TYPE)
      step = ReadExtension(g, scan, error);
    else if (type == IMAGE_DESC_RECORD_TYPE)
      step = ReadFrame(g, stream, image != nullptr, scan, params, error);
    if (step == GifStep::Fail) return false;
  }
  if (!scan.haveFrame) {
    error = QStringLiteral("GIF error: no image in the file");
    return false;
  }
  SetGifParams(in, g, scan, params);
  if (image) image->Swap(scan.out);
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

// The picture as the encoder takes it: reduced to black and white for a bilevel file
// (into `work` unless it already is), else 24-bit colour. Null when memory runs out.
const ImageBuffer* GifSource(const ImageBuffer& image, bool bilevel, ImageBuffer& work) {
  const int w = image.Width(), h = image.Height();
  if (bilevel) {
    if (image.Format() == PixelFormat::Bw1) return &image;
    if (!work.Allocate(w, h, PixelFormat::Bw1)) return nullptr;
    for (int y = 0; y < h; ++y) {
      const uint8_t* s = image.Row(y);
      uint8_t* d = work.Row(y);
      std::memset(d, 0, size_t(work.RowBytes()));
      for (int x = 0; x < w; ++x, s += 3)
        if (s[2] * 77 + s[1] * 151 + s[0] * 28 >= 128 * 256) d[x >> 3] |= uint8_t(0x80 >> (x & 7));
    }
    return &work;
  }
  if (image.Format() == PixelFormat::Rgb24) return &image;
  work = image;
  work.ConvertToRgb24();
  return work.Format() == PixelFormat::Rgb24 ? &work : nullptr;
}

// The colour table: black and white, or the quantizer's colours; the last entry is
// reserved for transparency when the picture has any.
struct GifPalette {
  std::unique_ptr<ColorQuantizer> quant;
  std::vector<GifColorType> colors;
  int transIndex = -1;

  GifPalette(const ImageBuffer& src, const ImageParams& params, bool bilevel, bool alpha, int tableSize)
      : colors(size_t(tableSize), GifColorType{0, 0, 0}), transIndex(alpha ? tableSize - 1 : -1) {
    if (bilevel) {
      colors[1] = GifColorType{255, 255, 255};
      return;
    }
    const Palette* srcPal = params.ColorMap.empty() ? nullptr : &params.ColorMap;
    quant = std::make_unique<ColorQuantizer>(src, alpha ? tableSize - 1 : tableSize, srcPal);
    const Palette& pal = quant->palette();
    for (size_t i = 0; i < pal.size() && i < colors.size(); ++i)
      colors[i] = GifColorType{pal[i].r, pal[i].g, pal[i].b};
  }
  int IndexOf(Color c) const {
    if (!quant) return (ColorRed(c) * 77 + ColorGreen(c) * 151 + ColorBlue(c) * 28) >= 128 * 256;
    return quant->index(ColorRed(c), ColorGreen(c), ColorBlue(c));
  }
};

// Opens the file and the encoder and makes the colour map object.
bool StartGifFile(const QString& path, const GifPalette& pal, EncoderState& st, QString& error) {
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
  st.map = GifMakeMapObject(int(pal.colors.size()), pal.colors.data());
  if (!st.map) {
    error = QStringLiteral("Not enough memory");
    return false;
  }
  return true;
}

// Writes the image rows (in interlaced order when asked), transparent pixels as the
// reserved entry. False when the encoder fails.
bool PutGifRows(GifFileType* g, const ImageBuffer& image, const ImageBuffer& src, bool bilevel,
                bool interlace, const GifPalette& pal) {
  const int w = image.Width(), h = image.Height();
  std::vector<GifPixelType> line(static_cast<size_t>(w));
  const std::vector<int> order = interlace ? InterlacedOrder(h) : std::vector<int>();
  const ImageBuffer* alphaBuf = pal.transIndex >= 0 ? image.AlphaIfAny() : nullptr;
  uint32_t lastKey = 0xFFFFFFFFu;
  int lastIndex = 0;
  for (int i = 0; i < h; ++i) {
    const int y = interlace ? order[size_t(i)] : i;
    const uint8_t* s = src.Row(y);
    if (bilevel) {
      for (int x = 0; x < w; ++x) line[size_t(x)] = GifPixelType((s[x >> 3] >> (7 - (x & 7))) & 1);
    } else {
      for (int x = 0; x < w; ++x, s += 3) {
        const uint32_t key = uint32_t(s[0]) | (uint32_t(s[1]) << 8) | (uint32_t(s[2]) << 16);
        if (key != lastKey) lastKey = key, lastIndex = pal.quant->index(s[2], s[1], s[0]);
        line[size_t(x)] = GifPixelType(lastIndex);
      }
    }
    if (alphaBuf) {
      const uint8_t* a = alphaBuf->Row(y);
      for (int x = 0; x < w; ++x)
        if (a[x] < 255) line[size_t(x)] = GifPixelType(pal.transIndex);
    }
    if (EGifPutLine(g, line.data(), w) == GIF_ERROR) return false;
  }
  return true;
}

// Comment extension: one sub-block per line (long lines continue in further blocks).
bool PutGifComments(GifFileType* g, const QStringList& comments) {
  if (EGifPutExtensionLeader(g, COMMENT_EXT_FUNC_CODE) == GIF_ERROR) return false;
  for (const QString& c : comments) {
    const QByteArray bytes = c.toLatin1();
    for (qsizetype off = 0; off < bytes.size(); off += 255) {
      const int len = int(std::min<qsizetype>(255, bytes.size() - off));
      if (EGifPutExtensionBlock(g, len, bytes.constData() + off) == GIF_ERROR) return false;
    }
  }
  return EGifPutExtensionTrailer(g) != GIF_ERROR;
}

// Writes the trailer and closes the encoder and the file.
bool FinishGifFile(const QString& path, EncoderState& st, QString& error) {
  int err = 0;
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

  ImageBuffer work;
  const ImageBuffer* src = GifSource(image, bilevel, work);
  if (!src) {
    error = QStringLiteral("Not enough memory");
    return false;
  }
  const GifPalette pal(*src, params, bilevel, alpha, tableSize);
  const int bgIndex = pal.IndexOf(params.GifBackgroundColor);
  const int gceIndex = alpha ? pal.transIndex : pal.IndexOf(params.GifTransparentColor);

  EncoderState st;
  if (!StartGifFile(path, pal, st, error)) return false;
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
  if (!PutGifRows(g, image, *src, bilevel, interlace, pal)) return fail("image data");
  if (!PutGifComments(g, params.GifComments)) return fail("comment");
  return FinishGifFile(path, st, error);
}

}  // namespace codecs
