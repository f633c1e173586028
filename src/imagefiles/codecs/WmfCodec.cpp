// Windows Metafile reader: libwmf plays the metafile into SVG, which is rasterised at the
// metafile's frame size (see SvgRaster). libwmf's own raster output neither fills
// ellipses nor antialiases, so it is not used.
//
// libwmf defines U8/U16/U32 and friends as macros, so its headers come first and the
// macros are removed before anything else is included.
#include <libwmf/api.h>
#include <libwmf/ipa.h>
#include <libwmf/macro.h>
#include <libwmf/svg.h>
#undef U8
#undef U16
#undef U32
#undef S8
#undef S16
#undef S32

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "imagefiles/codecs/ByteReader.h"
#include "imagefiles/codecs/Codec.h"
#include "imagefiles/codecs/SvgRaster.h"

namespace codecs {
namespace {

constexpr uint32_t kPlaceableKey = 0x9AC6CDD7u;
constexpr size_t kPlaceableSize = 22;
constexpr size_t kHeaderSize = 18;

struct WmfHeaderInfo {
  bool placeable = false;
  int left = 0, top = 0, right = 0, bottom = 0;
  int unitsPerInch = 0;
  size_t headerOffset = 0;  // start of the standard metafile header
};

// Checks a device-independent bitmap embedded in a record: a known header, a sane size
// and, for uncompressed data, all rows present. libwmf decodes such bitmaps trusting
// the header, and a huge declared size keeps it busy for minutes.
bool DibFits(const uint8_t* p, size_t n) {
  if (n < 12) return false;
  const uint32_t headerSize = Le32(p);
  int64_t width, height;
  unsigned bits, compression = 0, colours = 0;
  size_t paletteEntry = 4;
  if (headerSize == 12) {
    width = Le16(p + 4);
    height = Le16(p + 6);
    bits = Le16(p + 10);
    paletteEntry = 3;
  } else if (headerSize >= 40 && headerSize <= n) {
    width = int32_t(Le32(p + 4));
    height = int32_t(Le32(p + 8));
    bits = Le16(p + 14);
    compression = Le32(p + 16);
    colours = Le32(p + 32);
  } else {
    return false;
  }
  if (height < 0) height = -height;
  if (width < 1 || height < 1 || width * height > MaxMetafilePixels) return false;
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) return false;
  if (compression != 0 && compression != 1 && compression != 2 && compression != 3) return false;
  uint64_t palette = 0;
  if (bits <= 8) palette = uint64_t(colours ? std::min(colours, 1u << bits) : (1u << bits)) * paletteEntry;
  if (compression == 3) palette = 12;  // the three colour masks
  uint64_t need = uint64_t(headerSize) + palette;
  if (compression == 0 || compression == 3) need += uint64_t((width * bits + 31) / 32 * 4) * uint64_t(height);
  return need <= n;
}

// Where the bitmap starts in the records that carry one (offset from the record start),
// or 0.
size_t DibOffset(uint16_t function, uint64_t words) {
  switch (function) {
    case 0x0F43: return 28;                   // StretchDIB
    case 0x0B41: return words > 14 ? 26 : 0;  // DIBStretchBlt (without bitmap: no source)
    case 0x0940: return words > 12 ? 22 : 0;  // DIBBitBlt
    case 0x0D33: return 24;                   // SetDIBitsToDevice
    case 0x0142: return 10;                   // DIBCreatePatternBrush
    default: return 0;
  }
}

// Checks the headers and walks the record chain: every record must be at least three
// words long and lie inside the file, and the chain must end with the end-of-file
// record. libwmf trusts these sizes, so a file that fails here never reaches it.
bool CheckStructure(const uint8_t* d, size_t n, WmfHeaderInfo& info, QString& error) {
  size_t pos = 0;
  if (n >= 4 && Le32(d) == kPlaceableKey) {
    if (n < kPlaceableSize + kHeaderSize) {
      error = QStringLiteral("Truncated metafile header");
      return false;
    }
    info.placeable = true;
    info.left = int16_t(Le16(d + 6));
    info.top = int16_t(Le16(d + 8));
    info.right = int16_t(Le16(d + 10));
    info.bottom = int16_t(Le16(d + 12));
    info.unitsPerInch = Le16(d + 14);
    pos = kPlaceableSize;
  }
  info.headerOffset = pos;
  if (n < pos + kHeaderSize) {
    error = QStringLiteral("Not a Windows metafile");
    return false;
  }
  const uint16_t type = Le16(d + pos), headerWords = Le16(d + pos + 2);
  const uint16_t version = Le16(d + pos + 4);
  if ((type != 1 && type != 2) || headerWords != 9 || (version != 0x0100 && version != 0x0300)) {
    error = QStringLiteral("Not a Windows metafile");
    return false;
  }
  pos += kHeaderSize;
  while (true) {
    if (n - pos < 6) {
      error = QStringLiteral("Truncated metafile");
      return false;
    }
    const uint64_t words = Le32(d + pos);
    const uint16_t function = Le16(d + pos + 4);
    if (function == 0 && words == 3) return true;  // end of file
    if (words < 3 || words * 2 > n - pos) {
      error = QStringLiteral("Corrupt metafile record");
      return false;
    }
    const size_t dib = DibOffset(function, words);
    if (dib && (words * 2 <= dib || !DibFits(d + pos + dib, size_t(words * 2) - dib))) {
      error = QStringLiteral("Corrupt bitmap in metafile");
      return false;
    }
    pos += size_t(words * 2);
  }
}

// libwmf measures text with FreeType and fails a metafile with text when it cannot load
// a font for the 13 standard PostScript names. Its built-in file names are those of an
// old font package, so the names are mapped to the URW base fonts (metric-compatible)
// or, failing those, to DejaVu. The SVG renderer picks its own fonts by family name.
struct FontSetup {
  std::vector<std::string> names, files, dirs;
  std::vector<wmfMapping> mapping;
  std::vector<char*> dirList;
};

const FontSetup& Fonts() {
  static FontSetup setup;
  static std::once_flag once;
  std::call_once(once, [] {
    const char* const urwDir = "/usr/share/fonts/type1/urw-base35";
    const char* const dejavuDir = "/usr/share/fonts/truetype/dejavu";
    struct Entry {
      const char* ps;
      const char* urw;
      const char* dejavu;
    };
    static const Entry kFonts[] = {
        {"Times-Roman", "NimbusRoman-Regular.t1", "DejaVuSerif.ttf"},
        {"Times-Italic", "NimbusRoman-Italic.t1", "DejaVuSerif-Italic.ttf"},
        {"Times-Bold", "NimbusRoman-Bold.t1", "DejaVuSerif-Bold.ttf"},
        {"Times-BoldItalic", "NimbusRoman-BoldItalic.t1", "DejaVuSerif-BoldItalic.ttf"},
        {"Helvetica", "NimbusSans-Regular.t1", "DejaVuSans.ttf"},
        {"Helvetica-Oblique", "NimbusSans-Italic.t1", "DejaVuSans-Oblique.ttf"},
        {"Helvetica-Bold", "NimbusSans-Bold.t1", "DejaVuSans-Bold.ttf"},
        {"Helvetica-BoldOblique", "NimbusSans-BoldItalic.t1", "DejaVuSans-BoldOblique.ttf"},
        {"Courier", "NimbusMonoPS-Regular.t1", "DejaVuSansMono.ttf"},
        {"Courier-Oblique", "NimbusMonoPS-Italic.t1", "DejaVuSansMono-Oblique.ttf"},
        {"Courier-Bold", "NimbusMonoPS-Bold.t1", "DejaVuSansMono-Bold.ttf"},
        {"Courier-BoldOblique", "NimbusMonoPS-BoldItalic.t1", "DejaVuSansMono-BoldOblique.ttf"},
        {"Symbol", "StandardSymbolsPS.t1", "DejaVuSans.ttf"},
    };
    auto exists = [](const std::string& path) {
      struct stat st;
      return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    };
    for (const Entry& e : kFonts) {
      std::string file;
      if (exists(std::string(urwDir) + "/" + e.urw)) file = e.urw;
      else if (exists(std::string(dejavuDir) + "/" + e.dejavu)) file = e.dejavu;
      if (file.empty()) continue;
      setup.names.push_back(e.ps);
      setup.files.push_back(file);
    }
    setup.dirs = {urwDir, dejavuDir};
    for (size_t i = 0; i < setup.names.size(); ++i) {
      wmfMapping m;
      std::memset(&m, 0, sizeof m);
      m.name = setup.names[i].data();
      m.mapping = setup.files[i].data();
      setup.mapping.push_back(m);
    }
    wmfMapping end;
    std::memset(&end, 0, sizeof end);
    setup.mapping.push_back(end);
    for (std::string& d : setup.dirs) setup.dirList.push_back(d.data());
    setup.dirList.push_back(nullptr);
  });
  return setup;
}

// The SVG output of one playback. libwmf writes through this stream; the drawing
// functions below patch what each call appended.
struct SvgSink {
  wmfStream stream;
  std::string text;
  wmfFunctionReference original;
};
thread_local SvgSink* tCurrentSink = nullptr;

int SinkPuts(char* str, void* context) {
  if (str) static_cast<SvgSink*>(context)->text.append(str);
  return 0;
}
int SinkReset(void* context) {
  static_cast<SvgSink*>(context)->text.clear();
  return 0;
}

// libwmf's SVG layer writes every colour as the nearest of the 147 SVG colour names,
// which shifts most colours visibly. The exact colours are in the device context of
// each call, so the names it just wrote are replaced with them: "fill:" takes the brush
// colour (the text colour for text), "stroke:" the pen colour.
void ReplaceColour(std::string& text, size_t from, const char* key, const wmfRGB* rgb) {
  if (!rgb) return;
  char hex[8];
  std::snprintf(hex, sizeof hex, "#%02x%02x%02x", rgb->r, rgb->g, rgb->b);
  const size_t keyLen = std::strlen(key);
  for (size_t pos = text.find(key, from); pos != std::string::npos; pos = text.find(key, pos + 1)) {
    const size_t start = pos + keyLen;
    size_t end = start;
    while (end < text.size() && std::isalnum(static_cast<unsigned char>(text[end]))) ++end;
    if (end == start || text.compare(start, end - start, "none") == 0) continue;
    text.replace(start, end - start, hex);
  }
}

void PatchColours(size_t from, wmfDC* dc, bool text) {
  SvgSink* sink = tCurrentSink;
  if (!sink || !dc || from > sink->text.size()) return;
  const wmfRGB* fill = text ? WMF_DC_TEXTCOLOR(dc) : (dc->brush ? WMF_BRUSH_COLOR(dc->brush) : nullptr);
  ReplaceColour(sink->text, from, "fill:", fill);
  if (!text && dc->pen) ReplaceColour(sink->text, from, "stroke:", WMF_PEN_COLOR(dc->pen));
}

// Wraps one drawing function of the SVG layer: call it, then patch what it wrote.
template <typename Arg, void (*wmfFunctionReference::*Member)(wmfAPI*, Arg*)>
void Patched(wmfAPI* api, Arg* arg) {
  SvgSink* sink = tCurrentSink;
  if (!sink || !(sink->original.*Member)) return;
  const size_t before = sink->text.size();
  (sink->original.*Member)(api, arg);
  PatchColours(before, arg ? arg->dc : nullptr, false);
}

// libwmf writes text strings into the SVG as they are: an '&' or '<' breaks the
// document (and could inject markup), and bytes above 127 are not valid UTF-8. The
// string is handed over escaped, its bytes read as Windows-1252.
std::string EscapeText(const char* str) {
  static const uint16_t kCp1252[32] = {
      0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};
  std::string out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(str); *p; ++p) {
    const unsigned c = *p;
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c < 0x20) continue;  // control characters are not allowed in XML text
    else if (c < 0x80) out += char(c);
    else out += "&#" + std::to_string(c < 0xA0 ? kCp1252[c - 0x80] : c) + ";";
  }
  return out;
}

void PatchedText(wmfAPI* api, wmfDrawText_t* arg) {
  SvgSink* sink = tCurrentSink;
  if (!sink || !sink->original.draw_text || !arg || !arg->str) return;
  std::string escaped = EscapeText(arg->str);
  char* original = arg->str;
  arg->str = escaped.data();
  const size_t before = sink->text.size();
  sink->original.draw_text(api, arg);
  arg->str = original;
  PatchColours(before, arg->dc, true);
}

// libwmf writes an embedded bitmap with its destination rectangle and, in addition, a
// transform that scales and moves it once more (for renderers that size images in
// pixels), so a compliant renderer draws it far too large. The transform is dropped,
// and the bitmap fills its rectangle as in GDI.
void PatchedBitmap(wmfAPI* api, wmfBMP_Draw_t* arg) {
  SvgSink* sink = tCurrentSink;
  if (!sink || !sink->original.bmp_draw) return;
  const size_t before = sink->text.size();
  sink->original.bmp_draw(api, arg);
  std::string& text = sink->text;
  const size_t image = text.find("<image ", before);
  if (image == std::string::npos) return;
  const size_t transform = text.find("transform=\"", image);
  if (transform != std::string::npos) {
    const size_t end = text.find('"', transform + 11);
    if (end != std::string::npos) text.erase(transform, end + 1 - transform);
  }
  text.insert(image + 7, "preserveAspectRatio=\"none\" ");
}

void InstallPatches(wmfAPI* api, SvgSink& sink) {
  auto* fr = static_cast<wmfFunctionReference*>(api->function_reference);
  sink.original = *fr;
  using F = wmfFunctionReference;
  fr->draw_pie = Patched<wmfDrawArc_t, &F::draw_pie>;
  fr->draw_chord = Patched<wmfDrawArc_t, &F::draw_chord>;
  fr->draw_arc = Patched<wmfDrawArc_t, &F::draw_arc>;
  fr->draw_ellipse = Patched<wmfDrawArc_t, &F::draw_ellipse>;
  fr->draw_line = Patched<wmfDrawLine_t, &F::draw_line>;
  fr->poly_line = Patched<wmfPolyLine_t, &F::poly_line>;
  fr->draw_polygon = Patched<wmfPolyLine_t, &F::draw_polygon>;
  fr->draw_polypolygon = Patched<wmfPolyPoly_t, &F::draw_polypolygon>;
  fr->draw_rectangle = Patched<wmfDrawRectangle_t, &F::draw_rectangle>;
  fr->region_frame = Patched<wmfPolyRectangle_t, &F::region_frame>;
  fr->region_paint = Patched<wmfPolyRectangle_t, &F::region_paint>;
  fr->draw_text = PatchedText;
  fr->bmp_draw = PatchedBitmap;
}

// libwmf writes the fill of every shape drawn with a transparent background mode as
// half transparent; background mode affects only hatches and text, so solid fills are
// made opaque again.
QByteArray FixSvg(QByteArray svg) {
  svg.replace("fill-opacity:0.5;", "fill-opacity:1.0;");
  return svg;
}

}  // namespace

bool ReadWmf(const CodecInput& in, ImageBuffer* image, ImageParams& params, QString& error) {
  if (!in.data) {
    error = QStringLiteral("No data");
    return false;
  }
  WmfHeaderInfo info;
  if (!CheckStructure(in.data, in.size, info, error)) return false;

  // libwmf is not documented as thread-safe; playback is short, so metafiles are played
  // one at a time. Rendering the resulting SVG runs in parallel.
  static std::mutex playerMutex;
  std::unique_lock<std::mutex> lock(playerMutex);

  // libwmf reads from a mutable buffer.
  std::vector<unsigned char> bytes(in.data, in.data + in.size);
  wmfAPI* api = nullptr;
  wmfAPI_Options options;
  std::memset(&options, 0, sizeof options);
  options.function = wmf_svg_function;
  // libwmf only reads the font tables.
  const FontSetup& fonts = Fonts();
  options.font.ps = const_cast<wmfMapping*>(fonts.mapping.data());
  options.fontdirs = const_cast<char**>(fonts.dirList.data());
  const unsigned long flags = WMF_OPT_FUNCTION | WMF_OPT_FONTMAP | WMF_OPT_FONTDIRS |
                              WMF_OPT_IGNORE_NONFATAL | WMF_OPT_NO_ERROR | WMF_OPT_NO_DEBUG;
  if (wmf_api_create(&api, flags, &options) != wmf_E_None) {
    if (api) wmf_api_destroy(api);
    error = QStringLiteral("Cannot start the metafile player");
    return false;
  }
  struct ApiGuard {
    wmfAPI* api;
    void Destroy() {
      if (api) wmf_api_destroy(api);
      api = nullptr;
    }
    ~ApiGuard() { Destroy(); }
  } guard{api};

  wmfD_Rect bbox;
  std::memset(&bbox, 0, sizeof bbox);
  if (wmf_mem_open(api, bytes.data(), long(bytes.size())) != wmf_E_None ||
      wmf_scan(api, 0, &bbox) != wmf_E_None) {
    error = QStringLiteral("Corrupt metafile");
    return false;
  }
  float unitsW = 0, unitsH = 0;
  if (wmf_size(api, &unitsW, &unitsH) != wmf_E_None || !(unitsW > 0) || !(unitsH > 0) ||
      !std::isfinite(unitsW) || !std::isfinite(unitsH)) {
    error = QStringLiteral("The metafile has no size");
    return false;
  }
  // The frame in metafile units at the file's resolution: the placeable header's units
  // per inch, else the usual 1440 (72 for small drawings, which are in points).
  int dpi = info.placeable && info.unitsPerInch > 0 ? info.unitsPerInch
            : double(unitsW) * unitsH < 1024.0 * 1024.0 ? 72
                                                         : 1440;
  int dpiX = dpi, dpiY = dpi;
  int64_t width = int64_t(std::ceil(unitsW)), height = int64_t(std::ceil(unitsH));
  FitMetafileRaster(width, height, dpiX, dpiY);
  if (!CheckDimensions(width, height, error)) return false;

  params.Width = params.OriginalWidth = int(width);
  params.Height = params.OriginalHeight = int(height);
  params.DpiX = dpiX;
  params.DpiY = dpiY;
  params.BitsPerSample = 8;
  params.SamplesPerPixel = 3;
  params.ColorMap.clear();
  if (!image) return true;

  // libwmf's device space is in points, starting at the window origin. Metafiles with a
  // placeable header set the window origin and extent to their frame, so the frame is
  // (0, 0) to its size in points; without a header the drawing's own bounds are shown.
  wmf_svg_t* ddata = WMF_SVG_GetData(api);
  SvgSink sink;
  sink.stream.context = &sink;
  sink.stream.sputs = SinkPuts;
  sink.stream.reset = SinkReset;
  ddata->out = &sink.stream;
  InstallPatches(api, sink);
  if (info.placeable && info.unitsPerInch > 0 && info.left != info.right && info.top != info.bottom) {
    ddata->bbox.TL.x = 0;
    ddata->bbox.TL.y = 0;
    ddata->bbox.BR.x = float(std::abs(info.right - info.left) * 72.0 / info.unitsPerInch);
    ddata->bbox.BR.y = float(std::abs(info.bottom - info.top) * 72.0 / info.unitsPerInch);
  } else {
    ddata->bbox = bbox;
  }
  ddata->width = unsigned(width);
  ddata->height = unsigned(height);
  ddata->flags |= WMF_SVG_INLINE_IMAGES;  // embedded bitmaps as data URIs, not files
  tCurrentSink = &sink;
  const wmf_error_t played = wmf_play(api, 0, &bbox);
  tCurrentSink = nullptr;
  ddata->out = nullptr;
  if (played != wmf_E_None || sink.text.empty()) {
    error = QStringLiteral("The metafile could not be played");
    return false;
  }
  const QByteArray svg = FixSvg(QByteArray(sink.text.data(), qsizetype(sink.text.size())));
  guard.Destroy();
  lock.unlock();
  ImageBuffer out;
  if (!RenderSvgToImage(svg, int(width), int(height), out, error)) return false;
  image->Swap(out);
  return true;
}

}  // namespace codecs
