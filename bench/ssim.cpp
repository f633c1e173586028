// bench_ssim A B: the mean structural similarity (SSIM) of two pictures of the same size, printed
// with five decimals. The peer comparison uses it to show how far a faster load path moves the
// result away from the exact one.
//
// Both files are read with the project's own readers and compared on luma,
// Y = (299 R + 587 G + 114 B) / 1000 kept as a real number (no rounding). SSIM is taken over
// 8 x 8 windows moved by 4 pixels in both directions, with uniform weights inside a window and
// the usual constants C1 = (0.01 * 255)^2, C2 = (0.03 * 255)^2; the result is the mean over all
// windows. A side shorter than 8 pixels gives windows as long as that side.
// Exit status: 0 printed, 1 a file could not be read or the sizes differ, 2 wrong usage.
#include <cstdio>
#include <vector>

#include "imagefiles/ImageFileIO.h"

namespace {

bool LoadLuma(const char* path, std::vector<double>& luma, int& width, int& height) {
  ImageBuffer image;
  ImageParams params;
  const FileResult loaded = LoadImage(QString::fromLocal8Bit(path), image, params);
  if (!loaded) {
    std::fprintf(stderr, "%s: %s\n", path, loaded.error.toLocal8Bit().constData());
    return false;
  }
  image.ConvertToRgb24();
  if (image.Format() != PixelFormat::Rgb24 || image.IsEmpty()) {
    std::fprintf(stderr, "%s: cannot convert to RGB\n", path);
    return false;
  }
  width = image.Width();
  height = image.Height();
  luma.resize(size_t(width) * size_t(height));
  for (int y = 0; y < height; ++y) {
    const uint8_t* p = image.Row(y);  // B, G, R
    double* out = luma.data() + size_t(y) * size_t(width);
    for (int x = 0; x < width; ++x, p += 3)
      out[x] = (299.0 * p[2] + 587.0 * p[1] + 114.0 * p[0]) / 1000.0;
  }
  return true;
}

double MeanSsim(const std::vector<double>& a, const std::vector<double>& b, int width,
                int height) {
  constexpr double C1 = (0.01 * 255) * (0.01 * 255);
  constexpr double C2 = (0.03 * 255) * (0.03 * 255);
  constexpr int Window = 8;
  constexpr int Step = 4;
  const int ww = width < Window ? width : Window;
  const int wh = height < Window ? height : Window;
  const double n = double(ww) * double(wh);
  double sum = 0;
  long long windows = 0;
  for (int y0 = 0; y0 + wh <= height; y0 += Step) {
    for (int x0 = 0; x0 + ww <= width; x0 += Step) {
      double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
      for (int y = y0; y < y0 + wh; ++y) {
        const double* pa = a.data() + size_t(y) * size_t(width) + x0;
        const double* pb = b.data() + size_t(y) * size_t(width) + x0;
        for (int x = 0; x < ww; ++x) {
          sa += pa[x];
          sb += pb[x];
          saa += pa[x] * pa[x];
          sbb += pb[x] * pb[x];
          sab += pa[x] * pb[x];
        }
      }
      const double ma = sa / n, mb = sb / n;
      const double va = saa / n - ma * ma, vb = sbb / n - mb * mb, cov = sab / n - ma * mb;
      sum += ((2 * ma * mb + C1) * (2 * cov + C2)) /
             ((ma * ma + mb * mb + C1) * (va + vb + C2));
      ++windows;
    }
  }
  return windows ? sum / double(windows) : 1.0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_ssim A B\n");
    return 2;
  }
  std::vector<double> a, b;
  int wa = 0, ha = 0, wb = 0, hb = 0;
  if (!LoadLuma(argv[1], a, wa, ha) || !LoadLuma(argv[2], b, wb, hb)) return 1;
  if (wa != wb || ha != hb) {
    std::fprintf(stderr, "sizes differ: %d x %d and %d x %d\n", wa, ha, wb, hb);
    return 1;
  }
  std::printf("%.5f\n", MeanSsim(a, b, wa, ha));
  return 0;
}
