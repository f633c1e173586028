/*
 * Builds a palette of at most N colours for an image and then maps colours to indexes in that
 * palette. The constructor tries four strategies in a fixed order. Gray-only images get an even
 * gray ramp. A source palette is reused when it already holds every colour. The image's own
 * distinct colours are used when there are few enough. Otherwise it splits a 5-bit histogram into
 * boxes when N is below 128, or trains a NeuQuant network when N is 128 or more. Impl keeps the
 * chosen mode with its lookup structure: a ColorMap, a bin table, or the network with its green
 * index and an atomic answer cache. index() then dispatches on that mode. The network must run
 * Learn, UnbiasNet, MakePalette and IndexBuild in that order before Search.
 */
#include "imagefiles/ColorQuantizer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include "imaging/IntMath.h"

namespace {

// Red goes in the low byte and blue in the high byte of 24 bits. The top byte stays zero, so
// 0xFFFFFFFF (kEmpty, and the start value of `last`) never equals a packed colour.
inline uint32_t Pack(uint8_t r, uint8_t g, uint8_t b) {
  return uint32_t(r) | (uint32_t(g) << 8) | (uint32_t(b) << 16);
}

// A tiny open-addressing map from packed 24-bit colours to palette indexes (<= 256 keys).
class ColorMap {
 public:
  ColorMap() { keys_.fill(kEmpty); }
  // Returns the stored index, or inserts `value` when absent (returns -1 then).
  int FindOrInsert(uint32_t key, int value) {
    size_t h = Hash(key);
    while (true) {
      if (keys_[h] == kEmpty) {
        keys_[h] = key;
        values_[h] = int16_t(value);
        return -1;
      }
      if (keys_[h] == key) return values_[h];
      h = (h + 1) & (kSize - 1);
    }
  }
  // Follows the same probe order. It can stop at the first empty slot because keys are never
  // removed.
  int Find(uint32_t key) const {
    size_t h = Hash(key);
    while (true) {
      if (keys_[h] == kEmpty) return -1;
      if (keys_[h] == key) return values_[h];
      h = (h + 1) & (kSize - 1);
    }
  }

 private:
  static constexpr size_t kSize = 1024;  // load factor stays below 1/3
  static constexpr uint32_t kEmpty = 0xFFFFFFFFu;
  // A multiplicative hash. Shifting right by 22 keeps the top 10 bits of the product, which picks
  // one of the 1024 slots.
  static size_t Hash(uint32_t key) { return (key * 2654435761u) >> 22; }
  std::array<uint32_t, kSize> keys_;
  std::array<int16_t, kSize> values_{};
};

// Walks every pixel of an Rgb24 or Bw1 image as (b, g, r) without per-pixel calls.
template <typename F>
void ForEachPixel(const ImageBuffer& img, F&& f) {
  // f returns false to end the walk early. The palette checks use this to give up at the first
  // colour that does not fit. Formats other than Bw1 and Rgb24 produce no pixels at all.
  const int w = img.Width(), h = img.Height();
  if (img.Format() == PixelFormat::Bw1) {
    for (int y = 0; y < h; ++y) {
      const uint8_t* row = img.Row(y);
      for (int x = 0; x < w; ++x) {
        // Bits are read most significant first; a set bit is white and a clear bit is black.
        const uint8_t v = ((row[x >> 3] >> (7 - (x & 7))) & 1) ? 255 : 0;
        if (!f(v, v, v)) return;
      }
    }
  } else if (img.Format() == PixelFormat::Rgb24) {
    for (int y = 0; y < h; ++y) {
      const uint8_t* p = img.Row(y);
      // Rgb24 bytes are stored in b, g, r order, which is the order they are passed on in.
      for (int x = 0; x < w; ++x, p += 3)
        if (!f(p[0], p[1], p[2])) return;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Kohonen self-organising map quantiser (NeuQuant), fixed-point as in the original design.
class NeuQuant {
 public:
  // The network starts as a gray ramp in 4-bit fixed point: neuron i gets i*4096/netsize in every
  // channel, so netsize 256 gives 16*i, gray level i. Every frequency starts at an equal share and
  // every bias at zero. radpower_ is sized for the starting radius netsize/8, plus one.
  NeuQuant(const ImageBuffer& img, int netsize) : img_(img), netsize_(netsize) {
    network_.resize(size_t(netsize));
    bias_.assign(size_t(netsize), 0);
    freq_.assign(size_t(netsize), kIntBias / netsize);
    for (int i = 0; i < netsize; ++i) {
      const int v = (i << (kNetBiasShift + 8)) / netsize;
      network_[size_t(i)] = {v, v, v, 0};
    }
    radpower_.assign(size_t(std::max(1, netsize >> 3)) + 1, 0);
  }

  // Visits a sample of pixels. Each sample moves one chosen neuron, and its neighbours by network
  // position, toward that pixel's colour. The learning rate alpha and the radius shrink every
  // delta samples, about kCycles times over the run.
  void Learn() {
    const int64_t pixels = int64_t(img_.Width()) * img_.Height();
    if (pixels <= 0) return;
    const int64_t lengthcount = pixels * 3;
    int samplefac = 1;
    // For 100,000 pixels: (1,300,000 - 26,000) / 148,000 + 2 is about 10.6, which rounds to 11.
    // That gives 9,090 samples, delta 90 and alphadec 33. Below 2000 pixels every pixel is
    // sampled.
    if (pixels >= 2000) {
      const double s = std::nearbyint((13.0 * double(pixels) - 26000.0) / 148000.0 + 2.0);
      samplefac = int(std::clamp(s, 1.0, 30.0));
    }
    const int alphadec = 30 + (samplefac - 1) / 3;
    const int64_t samplepixels = lengthcount / (3 * int64_t(samplefac));
    int64_t delta = samplepixels / kCycles;
    if (delta < 1) delta = 1;  // tiny images: adapt after every sample
    int alpha = kInitAlpha;
    // The radius is kept in 6-bit fixed point; for netsize 256 it starts at 32 neurons. A whole
    // radius below 2 turns off the neighbour updates.
    int radius = (netsize_ >> 3) * kRadiusBias;
    int rad = radius >> kRadiusBiasShift;
    if (rad <= 1) rad = 0;
    SetRadPower(rad, alpha);

    // The step is the first of these primes that does not divide 3 times the pixel count. None of
    // them is 3, so that prime does not divide the pixel count either, and stepping pos by it
    // modulo the count reaches every pixel before any pixel repeats.
    int64_t step;
    if (lengthcount % kPrime1 != 0) step = kPrime1;
    else if (lengthcount % kPrime2 != 0) step = kPrime2;
    else if (lengthcount % kPrime3 != 0) step = kPrime3;
    else step = kPrime4;

    const int w = img_.Width();
    const bool bw = img_.Format() == PixelFormat::Bw1;
    int64_t pos = 0;
    for (int64_t i = 0; i < samplepixels;) {
      // pos counts pixels row by row across the image.
      const int y = int(pos / w), x = int(pos % w);
      int b, g, r;
      if (bw) {
        const int v = ((img_.Row(y)[x >> 3] >> (7 - (x & 7))) & 1) ? 255 : 0;
        b = g = r = v;
      } else {
        const uint8_t* p = img_.Row(y) + 3 * x;
        b = p[0], g = p[1], r = p[2];
      }
      // Scales the colour into the network's 4-bit fixed point.
      b <<= kNetBiasShift, g <<= kNetBiasShift, r <<= kNetBiasShift;
      const int j = Contest(b, g, r);
      AlterSingle(alpha, j, b, g, r);
      if (rad) AlterNeigh(rad, j, b, g, r);
      pos += step;  // wraps around; the step may exceed the pixel count of a tiny image
      if (pos >= pixels) pos %= pixels;
      ++i;
      // Every delta samples, alpha loses 1/alphadec of itself and the radius loses 1/30, and the
      // neighbour weights are recomputed.
      if (i % delta == 0) {
        alpha -= alpha / alphadec;
        radius -= radius / kRadiusDec;
        rad = radius >> kRadiusBiasShift;
        if (rad <= 1) rad = 0;
        SetRadPower(rad, alpha);
      }
    }
  }

  // Rounds each channel from 4-bit fixed point to 0..255: adding 8 before the shift rounds to
  // nearest, so 4088 gives 256, which is clamped to 255. n[3] records the neuron's current
  // position as its colour number, and that number travels with the neuron through the sort in
  // IndexBuild.
  void UnbiasNet() {
    for (int i = 0; i < netsize_; ++i) {
      auto& n = network_[size_t(i)];
      for (int j = 0; j < 3; ++j) {
        int t = (n[size_t(j)] + (1 << (kNetBiasShift - 1))) >> kNetBiasShift;
        n[size_t(j)] = std::clamp(t, 0, 255);
      }
      n[3] = i;
    }
  }

  // Palette in colour-number order (before the sort by green).
  Palette MakePalette() const {
    // Each neuron is stored at its colour number, so the order of the network does not matter
    // here. Neurons hold b, g, r; palette entries hold r, g, b.
    Palette pal(static_cast<size_t>(netsize_));
    for (const auto& n : network_)
      pal[size_t(n[3])] = PaletteEntry{uint8_t(n[2]), uint8_t(n[1]), uint8_t(n[0])};
    return pal;
  }

  // Sorts the network on green and builds the green index for the search.
  void IndexBuild() {
    // A selection sort in ascending green. netindex_[g] becomes the middle of the run of neurons
    // whose green is g. A green value with no neuron points to the first neuron of the next higher
    // green, and green values above the highest point to the last neuron.
    int previouscol = 0, startpos = 0;
    const int maxnetpos = netsize_ - 1;
    for (int i = 0; i < netsize_; ++i) {
      int smallpos = i;
      int smallval = network_[size_t(i)][1];
      for (int j = i + 1; j < netsize_; ++j)
        if (network_[size_t(j)][1] < smallval) smallpos = j, smallval = network_[size_t(j)][1];
      if (i != smallpos) std::swap(network_[size_t(i)], network_[size_t(smallpos)]);
      if (smallval != previouscol) {
        // i is one past the end of the previous run, so a run at positions 4 to 7 gives (4 + 8) >>
        // 1 = 6.
        netindex_[size_t(previouscol)] = (startpos + i) >> 1;
        for (int j = previouscol + 1; j < smallval; ++j) netindex_[size_t(j)] = i;
        previouscol = smallval;
        startpos = i;
      }
    }
    netindex_[size_t(previouscol)] = (startpos + maxnetpos) >> 1;
    for (int j = previouscol + 1; j < 256; ++j) netindex_[size_t(j)] = maxnetpos;
  }

  // Nearest neuron (L1 distance) to a colour; returns its colour number.
  int Search(int b, int g, int r) const {
    // The search spreads up and down from netindex_[g]. Because the network is sorted by green,
    // once the green difference alone reaches bestd, nothing further in that direction can be
    // closer, so that direction stops. 1000 exceeds the largest L1 distance, 765, so the first
    // neuron checked is always taken. On a tie the neuron found first is kept. The return value is
    // p[3], the colour number, not the position.
    int bestd = 1000, best = 0;
    int i = netindex_[size_t(g)], j = i - 1;
    while (i < netsize_ || j >= 0) {
      if (i < netsize_) {
        const auto& p = network_[size_t(i)];
        int dist = p[1] - g;
        if (dist >= bestd) {
          i = netsize_;
        } else {
          ++i;
          if (dist < 0) dist = -dist;
          dist += std::abs(p[0] - b);
          if (dist < bestd) {
            dist += std::abs(p[2] - r);
            if (dist < bestd) bestd = dist, best = p[3];
          }
        }
      }
      if (j >= 0) {
        const auto& p = network_[size_t(j)];
        int dist = g - p[1];
        if (dist >= bestd) {
          j = -1;
        } else {
          --j;
          if (dist < 0) dist = -dist;
          dist += std::abs(p[0] - b);
          if (dist < bestd) {
            dist += std::abs(p[2] - r);
            if (dist < bestd) bestd = dist, best = p[3];
          }
        }
      }
    }
    return best;
  }

 private:
  static constexpr int kCycles = 100;
  static constexpr int kNetBiasShift = 4;
  static constexpr int kIntBiasShift = 16;
  static constexpr int kIntBias = 1 << kIntBiasShift;
  static constexpr int kGammaShift = 10;
  static constexpr int kBetaShift = 10;
  static constexpr int kBeta = kIntBias >> kBetaShift;
  static constexpr int kBetaGamma = kIntBias << (kGammaShift - kBetaShift);
  static constexpr int kRadiusBiasShift = 6;
  static constexpr int kRadiusBias = 1 << kRadiusBiasShift;
  static constexpr int kRadiusDec = 30;
  static constexpr int kAlphaBiasShift = 10;
  static constexpr int kInitAlpha = 1 << kAlphaBiasShift;
  static constexpr int kRadBiasShift = 8;
  static constexpr int kRadBias = 1 << kRadBiasShift;
  static constexpr int kAlphaRadBias = 1 << (kAlphaBiasShift + kRadBiasShift);
  static constexpr int kPrime1 = 499, kPrime2 = 491, kPrime3 = 487, kPrime4 = 503;

  void SetRadPower(int rad, int alpha) {
    // The weight at network distance i is alpha × (rad² - i²) × 256 / rad². It is alpha × 256 at
    // the winner and falls toward zero at rad; for rad 4 and i 2 it is alpha × 192. The vector
    // grows when rad exceeds its size.
    if (size_t(rad) > radpower_.size()) radpower_.resize(size_t(rad));
    for (int i = 0; i < rad; ++i)
      radpower_[size_t(i)] = alpha * (((rad * rad - i * i) * kRadBias) / (rad * rad));
  }

  int Contest(int b, int g, int r) {
    // Tracks both the plain nearest neuron and the neuron with the smallest distance minus bias.
    // Every neuron's frequency loses 1/1024 of itself, and that amount, shifted up by 10, is added
    // to its bias. The plain nearest neuron gains frequency and loses bias. Neurons that seldom
    // win therefore build up bias until they win, which spreads the neurons over the image's
    // colours. The biased winner is the one returned.
    int bestd = INT32_MAX, bestbiasd = INT32_MAX, bestpos = 0, bestbiaspos = 0;
    for (int i = 0; i < netsize_; ++i) {
      const auto& n = network_[size_t(i)];
      const int dist = std::abs(n[0] - b) + std::abs(n[1] - g) + std::abs(n[2] - r);
      if (dist < bestd) bestd = dist, bestpos = i;
      // Bias is in 16-bit fixed point; shifting it down by 12 puts it on the scale of distances
      // between 4-bit fixed-point colours.
      const int biasdist = dist - (bias_[size_t(i)] >> (kIntBiasShift - kNetBiasShift));
      if (biasdist < bestbiasd) bestbiasd = biasdist, bestbiaspos = i;
      const int betafreq = freq_[size_t(i)] >> kBetaShift;
      freq_[size_t(i)] -= betafreq;
      bias_[size_t(i)] += betafreq << kGammaShift;
    }
    freq_[size_t(bestpos)] += kBeta;
    bias_[size_t(bestpos)] -= kBetaGamma;
    return bestbiaspos;
  }

  void AlterSingle(int alpha, int i, int b, int g, int r) {
    // Moves the neuron alpha/1024 of the way toward the sample. alpha starts at 1024, so the first
    // sample sets the winner to exactly that colour.
    auto& n = network_[size_t(i)];
    n[0] -= (alpha * (n[0] - b)) / kInitAlpha;
    n[1] -= (alpha * (n[1] - g)) / kInitAlpha;
    n[2] -= (alpha * (n[2] - r)) / kInitAlpha;
  }

  void AlterNeigh(int rad, int i, int b, int g, int r) {
    // Walks outward on both sides of i at the same time, the q-th pair using radpower_[q]. It
    // stops at distance rad or at either end of the network; lo and hi are exclusive bounds. The
    // product is taken in 64 bits before dividing by 2^18.
    const int lo = std::max(i - rad, -1);
    const int hi = std::min(i + rad, netsize_);
    int j = i + 1, k = i - 1, q = 0;
    while (j < hi || k > lo) {
      const int64_t a = radpower_[size_t(++q)];
      if (j < hi) {
        auto& p = network_[size_t(j)];
        p[0] -= int((a * (p[0] - b)) / kAlphaRadBias);
        p[1] -= int((a * (p[1] - g)) / kAlphaRadBias);
        p[2] -= int((a * (p[2] - r)) / kAlphaRadBias);
        ++j;
      }
      if (k > lo) {
        auto& p = network_[size_t(k)];
        p[0] -= int((a * (p[0] - b)) / kAlphaRadBias);
        p[1] -= int((a * (p[1] - g)) / kAlphaRadBias);
        p[2] -= int((a * (p[2] - r)) / kAlphaRadBias);
        --k;
      }
    }
  }

  const ImageBuffer& img_;
  int netsize_;
  std::vector<std::array<int, 4>> network_;  // b, g, r, colour number
  std::vector<int> bias_, freq_, radpower_;
  std::array<int, 256> netindex_{};
};

// ---------------------------------------------------------------------------------------
// Variance-based box splitting over a 32 x 32 x 32 histogram (top 5 bits per channel).
struct HistBox {
  int lo[3], hi[3];  // inclusive level ranges, R G B
  int64_t count = 0;
  double variance = 0;  // summed squared deviation of the three channels / count
  bool splittable = false;
};

class BoxSplitter {
 public:
  // Counts the pixels in each bin formed by the top 5 bits of each channel.
  explicit BoxSplitter(const ImageBuffer& img) : hist_(32 * 32 * 32, 0) {
    ForEachPixel(img, [&](uint8_t b, uint8_t g, uint8_t r) {
      ++hist_[Bin(r >> 3, g >> 3, b >> 3)];
      return true;
    });
  }

  // Repeatedly splits the splittable box with the largest variance until there are n boxes or no
  // box can be split. A box that Split refuses is marked unsplittable. Each box then becomes one
  // palette entry, whose index is the box's position in the list.
  void Run(int n, Palette& palette, std::vector<int16_t>& binIndex) {
    std::vector<HistBox> boxes;
    HistBox all{{0, 0, 0}, {31, 31, 31}};
    Measure(all);
    boxes.push_back(all);
    while (int(boxes.size()) < n) {
      int pick = -1;
      for (int i = 0; i < int(boxes.size()); ++i)
        if (boxes[size_t(i)].splittable &&
            (pick < 0 || boxes[size_t(i)].variance > boxes[size_t(pick)].variance))
          pick = i;
      if (pick < 0) break;
      HistBox a, b;
      if (!Split(boxes[size_t(pick)], a, b)) {
        boxes[size_t(pick)].splittable = false;
        continue;
      }
      boxes[size_t(pick)] = a;
      boxes.push_back(b);
    }
    palette.clear();
    binIndex.assign(hist_.size(), 0);
    for (size_t i = 0; i < boxes.size(); ++i) {
      const HistBox& bx = boxes[i];
      int64_t s[3] = {0, 0, 0};
      int64_t cnt = 0;
      for (int r = bx.lo[0]; r <= bx.hi[0]; ++r)
        for (int g = bx.lo[1]; g <= bx.hi[1]; ++g)
          for (int b = bx.lo[2]; b <= bx.hi[2]; ++b) {
            const size_t k = Bin(r, g, b);
            // The boxes never overlap and together cover the whole cube, so every bin gets exactly
            // one index.
            binIndex[k] = int16_t(i);
            const int64_t c = hist_[k];
            cnt += c, s[0] += c * r, s[1] += c * g, s[2] += c * b;
          }
      PaletteEntry e;
      if (cnt > 0) {
        // The colour is the rounded count-weighted mean level times 8, so a mean level of 20 gives
        // 160. A box with no pixels keeps the default entry.
        e.r = uint8_t(DivRoundEven(s[0], cnt) * 8);
        e.g = uint8_t(DivRoundEven(s[1], cnt) * 8);
        e.b = uint8_t(DivRoundEven(s[2], cnt) * 8);
      }
      palette.push_back(e);
    }
  }

  // A 15-bit index with red in the high 5 bits and blue in the low 5.
  static size_t Bin(int r, int g, int b) { return (size_t(r) << 10) | (size_t(g) << 5) | size_t(b); }

 private:
  // n is the pixel count, s holds the per-channel sums, and q is the sum of squares over all three
  // channels. Variance is (q - |s|²/n)/n, the mean squared distance to the box's mean colour.
  struct Moments {
    int64_t n = 0, s[3] = {0, 0, 0}, q = 0;
    void Add(const Moments& o) {
      n += o.n, q += o.q;
      for (int c = 0; c < 3; ++c) s[c] += o.s[c];
    }
    double Variance() const {
      if (n == 0) return 0;
      const double sse = double(q) - (double(s[0]) * s[0] + double(s[1]) * s[1] +
                                      double(s[2]) * s[2]) / double(n);
      return sse / double(n);
    }
  };

  // Projects the box onto each axis: per-level moments.
  void Project(const HistBox& bx, Moments proj[3][32]) const {
    for (int a = 0; a < 3; ++a)
      for (int l = 0; l < 32; ++l) proj[a][l] = Moments();
    for (int r = bx.lo[0]; r <= bx.hi[0]; ++r)
      for (int g = bx.lo[1]; g <= bx.hi[1]; ++g)
        for (int b = bx.lo[2]; b <= bx.hi[2]; ++b) {
          const int64_t c = hist_[Bin(r, g, b)];
          if (!c) continue;
          Moments m;
          m.n = c, m.s[0] = c * r, m.s[1] = c * g, m.s[2] = c * b;
          m.q = c * (r * r + g * g + b * b);
          proj[0][r].Add(m), proj[1][g].Add(m), proj[2][b].Add(m);
        }
  }

  // The total is taken from the red axis only, because each pixel appears once on every axis and
  // summing all three would count it three times.
  void Measure(HistBox& bx) const {
    Moments proj[3][32];
    Project(bx, proj);
    Moments tot;
    int occupied[3] = {0, 0, 0};
    for (int a = 0; a < 3; ++a)
      for (int l = 0; l < 32; ++l)
        if (proj[a][l].n) {
          ++occupied[a];
          if (a == 0) tot.Add(proj[a][l]);
        }
    bx.count = tot.n;
    bx.variance = tot.Variance();
    bx.splittable = occupied[0] > 1 || occupied[1] > 1 || occupied[2] > 1;
  }

  // Splits at the axis and position with the smallest summed variance of the halves;
  // both halves keep pixels.
  bool Split(const HistBox& bx, HistBox& outA, HistBox& outB) const {
    // Tries every cut between lo and hi on each axis; a box with red levels 3 to 6 tries cuts
    // after 3, 4 and 5. Cuts that leave a half empty are skipped. The right half's moments are the
    // total minus the left half's.
    Moments proj[3][32];
    Project(bx, proj);
    double best = 0;
    int bestAxis = -1, bestPos = 0;
    for (int a = 0; a < 3; ++a) {
      Moments total;
      for (int l = bx.lo[a]; l <= bx.hi[a]; ++l) total.Add(proj[a][l]);
      Moments left;
      for (int l = bx.lo[a]; l < bx.hi[a]; ++l) {
        left.Add(proj[a][l]);
        if (left.n == 0 || left.n == total.n) continue;
        Moments right;
        right.n = total.n - left.n, right.q = total.q - left.q;
        for (int c = 0; c < 3; ++c) right.s[c] = total.s[c] - left.s[c];
        const double v = left.Variance() + right.Variance();
        if (bestAxis < 0 || v < best) best = v, bestAxis = a, bestPos = l;
      }
    }
    if (bestAxis < 0) return false;
    outA = bx, outB = bx;
    // The halves meet at bestPos and bestPos + 1, so they share no level and together cover the
    // whole box.
    outA.hi[bestAxis] = bestPos;
    outB.lo[bestAxis] = bestPos + 1;
    Measure(outA);
    Measure(outB);
    return true;
  }

  std::vector<int64_t> hist_;
};

}  // namespace

// ---------------------------------------------------------------------------------------
struct ColorQuantizer::Impl {
  enum class Mode { Gray, Exact, Boxes, Neural };
  Mode mode = Mode::Exact;
  int n = 256;
  Palette palette;
  ColorMap exact;                 // Exact mode: colour -> index
  std::vector<int16_t> binIndex;  // Boxes mode: histogram bin -> index
  std::unique_ptr<NeuQuant> net;  // Neural mode
  // Neural mode: remembered answers of the network search, one slot per colour hash;
  // a slot holds valid bit, colour and index, so concurrent callers stay consistent.
  static constexpr size_t kCacheSlots = size_t(1) << 16;
  std::unique_ptr<std::atomic<uint64_t>[]> cache;

  // Squared Euclidean distance over the whole palette; the first minimum wins. It serves
  // Exact-mode colours that are missing from the map.
  int Nearest(uint8_t r, uint8_t g, uint8_t b) const {
    int best = 0, bestd = INT32_MAX;
    for (size_t i = 0; i < palette.size(); ++i) {
      const int dr = palette[i].r - r, dg = palette[i].g - g, db = palette[i].b - b;
      const int d = dr * dr + dg * dg + db * db;
      if (d < bestd) bestd = d, best = int(i);
    }
    return best;
  }
};

ColorQuantizer::ColorQuantizer(const ImageBuffer& image, int n, const Palette* sourcePalette)
    : d(std::make_unique<Impl>()) {
  // A value of 0 or less becomes 1, and anything above 256 becomes 256.
  n = std::clamp(n, 1, 256);
  d->n = n;

  if (!image.IsEmpty() && image.IsGrayOnly()) {
    d->mode = Impl::Mode::Gray;
    d->palette.resize(size_t(n));
    for (int i = 0; i < n; ++i) {
      // The ramp spreads n grays evenly: n = 4 gives 0, 64, 128 and 192.
      const uint8_t v = uint8_t(std::min<int64_t>(255, DivRoundEven(256 * int64_t(i), n)));
      d->palette[size_t(i)] = PaletteEntry{v, v, v};
    }
    return;
  }

  // Palette of a paletted source: reused when every colour of the image is still one of
  // its first N entries (an edited image whose colours left the palette is quantised anew).
  if (sourcePalette && !sourcePalette->empty()) {
    const size_t count = std::min(sourcePalette->size(), size_t(n));
    ColorMap map;
    for (size_t i = 0; i < count; ++i) {
      const PaletteEntry& e = (*sourcePalette)[i];
      map.FindOrInsert(Pack(e.r, e.g, e.b), int(i));  // first equal entry wins
    }
    bool all = true;
    uint32_t last = 0xFFFFFFFFu;
    // `last` skips runs of the same colour. Returning `all` ends the walk at the first colour the
    // palette lacks.
    ForEachPixel(image, [&](uint8_t b, uint8_t g, uint8_t r) {
      const uint32_t key = Pack(r, g, b);
      if (key == last) return true;
      last = key;
      all = map.Find(key) >= 0;
      return all;
    });
    if (all) {
      d->mode = Impl::Mode::Exact;
      d->palette.assign(sourcePalette->begin(), sourcePalette->begin() + ptrdiff_t(count));
      d->exact = map;
      return;
    }
  }

  // Exact colours when at most N distinct ones occur, in order of first appearance.
  {
    ColorMap map;
    Palette pal;
    bool fits = true;
    uint32_t last = 0xFFFFFFFFu;
    // Collects colours in order of first appearance and gives up when an (n+1)th distinct colour
    // turns up.
    ForEachPixel(image, [&](uint8_t b, uint8_t g, uint8_t r) {
      const uint32_t key = Pack(r, g, b);
      if (key == last) return true;
      last = key;
      if (map.Find(key) >= 0) return true;
      if (int(pal.size()) >= n) {
        fits = false;
        return false;
      }
      map.FindOrInsert(key, int(pal.size()));
      pal.push_back(PaletteEntry{r, g, b});
      return true;
    });
    if (fits) {
      d->mode = Impl::Mode::Exact;
      d->palette = std::move(pal);
      d->exact = map;
      return;
    }
  }

  // Images with more than n colours are reduced by box splitting for small palettes and by the
  // network otherwise.
  if (n < 128) {
    d->mode = Impl::Mode::Boxes;
    BoxSplitter splitter(image);
    splitter.Run(n, d->palette, d->binIndex);
  } else {
    d->mode = Impl::Mode::Neural;
    d->net = std::make_unique<NeuQuant>(image, n);
    // The order matters: MakePalette needs the colour numbers set by UnbiasNet, and Search needs
    // the green index built by IndexBuild.
    d->net->Learn();
    d->net->UnbiasNet();
    d->palette = d->net->MakePalette();
    d->net->IndexBuild();
    d->cache.reset(new std::atomic<uint64_t>[Impl::kCacheSlots]);
    // A cleared slot has bit 24 of its high word clear, so it never matches a stored key.
    for (size_t i = 0; i < Impl::kCacheSlots; ++i) d->cache[i].store(0, std::memory_order_relaxed);
  }
}

ColorQuantizer::~ColorQuantizer() = default;

const Palette& ColorQuantizer::palette() const { return d->palette; }

bool ColorQuantizer::isGray() const { return d->mode == Impl::Mode::Gray; }

int ColorQuantizer::index(uint8_t r, uint8_t g, uint8_t b) const {
  switch (d->mode) {
    case Impl::Mode::Gray: {
      // Equal channels are used directly; other colours use the plain mean. With n = 4 and v =
      // 200, 800/256 = 3.125 gives index 3.
      const int v = (r == g && g == b) ? r : (r + g + b) / 3;
      return int(std::min<int64_t>(d->n - 1, DivRoundEven(int64_t(v) * d->n, 256)));
    }
    case Impl::Mode::Exact: {
      const int i = d->exact.Find(Pack(r, g, b));
      return i >= 0 ? i : d->Nearest(r, g, b);
    }
    case Impl::Mode::Boxes:
      // Uses the same top-5-bit bin that BoxSplitter counted the colour in.
      return d->binIndex[BoxSplitter::Bin(r >> 3, g >> 3, b >> 3)];
    case Impl::Mode::Neural: {
      const uint32_t key = Pack(r, g, b);
      // The top 16 bits of the 32-bit product pick one of the 65536 slots. Colours that collide
      // overwrite each other's answers.
      std::atomic<uint64_t>& slot = d->cache[(key * 2654435761u) >> 16];
      const uint64_t v = slot.load(std::memory_order_relaxed);
      // The high word holds the colour with bit 24 set, and the low 16 bits hold the index. The
      // set bit tells a stored black, whose packed value is 0, apart from a cleared slot.
      if ((v >> 32) == (uint64_t(key) | 0x1000000u)) return int(v & 0xFFFF);
      const int i = d->net->Search(b, g, r);
      slot.store((uint64_t(key | 0x1000000u) << 32) | uint64_t(i), std::memory_order_relaxed);
      return i;
    }
  }
  // Reached only for a mode value outside the four cases.
  return 0;
}
