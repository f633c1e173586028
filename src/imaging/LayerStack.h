#pragma once
// The working picture as a stack of positioned layers: layer 0 is the base picture that
// every image operation and the reader act on; further layers (a watermark image) lie over
// it with their own position and opacity until MergeLayers flattens them into the base.
#include <cstdint>
#include <vector>

#include "imaging/ImageBuffer.h"

struct Layer {
  ImageBuffer Image;
  // Top-left of the layer relative to the base layer's top-left.
  int32_t PosX = 0;
  int32_t PosY = 0;
  // Opacity of the whole layer, 0 (invisible) .. 255 (opaque).
  int Opacity = 255;
  bool Visible = true;

  int Width() const { return Image.Width(); }
  int Height() const { return Image.Height(); }
};

class LayerStack {
 public:
  // White: the background the preview composes on.
  static constexpr Color DefaultBackground = 0xFFFFFF;

  explicit LayerStack(Color compositeBackground = DefaultBackground);

  LayerStack(const LayerStack&) = delete;
  LayerStack& operator=(const LayerStack&) = delete;
  LayerStack(LayerStack&&) = default;
  LayerStack& operator=(LayerStack&&) = default;

  // The colour the merged canvas starts from.
  Color CompositeBackground;

  // Adding a layer may move the others: take references to layers or buffers after the
  // last AddLayer.
  const std::vector<Layer>& Layers() const { return layers_; }
  int LayerCount() const { return int(layers_.size()); }
  Layer& LayerAt(int index) { return layers_[size_t(index)]; }
  const Layer& LayerAt(int index) const { return layers_[size_t(index)]; }

  Layer& BaseLayer() { return layers_.front(); }
  const Layer& BaseLayer() const { return layers_.front(); }
  ImageBuffer& Base() { return layers_.front().Image; }
  const ImageBuffer& Base() const { return layers_.front().Image; }

  int CurrentIndex() const { return current_; }
  // Makes the layer current; an index outside the stack is ignored.
  void SetCurrent(int index);
  Layer& CurrentLayer() { return layers_[size_t(current_)]; }
  ImageBuffer& Current() { return layers_[size_t(current_)].Image; }
  const ImageBuffer& Current() const { return layers_[size_t(current_)].Image; }

  // Appends a layer whose buffer has the current layer's size and format (pixels undefined),
  // makes it current and returns its index.
  int AddLayer();
  // Appends a layer holding the given picture (moved in), makes it current and returns its
  // index.
  int AddLayer(ImageBuffer&& image);
  // Removes every layer but the base, makes the base current and resets its position and
  // opacity.
  void ClearLayers();
  // Composes all visible layers, base first, onto a canvas of CompositeBackground that covers
  // every layer; the base becomes that flat Rgb24 picture without alpha and the other layers
  // are removed. Returns false, leaving the base empty, when the canvas cannot be allocated.
  bool MergeLayers();

 private:
  std::vector<Layer> layers_;
  int current_ = 0;
};

// Paints one layer onto an Rgb24 canvas at (x, y), clipped to the canvas. An opaque layer
// (opacity 255, no alpha or a full one) is copied; otherwise each channel becomes
// d + floor(a * (s - d) / 256) with a the layer's opacity, limited by the pixel's alpha.
void PaintLayer(ImageBuffer& canvas, const ImageBuffer& layer, int opacity, int64_t x, int64_t y);
