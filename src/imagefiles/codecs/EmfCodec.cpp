// Enhanced Metafile reader: libemf2svg converts the records to SVG, which is rasterised
// at the picture frame's size on the reference device (see SvgRaster).
#include <emf2svg.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "imagefiles/codecs/ByteReader.h"
#include "imagefiles/codecs/Codec.h"
#include "imagefiles/codecs/SvgRaster.h"

namespace codecs {
namespace {

constexpr uint32_t kEmrHeader = 1;
constexpr uint32_t kEmrEof = 14;
constexpr uint32_t kEmfSignature = 0x464D4520;  // " EMF"
constexpr size_t kMinHeaderSize = 88;

int32_t S32(const uint8_t* p) { return int32_t(Le32(p)); }

struct EmfHeader {
  int32_t bounds[4];  // device units, inclusive
  int32_t frame[4];   // 0.01 mm, inclusive
  int32_t devicePx[2], deviceMm[2];
  uint32_t descriptionChars, descriptionOffset;  // UTF-16 units; offset from the start
};

// Checks the header and walks the records: each record is at least 8 bytes, a multiple
// of 4 and inside the file, and the chain ends with EMR_EOF. The converter trusts these
// sizes, so a file failing here never reaches it.
bool CheckStructure(const uint8_t* d, size_t n, EmfHeader& h, QString& error) {
  if (n < kMinHeaderSize || Le32(d) != kEmrHeader || Le32(d + 40) != kEmfSignature) {
    error = QStringLiteral("Not an enhanced metafile");
    return false;
  }
  for (int i = 0; i < 4; ++i) {
    h.bounds[i] = S32(d + 8 + 4 * i);
    h.frame[i] = S32(d + 24 + 4 * i);
  }
  h.devicePx[0] = S32(d + 72);
  h.devicePx[1] = S32(d + 76);
  h.deviceMm[0] = S32(d + 80);
  h.deviceMm[1] = S32(d + 84);
  h.descriptionChars = Le32(d + 60);
  h.descriptionOffset = Le32(d + 64);
  size_t pos = 0;
  while (true) {
    if (n - pos < 8) {
      error = QStringLiteral("Truncated metafile");
      return false;
    }
    const uint32_t type = Le32(d + pos), size = Le32(d + pos + 4);
    if (size < 8 || (size & 3) || size > n - pos || (pos == 0 && size < kMinHeaderSize)) {
      error = QStringLiteral("Corrupt metafile record");
      return false;
    }
    pos += size;
    if (type == kEmrEof) return true;
  }
}

// Zero bytes the converter needs after the file. Its bounds check of the header's
// description takes 4 bytes per character where the text has 2 (and again after the first
// string, whose length it counts up to a zero unit), so a valid file that ends soon after
// its description is refused, and a first string without a terminator is read past the
// end. A zero-padded copy satisfies both; the records are unaffected (the converter stops
// at EMR_EOF, and every record was checked to lie inside the file).
size_t DescriptionPadding(const uint8_t* d, size_t n, const EmfHeader& h) {
  const uint64_t off = h.descriptionOffset, chars = h.descriptionChars;
  // A description not inside the file fails the converter's check without being read.
  if (off == 0 || off >= n || chars > (n - off) / 2) return 0;
  uint64_t first = 0;  // the first string's units up to its zero, as the converter counts
  while (off + 2 * first + 1 < n && (d[off + 2 * first] | d[off + 2 * first + 1]) != 0) ++first;
  if (off + 2 * first + 1 >= n) first += 2;  // no zero inside the file: it is in the padding
  const uint64_t need = off + 2 + 2 * first + 4 * chars;
  return size_t(std::max<uint64_t>(4, need > n ? need - n : 0));
}

// Resolution of the reference device, from its size in pixels and millimetres.
int DeviceDpi(int32_t px, int32_t mm) {
  if (px <= 0 || mm <= 0) return 96;
  const double dpi = double(px) * 25.4 / mm;
  return dpi >= 1 && dpi <= 10000 ? int(std::lround(dpi)) : 96;
}

}  // namespace

bool ReadEmf(const CodecInput& in, ImageBuffer* image, ImageParams& params, QString& error) {
  if (!in.data) {
    error = QStringLiteral("No data");
    return false;
  }
  EmfHeader h;
  if (!CheckStructure(in.data, in.size, h, error)) return false;

  int dpiX = DeviceDpi(h.devicePx[0], h.deviceMm[0]);
  int dpiY = DeviceDpi(h.devicePx[1], h.deviceMm[1]);
  // The picture frame (0.01 mm) at the reference device's resolution; the bounds of the
  // drawing (device pixels) when the frame is empty.
  const int64_t frameW = int64_t(h.frame[2]) - h.frame[0], frameH = int64_t(h.frame[3]) - h.frame[1];
  int64_t width, height;
  if (frameW > 0 && frameH > 0) {
    width = int64_t(std::lround(frameW / 2540.0 * dpiX));
    height = int64_t(std::lround(frameH / 2540.0 * dpiY));
  } else {
    width = int64_t(h.bounds[2]) - h.bounds[0] + 1;
    height = int64_t(h.bounds[3]) - h.bounds[1] + 1;
  }
  if (width < 1 || height < 1) {
    error = QStringLiteral("The metafile has no size");
    return false;
  }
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

  // The converter wants a mutable buffer.
  std::vector<char> bytes(in.data, in.data + in.size);
  bytes.resize(in.size + DescriptionPadding(in.data, in.size, h), 0);
  generatorOptions options;
  std::memset(&options, 0, sizeof options);
  options.nameSpace = const_cast<char*>("");
  options.verbose = false;
  options.emfplus = true;
  options.svgDelimiter = true;
  options.imgWidth = double(width);
  options.imgHeight = double(height);
  char* svgText = nullptr;
  size_t svgLength = 0;
  int ok;
  {
    // The converter is not documented as thread-safe; conversions are short, so they
    // run one at a time. Rendering the result runs in parallel.
    static std::mutex converterMutex;
    std::lock_guard<std::mutex> lock(converterMutex);
    ok = emf2svg(bytes.data(), bytes.size(), &svgText, &svgLength, &options);
  }
  const QByteArray svg = svgText ? QByteArray(svgText, int(svgLength)) : QByteArray();
  std::free(svgText);
  if (!ok || svg.isEmpty()) {
    error = QStringLiteral("The metafile could not be converted");
    return false;
  }
  ImageBuffer out;
  if (!RenderSvgToImage(svg, int(width), int(height), out, error)) return false;
  image->Swap(out);
  return true;
}

}  // namespace codecs
