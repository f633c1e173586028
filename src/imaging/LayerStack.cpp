/*
 * Keeps an ordered list of layers with a current index and always at least one layer: the
 * constructor adds the base and ClearLayers cuts the list back to it. MergeLayers flattens the
 * visible layers, in list order, onto an Rgb24 canvas with PaintLayer, which blends each pixel by
 * the smaller of the layer's opacity and its alpha. The result replaces the base image, and the
 * base is left alone at position 0, 0 with opacity 255.
 */
#include "imaging/LayerStack.h"

#include <algorithm>
#include <cstring>
#include <vector>

LayerStack::LayerStack(Color compositeBackground) : CompositeBackground(compositeBackground) {
  layers_.emplace_back();
}

void LayerStack::SetCurrent(int index) {
  // An index outside the list is ignored.
  if (index >= 0 && index < LayerCount()) current_ = index;
}

int LayerStack::AddLayer() {
  const ImageBuffer& cur = Current();
  Layer layer;
  // The new layer takes the current layer's size and format, but its pixels are left undefined by
  // Allocate. cur must not be used after push_back, which may move the layers.
  if (!cur.IsEmpty()) layer.Image.Allocate(cur.Width(), cur.Height(), cur.Format());
  layers_.push_back(std::move(layer));
  current_ = LayerCount() - 1;
  return current_;
}

int LayerStack::AddLayer(ImageBuffer&& image) {
  Layer layer;
  layer.Image = std::move(image);
  layers_.push_back(std::move(layer));
  current_ = LayerCount() - 1;
  return current_;
}

void LayerStack::ClearLayers() {
  // Every layer but the base is dropped; the base image itself is kept.
  layers_.resize(1);
  current_ = 0;
  Layer& base = layers_.front();
  base.PosX = 0;
  base.PosY = 0;
  base.Opacity = 255;
}

namespace {

// The source row as B, G, R bytes: Rgb24 rows are used in place, Bw1 and Gray8 rows are
// expanded into `scratch`.
const uint8_t* SourceRowBgr(const ImageBuffer& src, int y, int x0, int w,
                            std::vector<uint8_t>& scratch) {
  // scratch must already hold 3 * w bytes for the formats that need expanding. An unsupported
  // format gives nullptr.
  const uint8_t* row = src.Row(y);
  switch (src.Format()) {
    case PixelFormat::Rgb24:
      return row + size_t(x0) * 3;
    case PixelFormat::Bw1:
      for (int i = 0; i < w; ++i) {
        const int bx = x0 + i;
        const uint8_t v = ((row[bx >> 3] >> (7 - (bx & 7))) & 1) ? 255 : 0;
        scratch[3 * size_t(i)] = scratch[3 * size_t(i) + 1] = scratch[3 * size_t(i) + 2] = v;
      }
      return scratch.data();
    case PixelFormat::Gray8:
      for (int i = 0; i < w; ++i)
        scratch[3 * size_t(i)] = scratch[3 * size_t(i) + 1] = scratch[3 * size_t(i) + 2] =
            row[x0 + i];
      return scratch.data();
    default:
      return nullptr;
  }
}

}  // namespace

void PaintLayer(ImageBuffer& canvas, const ImageBuffer& layer, int opacity, int64_t x,
                int64_t y) {
  if (canvas.IsEmpty() || layer.IsEmpty() || canvas.Format() != PixelFormat::Rgb24) return;
  opacity = std::clamp(opacity, 0, 255);
  if (opacity == 0) return;
  // Clip the layer rectangle to the canvas.
  const int64_t x0 = std::max<int64_t>(x, 0), y0 = std::max<int64_t>(y, 0);
  const int64_t x1 = std::min<int64_t>(x + layer.Width(), canvas.Width());
  const int64_t y1 = std::min<int64_t>(y + layer.Height(), canvas.Height());
  if (x0 >= x1 || y0 >= y1) return;
  const int w = int(x1 - x0);
  const int sx = int(x0 - x), tx = int(x0);

  const ImageBuffer* alpha = layer.AlphaIfAny();
  // An alpha channel that is empty or fully opaque is treated as absent, which opens the
  // plain-copy path below.
  if (alpha && (alpha->AlphaFull() || alpha->IsEmpty())) alpha = nullptr;
  const bool copy = opacity == 255 && alpha == nullptr;

  std::vector<uint8_t> scratch;
  if (layer.Format() != PixelFormat::Rgb24) scratch.resize(size_t(w) * 3);

  for (int64_t ty = y0; ty < y1; ++ty) {
    const int sy = int(ty - y);
    const uint8_t* s = SourceRowBgr(layer, sy, sx, w, scratch);
    // A layer format that SourceRowBgr cannot expand stops the painting entirely.
    if (!s) return;
    uint8_t* d = canvas.Row(int(ty)) + size_t(tx) * 3;
    if (copy) {
      std::memcpy(d, s, size_t(w) * 3);
      continue;
    }
    const uint8_t* a = alpha ? alpha->Row(sy) + sx : nullptr;
    for (int i = 0; i < w; ++i, s += 3, d += 3) {
      // The effective weight is the smaller of opacity and alpha. With opacity 128 over alpha 255,
      // d = 100 and s = 200 gives 100 + (128 * 100 >> 8) = 150.
      const int al = a ? std::min(opacity, int(a[i])) : opacity;
      if (al == 0) continue;
      // d + floor(al * (s - d) / 256); >> on a negative int is floor division in C++20.
      d[0] = uint8_t(d[0] + ((al * (int(s[0]) - int(d[0]))) >> 8));
      d[1] = uint8_t(d[1] + ((al * (int(s[1]) - int(d[1]))) >> 8));
      d[2] = uint8_t(d[2] + ((al * (int(s[2]) - int(d[2]))) >> 8));
    }
  }
}

bool LayerStack::MergeLayers() {
  Layer& base = layers_.front();
  // Canvas extent: every layer must fit; layers left of or above the base shift everything.
  int64_t right = int64_t(base.PosX) + base.Width();
  int64_t bottom = int64_t(base.PosY) + base.Height();
  int64_t shiftX = 0, shiftY = 0;
  bool any = !base.Image.IsEmpty();
  for (const Layer& l : layers_) {
    if (!l.Visible || l.Image.IsEmpty()) continue;
    any = true;
    right = std::max(right, int64_t(l.PosX) + l.Width());
    bottom = std::max(bottom, int64_t(l.PosY) + l.Height());
    shiftX = std::max(shiftX, -int64_t(l.PosX));
    shiftY = std::max(shiftY, -int64_t(l.PosY));
  }
  // Nothing visible to merge: the stack is simply reset.
  if (!any) {
    ClearLayers();
    return true;
  }
  const int64_t cw = right + shiftX, ch = bottom + shiftY;
  // Common case: every layer lies within an opaque Rgb24 base. The canvas would be the base
  // itself, so paint the other layers straight onto it instead of copying the picture.
  const ImageBuffer* baseAlpha = base.Image.AlphaIfAny();
  if (shiftX == 0 && shiftY == 0 && cw == base.Width() && ch == base.Height() &&
      base.PosX == 0 && base.PosY == 0 && base.Visible && base.Opacity >= 255 &&
      base.Image.Format() == PixelFormat::Rgb24 && (!baseAlpha || baseAlpha->AlphaFull())) {
    // Dropping an alpha channel that is fully opaque anyway changes no visible pixel. The loop
    // starts at 1 so the base is not painted onto itself.
    base.Image.RemoveAlpha();
    for (size_t i = 1; i < layers_.size(); ++i) {
      const Layer& l = layers_[i];
      if (l.Visible) PaintLayer(base.Image, l.Image, l.Opacity, l.PosX, l.PosY);
    }
    ClearLayers();
    return true;
  }
  ImageBuffer canvas;
  if (cw < 1 || ch < 1 || cw > INT32_MAX || ch > INT32_MAX ||
      !canvas.Allocate(int(cw), int(ch), PixelFormat::Rgb24)) {
    // On failure the base image is cleared too, and the false result reports the lost picture.
    base.Image.Clear();
    ClearLayers();
    return false;
  }
  // A hidden base is not painted, so the background shows wherever no visible layer covers the
  // canvas.
  canvas.FillBuffer(CompositeBackground);
  for (const Layer& l : layers_) {
    if (!l.Visible) continue;
    PaintLayer(canvas, l.Image, l.Opacity, int64_t(l.PosX) + shiftX, int64_t(l.PosY) + shiftY);
  }
  // The canvas has no alpha channel, so the merged base is opaque; the old base pixels are freed
  // along with the canvas.
  base.Image.Swap(canvas);
  ClearLayers();
  return true;
}
