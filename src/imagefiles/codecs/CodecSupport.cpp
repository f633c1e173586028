/*
 * Helpers shared by the format writers: recognising a two-entry black/white palette, picking an
 * output layout from the parameters and transparency, and turning an image into a palette plus one
 * index byte per pixel. MakeIndexed thresholds to black/white for 1 bit and otherwise runs
 * ColorQuantizer, optionally keeping palette entry 0 for transparent pixels.
 */
#include "imagefiles/codecs/CodecSupport.h"

#include <algorithm>

#include "imagefiles/ColorQuantizer.h"

namespace codecs {

// Only exact 0,0,0 and 255,255,255 match; `inverted` is written only when true is returned.
bool IsBlackWhitePalette(const PaletteEntry* pal, int count, bool& inverted) {
  if (count != 2) return false;
  const PaletteEntry black{0, 0, 0}, white{255, 255, 255};
  if (pal[0] == black && pal[1] == white) {
    inverted = false;
    return true;
  }
  if (pal[0] == white && pal[1] == black) {
    inverted = true;
    return true;
  }
  return false;
}

// One sample per pixel picks by depth, e.g. BitsPerSample 2 gives Indexed4.
WriteLayout ChooseLayout(const ImageBuffer& img, const ImageParams& params) {
  if (params.SamplesPerPixel == 1) {
    if (params.BitsPerSample <= 1) return WriteLayout::Bilevel;
    if (params.BitsPerSample <= 4) return WriteLayout::Indexed4;
    return WriteLayout::Indexed8;
  }
  return img.HasTransparency() ? WriteLayout::Rgba32 : WriteLayout::Rgb24;
}

void MakeIndexed(const ImageBuffer& img, const ImageParams& params, int bits,
                 bool reserveTransparent, IndexedImage& out) {
  // For example, bits 4 gives a 16-entry palette.
  bits = std::clamp(bits, 1, 8);
  const int w = img.Width(), h = img.Height();
  const int entries = 1 << bits;
  out.width = w;
  out.height = h;
  out.palette.assign(size_t(entries), PaletteEntry{});
  out.indexes.assign(size_t(w) * size_t(h), 0);
  // An empty image still gets an all-zero palette and index array of the requested size.
  if (img.IsEmpty()) return;
  const ImageBuffer* alpha = img.AlphaIfAny();
  const bool useAlpha = reserveTransparent && bits > 1 && img.HasTransparency();

  // Entry 0 stays black and entry 1 becomes white; luma 128 or more maps to white.
  if (bits == 1) {
    out.palette[1] = PaletteEntry{255, 255, 255};
    for (int y = 0; y < h; ++y) {
      uint8_t* dst = out.indexes.data() + size_t(y) * size_t(w);
      if (img.Format() == PixelFormat::Bw1) {
        for (int x = 0; x < w; ++x) dst[x] = img.BwPixel(x, y) ? 1 : 0;
      } else {
        const uint8_t* p = img.Row(y);
        for (int x = 0; x < w; ++x, p += 3) dst[x] = Luma(p[2], p[1], p[0]) >= 128 ? 1 : 0;
      }
    }
    if (reserveTransparent && alpha)
      for (int y = 0; y < h; ++y) {
        const uint8_t* a = alpha->Row(y);
        uint8_t* dst = out.indexes.data() + size_t(y) * size_t(w);
        for (int x = 0; x < w; ++x)
          if (a[x] < 128) dst[x] = 0;
      }
    return;
  }

  // With alpha, index 0 is reserved, so bits 8 leaves 255 colours at indexes 1..255.
  const int offset = useAlpha ? 1 : 0;
  const int colours = entries - offset;
  // The image's own ColorMap is offered only when all 256 entries are free for colours.
  const Palette* source =
      (bits == 8 && !useAlpha && !params.ColorMap.empty()) ? &params.ColorMap : nullptr;
  ColorQuantizer q(img, colours, source);
  const Palette& pal = q.palette();
  for (size_t i = 0; i < pal.size() && int(i) < colours; ++i) out.palette[i + offset] = pal[i];

  // Neighbouring pixels usually share their colour: remember the last look-up.
  uint32_t lastKey = 0xFFFFFFFF;
  uint8_t lastIndex = 0;
  for (int y = 0; y < h; ++y) {
    uint8_t* dst = out.indexes.data() + size_t(y) * size_t(w);
    const uint8_t* a = useAlpha ? alpha->Row(y) : nullptr;
    for (int x = 0; x < w; ++x) {
      if (a && a[x] < 128) {
        dst[x] = 0;
        continue;
      }
      uint8_t b, g, r;
      PixelBgr(img, x, y, b, g, r);
      const uint32_t key = uint32_t(b) | (uint32_t(g) << 8) | (uint32_t(r) << 16);
      if (key != lastKey) {
        lastKey = key;
        // The quantizer's index is clamped to the colour count, then shifted past the reserved
        // entry.
        lastIndex = uint8_t(std::clamp(q.index(r, g, b), 0, colours - 1) + offset);
      }
      dst[x] = lastIndex;
    }
  }
}

}  // namespace codecs
