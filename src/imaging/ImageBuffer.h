#pragma once
// The in-memory raster image: Bw1 (1 bit, set = white), Gray8 (alpha channels only)
// or Rgb24 (B, G, R bytes). Rows run from the top and are padded to 4 bytes.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>

enum class PixelFormat : int { None = 0, Bw1 = 1, Gray8 = 3, Rgb24 = 5 };

// A 24-bit colour as the system passes it around: 0x00BBGGRR (low byte red).
using Color = uint32_t;
inline constexpr uint8_t ColorRed(Color c) { return uint8_t(c & 0xFF); }
inline constexpr uint8_t ColorGreen(Color c) { return uint8_t((c >> 8) & 0xFF); }
inline constexpr uint8_t ColorBlue(Color c) { return uint8_t((c >> 16) & 0xFF); }
inline constexpr Color MakeColor(uint8_t r, uint8_t g, uint8_t b) {
  return Color(r) | (Color(g) << 8) | (Color(b) << 16);
}

class ImageBuffer {
 public:
  // Largest pixel count any buffer may hold; readers refuse bigger images before allocating.
  static constexpr int64_t MaxPixels = int64_t(1) << 28;
  // Largest allocation of one buffer, in bytes (guards width x height x bytes overflow).
  static constexpr int64_t MaxBytes = int64_t(3) << 30;

  ImageBuffer() = default;
  ImageBuffer(const ImageBuffer& other) { Assign(other); }
  ImageBuffer& operator=(const ImageBuffer& other) { Assign(other); return *this; }
  ImageBuffer(ImageBuffer&&) noexcept = default;
  ImageBuffer& operator=(ImageBuffer&&) noexcept = default;
  ~ImageBuffer() = default;

  int Width() const { return width_; }
  int Height() const { return height_; }
  PixelFormat Format() const { return format_; }
  bool IsEmpty() const { return width_ <= 0 || height_ <= 0; }
  // Bytes per row, padded to a multiple of 4.
  int RowBytes() const { return rowBytes_; }
  static int BitsPerPixel(PixelFormat f);
  static int64_t RowBytesFor(int width, PixelFormat f);
  // True when a buffer of this size and format may be allocated.
  static bool SizeAllowed(int width, int height, PixelFormat f);

  // Discards pixels and alpha and allocates a new size; pixel values are undefined.
  // A size below 1, an oversized request or a failed allocation leaves the buffer empty
  // and returns false.
  bool Allocate(int width, int height, PixelFormat format);
  void Assign(const ImageBuffer& source);
  // Frees pixels and alpha; the buffer becomes empty (0 x 0, format None).
  void Clear();
  // Empties the buffer as Clear does but keeps its pixel storage for the next Allocate of
  // about the same size (a worker's next image).
  void Recycle();
  void Swap(ImageBuffer& other) noexcept;

  uint8_t* Row(int y) { return pixels_.get() + size_t(y) * size_t(rowBytes_); }
  const uint8_t* Row(int y) const { return pixels_.get() + size_t(y) * size_t(rowBytes_); }
  uint8_t* Bits() { return pixels_.get(); }
  const uint8_t* Bits() const { return pixels_.get(); }

  // Rgb24: every pixel takes the colour; Gray8: every byte the value (AlphaFull = value 255);
  // Bw1: 0 black, anything else white.
  void FillBuffer(Color value);

  // The alpha channel, created filled with 255 on first request.
  ImageBuffer& Alpha();
  const ImageBuffer* AlphaIfAny() const { return alpha_.get(); }
  bool HasAlpha() const { return alpha_ != nullptr; }
  void RemoveAlpha() { alpha_.reset(); }
  // Installs the given Gray8 buffer (same size) as the alpha channel.
  void SetAlphaChannel(ImageBuffer&& alpha);
  void SetAlpha(int x, int y, uint8_t value);
  uint8_t AlphaAt(int x, int y) const { return alpha_ ? alpha_->Row(y)[x] : 255; }
  // Kept on the alpha buffer: true when every alpha value is 255.
  bool AlphaFull() const { return alphaFull_; }
  void SetAlphaFull(bool full) { alphaFull_ = full; }
  // Rescans the alpha channel (padding excluded) and sets its AlphaFull.
  void SyncAlphaFull();
  // True when the image has an alpha channel that is not fully opaque.
  bool HasTransparency() const { return alpha_ && !alpha_->alphaFull_; }

  // Converts to Rgb24 in place unless the format is in the set (an empty set accepts all).
  void EnsureFormat(std::initializer_list<PixelFormat> accepted);
  void ConvertToRgb24();

  // Copies a w x h rectangle, clipped to both buffers. Same formats copy bytes,
  // Bw1 into Rgb24 expands bits, other combinations copy nothing.
  static void CopyRect(const ImageBuffer& source, ImageBuffer& target, int sx, int sy, int tx,
                       int ty, int w, int h);

  // Grows the canvas without scaling; anchors 0 left/top, 1 centre, 2 right/bottom.
  // Without memory for the new canvas (or its alpha channel) the image stays as it was.
  void ResizeCanvas(int newWidth, int newHeight, int hAnchor, int vAnchor, Color fill,
                    uint8_t alphaFill);

  // True for a bilevel buffer or a colour buffer holding only grey pixels (R = G = B).
  bool IsGrayOnly() const;

  // Pixel helpers (bounds not checked).
  bool BwPixel(int x, int y) const { return (Row(y)[x >> 3] >> (7 - (x & 7))) & 1; }
  void SetBwPixel(int x, int y, bool white) {
    uint8_t& b = Row(y)[x >> 3];
    const uint8_t m = uint8_t(0x80 >> (x & 7));
    b = white ? uint8_t(b | m) : uint8_t(b & ~m);
  }

 private:
  int width_ = 0;
  int height_ = 0;
  int rowBytes_ = 0;
  PixelFormat format_ = PixelFormat::None;
  std::unique_ptr<uint8_t[]> pixels_;
  size_t capacity_ = 0;  // bytes of pixels_ (valid while pixels_ is set)
  std::unique_ptr<ImageBuffer> alpha_;
  bool alphaFull_ = true;
};
