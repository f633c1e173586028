/*
 * Holds one raster with its own pixel storage and an optional alpha channel, which is itself a
 * Gray8 ImageBuffer whose alphaFull_ flag records whether every value is 255. Allocate is the only
 * place that sets size, format and stride. ConvertToRgb24 and ResizeCanvas build a separate
 * buffer, fill it and Swap it in, so when that allocation fails the image keeps its old contents.
 * capacity_ follows the pixel block through Allocate, Clear, Recycle and Swap so that Allocate can
 * tell when the block can serve again.
 */
#include "imaging/ImageBuffer.h"

#include <algorithm>
#include <cstring>
#include <new>

// A result of 0 (None or an unknown value) makes SizeAllowed refuse the format.
int ImageBuffer::BitsPerPixel(PixelFormat f) {
  switch (f) {
    case PixelFormat::Bw1: return 1;
    case PixelFormat::Gray8: return 8;
    case PixelFormat::Rgb24: return 24;
    default: return 0;
  }
}

// Rounds the row's bits up to whole 32-bit words, in 64 bits so width x 24 cannot overflow: Bw1
// width 10 gives (10 + 31) / 32 = 1 word = 4 bytes, Rgb24 width 5 gives 151 / 32 = 4 words = 16
// bytes.
int64_t ImageBuffer::RowBytesFor(int width, PixelFormat f) {
  return ((int64_t(width) * BitsPerPixel(f) + 31) / 32) * 4;
}

bool ImageBuffer::SizeAllowed(int width, int height, PixelFormat f) {
  if (width < 1 || height < 1 || BitsPerPixel(f) == 0) return false;
  const int64_t rb = RowBytesFor(width, f);
  // rowBytes_ is an int, so the stride must fit one.
  if (rb > INT32_MAX) return false;
  return rb * int64_t(height) <= MaxBytes;
}

bool ImageBuffer::Allocate(int width, int height, PixelFormat format) {
  // The state is reset before any check, so every failing path leaves an empty buffer with no
  // alpha.
  alpha_.reset();
  alphaFull_ = true;
  width_ = height_ = rowBytes_ = 0;
  format_ = PixelFormat::None;
  if (!SizeAllowed(width, height, format)) {
    pixels_.reset();
    capacity_ = 0;
    return false;
  }
  const int64_t rb = RowBytesFor(width, format);
  const size_t bytes = size_t(rb) * size_t(height);
  // Storage this buffer already holds serves again when it is not much larger than needed
  // (a batch's next image of about the same size: no fresh pages for the system to supply).
  uint8_t* p = nullptr;
  // Reuses the block when it is large enough and its surplus is at most a quarter of the need:
  // capacity 1000 serves a request for 900 (surplus 100 <= 225) but not one for 500 (500 > 125).
  // capacity_ keeps the block's real size.
  if (pixels_ && capacity_ >= bytes && capacity_ - bytes <= bytes / 4) {
    // Released so that the reset(p) below does not free the very block it is handed back.
    p = pixels_.release();
  } else {
    pixels_.reset();
    capacity_ = 0;
    p = new (std::nothrow) uint8_t[bytes];
    // pixels_ is already null and capacity_ 0 here, so the buffer is empty.
    if (!p) return false;
    capacity_ = bytes;
  }
  // The pixels are left undefined, but the last word of every row is zeroed so that the
  // row padding (and the unused bits of a 1-bit row) never carries leftover memory into a
  // written file: the same input must give the same output bytes.
  const size_t stride = size_t(rb);
  // The stride is a multiple of 4 and at least 4 (width >= 1), so the last word of each row always
  // lies inside the row.
  for (int y = 0; y < height; ++y) std::memset(p + size_t(y) * stride + stride - 4, 0, 4);
  pixels_.reset(p);
  width_ = width;
  height_ = height;
  rowBytes_ = int(rb);
  format_ = format;
  return true;
}

void ImageBuffer::Assign(const ImageBuffer& source) {
  if (&source == this) return;
  // An empty source frees this buffer's storage but still carries over the source's AlphaFull
  // flag.
  if (source.IsEmpty()) {
    Clear();
    alphaFull_ = source.alphaFull_;
    return;
  }
  // Allocate runs on this buffer itself, so a failure leaves it empty rather than unchanged.
  if (!Allocate(source.width_, source.height_, source.format_)) return;
  std::memcpy(pixels_.get(), source.pixels_.get(), size_t(rowBytes_) * size_t(height_));
  alphaFull_ = source.alphaFull_;
  // The copy constructor runs Assign again, so the alpha channel is copied deeply; without a
  // source alpha none is left, since Allocate dropped it.
  if (source.alpha_) alpha_ = std::make_unique<ImageBuffer>(*source.alpha_);
}

// pixels_ and capacity_ are deliberately kept, so a following Allocate of a similar size can take
// the reuse path.
void ImageBuffer::Recycle() {
  alpha_.reset();
  width_ = height_ = rowBytes_ = 0;
  format_ = PixelFormat::None;
  alphaFull_ = true;
}

void ImageBuffer::Clear() {
  pixels_.reset();
  capacity_ = 0;
  alpha_.reset();
  width_ = height_ = rowBytes_ = 0;
  format_ = PixelFormat::None;
  alphaFull_ = true;
}

void ImageBuffer::Swap(ImageBuffer& other) noexcept {
  // capacity_ moves with pixels_, so each buffer's bookkeeping stays tied to the block it owns.
  std::swap(capacity_, other.capacity_);
  std::swap(width_, other.width_);
  std::swap(height_, other.height_);
  std::swap(rowBytes_, other.rowBytes_);
  std::swap(format_, other.format_);
  std::swap(pixels_, other.pixels_);
  std::swap(alpha_, other.alpha_);
  std::swap(alphaFull_, other.alphaFull_);
}

void ImageBuffer::FillBuffer(Color value) {
  if (IsEmpty()) return;
  switch (format_) {
    case PixelFormat::Rgb24: {
      // Rgb24 stores B, G, R, while Color keeps red in the low byte: 0x0000FF (red) becomes the
      // bytes 0, 0, 255.
      uint8_t px[3] = {ColorBlue(value), ColorGreen(value), ColorRed(value)};
      uint8_t* r0 = Row(0);
      for (int x = 0; x < width_; ++x) std::memcpy(r0 + 3 * x, px, 3);
      // Only the first row is built pixel by pixel; every later row copies it whole, padding
      // included.
      for (int y = 1; y < height_; ++y) std::memcpy(Row(y), r0, size_t(rowBytes_));
      break;
    }
    case PixelFormat::Gray8:
      std::memset(pixels_.get(), int(value & 0xFF), size_t(rowBytes_) * size_t(height_));
      // The Gray8 path is the only one that updates the AlphaFull flag; the memset also fills the
      // row padding with the value.
      alphaFull_ = (value == 255);
      break;
    case PixelFormat::Bw1:
      std::memset(pixels_.get(), value ? 0xFF : 0x00, size_t(rowBytes_) * size_t(height_));
      break;
    default: break;
  }
}

ImageBuffer& ImageBuffer::Alpha() {
  if (!alpha_) {
    alpha_ = std::make_unique<ImageBuffer>();
    // If the parent is empty or the allocation fails, alpha_ still ends up as an empty buffer, so
    // HasAlpha is true from then on.
    if (!IsEmpty() && alpha_->Allocate(width_, height_, PixelFormat::Gray8)) alpha_->FillBuffer(255);
    alpha_->alphaFull_ = true;
  }
  return *alpha_;
}

void ImageBuffer::SetAlphaChannel(ImageBuffer&& alpha) {
  // Neither size nor format is checked; the moved buffer's own AlphaFull flag stays as it was.
  alpha_ = std::make_unique<ImageBuffer>(std::move(alpha));
}

void ImageBuffer::SetAlpha(int x, int y, uint8_t value) {
  ImageBuffer& a = Alpha();
  if (a.IsEmpty() || x < 0 || y < 0 || x >= a.width_ || y >= a.height_) return;
  a.Row(y)[x] = value;
  // Writing 255 never sets the flag back to true; only SyncAlphaFull can do that.
  if (value != 255) a.alphaFull_ = false;
}

void ImageBuffer::SyncAlphaFull() {
  if (!alpha_) return;
  ImageBuffer& a = *alpha_;
  bool full = true;
  // Stops at the first value below 255 and reads only width_ bytes per row; an empty alpha counts
  // as full.
  for (int y = 0; y < a.height_ && full; ++y) {
    const uint8_t* r = a.Row(y);
    for (int x = 0; x < a.width_; ++x)
      if (r[x] != 255) { full = false; break; }
  }
  a.alphaFull_ = full;
}

bool ImageBuffer::IsGrayOnly() const {
  // Bw1 is grey by definition; Gray8 and every other non-Rgb24 format give false.
  if (format_ == PixelFormat::Bw1) return true;
  if (format_ != PixelFormat::Rgb24) return false;
  for (int y = 0; y < height_; ++y) {
    const uint8_t* p = Row(y);
    for (int x = 0; x < width_; ++x, p += 3)
      if (p[0] != p[1] || p[1] != p[2]) return false;
  }
  return true;
}

void ImageBuffer::EnsureFormat(std::initializer_list<PixelFormat> accepted) {
  if (accepted.size() == 0 || IsEmpty()) return;
  for (PixelFormat f : accepted)
    if (f == format_) return;
  ConvertToRgb24();
}

void ImageBuffer::ConvertToRgb24() {
  if (IsEmpty() || format_ == PixelFormat::Rgb24) return;
  ImageBuffer out;
  // On allocation failure the image keeps its old format.
  if (!out.Allocate(width_, height_, PixelFormat::Rgb24)) return;
  for (int y = 0; y < height_; ++y) {
    const uint8_t* s = Row(y);
    uint8_t* d = out.Row(y);
    if (format_ == PixelFormat::Bw1) {
      for (int x = 0; x < width_; ++x) {
        const uint8_t v = ((s[x >> 3] >> (7 - (x & 7))) & 1) ? 255 : 0;
        d[3 * x] = d[3 * x + 1] = d[3 * x + 2] = v;
      }
    } else {  // Gray8
      for (int x = 0; x < width_; ++x) d[3 * x] = d[3 * x + 1] = d[3 * x + 2] = s[x];
    }
  }
  // The alpha channel has the same size, so it moves over unchanged.
  out.alpha_ = std::move(alpha_);
  out.alphaFull_ = alphaFull_;
  Swap(out);
}

void ImageBuffer::CopyRect(const ImageBuffer& source, ImageBuffer& target, int sx, int sy,
                           int tx, int ty, int w, int h) {
  if (source.IsEmpty() || target.IsEmpty()) return;
  const PixelFormat sf = source.format_, tf = target.format_;
  const bool expand = (sf == PixelFormat::Bw1 && tf == PixelFormat::Rgb24);
  if (sf != tf && !expand) return;
  // A negative target position moves the source start and shortens the rectangle.
  if (tx < 0) { sx -= tx; w += tx; tx = 0; }
  if (ty < 0) { sy -= ty; h += ty; ty = 0; }
  if (sx < 0) { tx -= sx; w += sx; sx = 0; }
  if (sy < 0) { ty -= sy; h += sy; sy = 0; }
  if (sx >= source.width_ || sy >= source.height_ || tx >= target.width_ || ty >= target.height_)
    return;
  w = std::min({w, source.width_ - sx, target.width_ - tx});
  h = std::min({h, source.height_ - sy, target.height_ - ty});
  // Catches rectangles that the clipping reduced to nothing or that had no size to begin with.
  if (w <= 0 || h <= 0) return;
  for (int y = 0; y < h; ++y) {
    const uint8_t* s = source.Row(sy + y);
    uint8_t* d = target.Row(ty + y);
    if (expand) {
      for (int x = 0; x < w; ++x) {
        const int bx = sx + x;
        const uint8_t v = ((s[bx >> 3] >> (7 - (bx & 7))) & 1) ? 255 : 0;
        uint8_t* p = d + 3 * (tx + x);
        p[0] = p[1] = p[2] = v;
      }
    } else if (sf == PixelFormat::Bw1) {
      for (int x = 0; x < w; ++x) {
        const int bx = sx + x, dx = tx + x;
        const bool white = (s[bx >> 3] >> (7 - (bx & 7))) & 1;
        const uint8_t m = uint8_t(0x80 >> (dx & 7));
        // Bits are set one at a time, so the other pixels that share a target byte keep their
        // values.
        d[dx >> 3] = white ? uint8_t(d[dx >> 3] | m) : uint8_t(d[dx >> 3] & ~m);
      }
    } else {
      const int bpp = sf == PixelFormat::Rgb24 ? 3 : 1;
      std::memcpy(d + size_t(tx) * bpp, s + size_t(sx) * bpp, size_t(w) * bpp);
    }
  }
}

void ImageBuffer::ResizeCanvas(int newWidth, int newHeight, int hAnchor, int vAnchor, Color fill,
                               uint8_t alphaFill) {
  if (IsEmpty()) return;
  auto offset = [](int anchor, int nsize, int osize) {
    // Centring divides with truncation toward zero: a new size of 11 for an old one of 4 puts the
    // picture at 3. A smaller canvas gives a negative offset, which CopyRect clips (new 4, old 10,
    // centred: source columns 3..6 are kept). Any anchor other than 1 or 2 acts as 0.
    if (anchor == 1) return (nsize - osize) / 2;
    if (anchor == 2) return nsize - osize;
    return 0;
  };
  const int ox = offset(hAnchor, newWidth, width_);
  const int oy = offset(vAnchor, newHeight, height_);
  ImageBuffer out;
  // If the new canvas cannot be allocated, the image stays as it was.
  if (!out.Allocate(newWidth, newHeight, format_)) return;
  // For a Bw1 image, any nonzero fill gives white.
  out.FillBuffer(fill);
  CopyRect(*this, out, 0, 0, ox, oy, width_, height_);
  if (alpha_) {
    // Without memory for the alpha channel the canvas stays as it was, rather than
    // growing without its transparency.
    ImageBuffer na;
    if (!na.Allocate(newWidth, newHeight, PixelFormat::Gray8)) return;
    na.FillBuffer(alphaFill);
    CopyRect(*alpha_, na, 0, 0, ox, oy, width_, height_);
    // The new channel is full only when the old one was and the added border is opaque too.
    na.alphaFull_ = alpha_->alphaFull_ && alphaFill == 255;
    out.alpha_ = std::make_unique<ImageBuffer>(std::move(na));
  }
  Swap(out);
}
