// Windows Metafile reader: libwmf plays the metafile into SVG, which is rasterised at the
// metafile's frame size (see SvgRaster). libwmf's own raster output neither fills
// ellipses nor antialiases, so it is not used.
//
// libwmf defines U8/U16/U32 and friends as macros, so its headers come first and the
// macros are removed before anything else is included.
#include <libwmf/api.h>
#include <libwmf/svg.h>
#undef U8
#undef U16
#undef U32
#undef S8
#undef S16
#undef S32

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "imagefiles/codecs/Codec.h"
#include "imagefiles/codecs/SvgRaster.h"

namespace codecs {
namespace {

constexpr uint32_t kPlaceableKey = 0x9AC6CDD7u;
constexpr size_t kPlaceableSize = 22;
constexpr size_t kHeaderSize = 18;

uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p) { return uint32_t(Le16(p)) | (uint32_t(Le16(p + 2)) << 16); }

struct WmfHeaderInfo {
  bool placeable = false;
  int left = 0, top = 0, right = 0, bottom = 0;
  int unitsPerInch = 0;
  size_t headerOffset = 0;  // start of the standard metafile header
};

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
    if (function == 0 && words >= 3) return true;  // end of file
    if (words < 3 || words * 2 > n - pos) {
      error = QStringLiteral("Corrupt metafile record");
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
    ~ApiGuard() { wmf_api_destroy(api); }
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
  ddata->out = wmf_stream_create(api, nullptr);
  if (!ddata->out) {
    error = QStringLiteral("Not enough memory");
    return false;
  }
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
  const wmf_error_t played = wmf_play(api, 0, &bbox);
  char* svgText = nullptr;
  unsigned long svgLength = 0;
  wmf_stream_destroy(api, ddata->out, &svgText, &svgLength);
  ddata->out = nullptr;
  if (played != wmf_E_None || !svgText || svgLength == 0) {
    error = QStringLiteral("The metafile could not be played");
    return false;
  }
  const QByteArray svg = FixSvg(QByteArray(svgText, int(svgLength)));
  ImageBuffer out;
  if (!RenderSvgToImage(svg, int(width), int(height), out, error)) return false;
  image->Swap(out);
  return true;
}

}  // namespace codecs
