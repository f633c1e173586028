#pragma once
// Helpers shared by the codec and file tests: in-memory inputs and files, pixel access,
// decoding with the checks every decode must pass, the refusal and hostile-input checks of
// the readers, and the command-line tools (an encoder, decoders and inspectors independent
// of ours) that fixtures are made and outputs checked with.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <cctype>
#include <cstring>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "imagefiles/ImageFileIO.h"
#include "imagefiles/codecs/Codec.h"

namespace testutil {

// ---------------------------------------------------------------------------------------
// Bytes and files.

using Bytes = std::vector<uint8_t>;

inline CodecInput Input(const Bytes& b) { return CodecInput{QString(), b.data(), b.size()}; }

inline void Put16(Bytes& b, uint32_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
inline void Put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
inline uint32_t Get16(const Bytes& b, size_t at) { return uint32_t(b[at] | (b[at + 1] << 8)); }
inline uint32_t Get32(const Bytes& b, size_t at) {
  return uint32_t(b[at]) | (uint32_t(b[at + 1]) << 8) | (uint32_t(b[at + 2]) << 16) |
         (uint32_t(b[at + 3]) << 24);
}
// The low `width` bytes of `v`, least significant first.
inline Bytes Le(uint32_t v, int width) {
  Bytes b;
  for (int i = 0; i < width; ++i) b.push_back(uint8_t(v >> (8 * i)));
  return b;
}

// The file's bytes (empty when it cannot be read).
inline Bytes ReadBytes(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  const QByteArray a = f.readAll();
  return Bytes(a.begin(), a.end());
}
inline QByteArray ReadFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
inline bool WriteFile(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}
inline bool WriteFile(const QString& path, const Bytes& bytes) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly) &&
         f.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size())) ==
             qint64(bytes.size());
}

// Writes `img` with `write` into a temporary file and returns the file's bytes.
class TempFiles {
 public:
  QString Path(const QString& name) const { return dir_.filePath(name); }
  Bytes Write(WriteFn write, const ImageBuffer& img, ImageParams& params,
              const QString& name = QStringLiteral("out.bin")) {
    QString error;
    const QString path = Path(name);
    EXPECT_TRUE(write(path, img, params, error)) << error.toStdString();
    return ReadBytes(path);
  }

 private:
  QTemporaryDir dir_;
};

// ---------------------------------------------------------------------------------------
// Pixels.

// Pixel (x, y) as 0x00RRGGBB for readable expectations (Bw1 gives 0 or 0xFFFFFF).
inline uint32_t Rgb(const ImageBuffer& img, int x, int y) {
  if (img.Format() == PixelFormat::Bw1) return img.BwPixel(x, y) ? 0xFFFFFFu : 0u;
  const uint8_t* p = img.Row(y) + x * 3;
  return (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
}
inline void SetRgb(ImageBuffer& img, int x, int y, uint32_t rgb) {
  uint8_t* p = img.Row(y) + x * 3;
  p[0] = uint8_t(rgb);
  p[1] = uint8_t(rgb >> 8);
  p[2] = uint8_t(rgb >> 16);
}

// One pixel as separate channels, for comparisons with a tolerance.
struct Rgb8 {
  uint8_t r, g, b;
};
inline Rgb8 PixelOf(const ImageBuffer& img, int x, int y) {
  const uint8_t* p = img.Row(y) + 3 * x;
  return {p[2], p[1], p[0]};
}

// ---------------------------------------------------------------------------------------
// Decoding.

// Runs `read` over `data`: decodes into `img`, or reads the information only when `img` is
// null. A success delivers a picture of the reported size; a failure carries a message.
inline bool Decode(ReadFn read, const Bytes& data, ImageBuffer* img, ImageParams& params,
                   QString& error) {
  error.clear();
  const bool ok = read(Input(data), img, params, error);
  if (ok && img) {
    EXPECT_EQ(img->Width(), params.Width);
    EXPECT_EQ(img->Height(), params.Height);
  }
  if (!ok) EXPECT_FALSE(error.isEmpty());
  return ok;
}
inline bool Decode(ReadFn read, const Bytes& data, ImageBuffer& img, ImageParams& params,
                   QString* errorOut = nullptr) {
  QString error;
  const bool ok = Decode(read, data, &img, params, error);
  if (errorOut) *errorOut = error;
  return ok;
}

// The reader refuses `data`: it fails with a message and delivers no picture. Returns the
// message for further checks.
inline QString ExpectRefused(ReadFn read, const Bytes& data) {
  ImageBuffer img;
  ImageParams params;
  QString error;
  EXPECT_FALSE(read(Input(data), &img, params, error));
  EXPECT_FALSE(error.isEmpty());
  EXPECT_TRUE(img.IsEmpty());
  return error;
}

// A change to a valid file that must make its reader refuse it: `bytes` written at `offset`.
struct BadPatch {
  const char* name;
  size_t offset;
  Bytes bytes;
};
inline Bytes Patched(Bytes file, const BadPatch& patch) {
  if (patch.offset + patch.bytes.size() > file.size()) {
    ADD_FAILURE() << patch.name << ": patch beyond the end of the file";
    return file;
  }
  std::copy(patch.bytes.begin(), patch.bytes.end(), file.begin() + ptrdiff_t(patch.offset));
  return file;
}
// Each patch, applied alone to `good`, is refused (ExpectRefused).
inline void ExpectPatchesRefused(ReadFn read, const Bytes& good,
                                 const std::vector<BadPatch>& patches) {
  for (const BadPatch& patch : patches) {
    SCOPED_TRACE(patch.name);
    ExpectRefused(read, Patched(good, patch));
  }
}

// Feeds every prefix of `data` and `mutations` copies with one to three damaged bytes to
// the reader (information and decode mode). Nothing may crash; under ASan/UBSan this also
// proves that nothing is read or written out of bounds. A failure carries a message; a
// success delivers a picture within MaxPixels. Returns how many prefixes decoded.
inline int HostileSweep(ReadFn read, const Bytes& data, int mutations = 3000) {
  int prefixesDecoded = 0;
  for (size_t n = 0; n < data.size(); ++n) {
    Bytes cut(data.begin(), data.begin() + ptrdiff_t(n));
    ImageBuffer img;
    ImageParams p;
    QString e;
    read(Input(cut), nullptr, p, e);
    e.clear();
    if (read(Input(cut), &img, p, e)) {
      ++prefixesDecoded;
      EXPECT_FALSE(img.IsEmpty()) << "prefix " << n;
    } else {
      EXPECT_FALSE(e.isEmpty()) << "prefix " << n;
    }
  }
  std::mt19937 rng(12345);
  for (int i = 0; i < mutations && !data.empty(); ++i) {
    Bytes m = data;
    const int edits = 1 + int(rng() % 3);
    for (int k = 0; k < edits; ++k) {
      const size_t at = rng() % m.size();
      const uint32_t kind = rng() % 4;
      m[at] = kind == 0 ? 0xFF : kind == 1 ? 0x00 : kind == 2 ? uint8_t(m[at] ^ (1u << (rng() % 8)))
                                                               : uint8_t(rng());
    }
    ImageBuffer img;
    ImageParams p;
    QString e;
    if (read(Input(m), &img, p, e)) {
      EXPECT_FALSE(img.IsEmpty());
      EXPECT_LE(int64_t(img.Width()) * img.Height(), ImageBuffer::MaxPixels);
    } else {
      EXPECT_FALSE(e.isEmpty()) << "mutation " << i;
    }
  }
  return prefixesDecoded;
}

// ---------------------------------------------------------------------------------------
// Rows handed to a sink.

// Collects the rows a reader hands over into a picture of the size Begin announces, checking
// that they arrive top to bottom and complete; Finish hands the picture over. With
// `refuseBegin` it declines the picture as a sink short of memory does.
class CollectingSink : public RowSink {
 public:
  bool refuseBegin = false;
  int shrink = 1;  // the plan allows a decode this many times smaller each way
  int planned = 0, begun = 0, finished = 0, abandoned = 0;

  Plan PlanFor(const ImageParams& params) override {
    ++planned;
    Plan plan;
    plan.take = true;
    plan.minWidth = params.Width / shrink;
    plan.minHeight = params.Height / shrink;
    return plan;
  }
  bool Begin(int width, int height, PixelFormat format) override {
    ++begun;
    next_ = 0;
    return !refuseBegin && picture_.Allocate(width, height, format);
  }
  bool Rows(const uint8_t* rows, size_t stride, int count) override {
    if (count < 1 || next_ + count > picture_.Height()) {
      ADD_FAILURE() << "rows beyond the picture";
      return false;
    }
    const size_t used = (size_t(picture_.Width()) * size_t(ImageBuffer::BitsPerPixel(picture_.Format())) + 7) / 8;
    for (int i = 0; i < count; ++i) std::memcpy(picture_.Row(next_ + i), rows + size_t(i) * stride, used);
    next_ += count;
    return true;
  }
  bool Finish(ImageBuffer& image) override {
    ++finished;
    EXPECT_EQ(next_, picture_.Height()) << "rows missing";
    image.Swap(picture_);
    picture_.Clear();
    return true;
  }
  void Abandon() override {
    ++abandoned;
    picture_.Clear();
  }

 private:
  ImageBuffer picture_;
  int next_ = 0;
};

// The same picture: size, format, the used bytes of every row, and the alpha channel.
// A row of a table of failing loads through a sink (ExpectSinkLoadFails).
struct SinkFailureCase {
  const char* name;
  const Bytes& file;
  bool refuseBegin;
  const char* error;  // null: the message of the load without a sink
};

// A load through a CollectingSink that fails (a damaged file, or a sink refusing Begin as
// one short of memory): `expected` is the message (null: the message of the load without a
// sink), no picture, the sink begun once, never finished, abandoned once.
inline void ExpectSinkLoadFails(ReadFn read, const Bytes& file, bool refuseBegin,
                                const char* expected) {
  const QString message = expected ? QString::fromLatin1(expected) : ExpectRefused(read, file);
  CollectingSink sink;
  sink.refuseBegin = refuseBegin;
  CodecInput in = Input(file);
  in.sink = &sink;
  ImageBuffer img;
  ImageParams p;
  QString err;
  EXPECT_FALSE(read(in, &img, p, err));
  EXPECT_EQ(err, message);
  EXPECT_TRUE(img.IsEmpty());
  EXPECT_EQ(sink.begun, 1);
  EXPECT_EQ(sink.finished, 0);
  EXPECT_EQ(sink.abandoned, 1);
}

inline void ExpectSamePicture(const ImageBuffer& a, const ImageBuffer& b) {
  ASSERT_EQ(a.Width(), b.Width());
  ASSERT_EQ(a.Height(), b.Height());
  ASSERT_EQ(a.Format(), b.Format());
  const size_t used = (size_t(a.Width()) * size_t(ImageBuffer::BitsPerPixel(a.Format())) + 7) / 8;
  for (int y = 0; y < a.Height(); ++y)
    ASSERT_EQ(std::memcmp(a.Row(y), b.Row(y), used), 0) << "row " << y;
  ASSERT_EQ(a.HasAlpha(), b.HasAlpha());
  if (a.HasAlpha()) {
    EXPECT_EQ(a.HasTransparency(), b.HasTransparency());
    for (int y = 0; y < a.Height(); ++y)
      ASSERT_EQ(std::memcmp(a.AlphaIfAny()->Row(y), b.AlphaIfAny()->Row(y), size_t(a.Width())), 0) << "alpha row " << y;
  }
}

// Loads `path` plainly and through a CollectingSink: the same picture and the same size,
// depth, samples, resolution and palette; the sink is used exactly when `streamed`. Returns
// the params of the load through the sink, for the format's own checks.
inline ImageParams ExpectSinkLoadMatches(const QString& path, bool streamed) {
  ImageBuffer plain, viaSink;
  ImageParams plainParams, sinkParams;
  CollectingSink sink;
  EXPECT_TRUE(LoadImage(path, plain, plainParams).ok);
  EXPECT_TRUE(LoadImage(path, viaSink, sinkParams, &sink).ok);
  ExpectSamePicture(plain, viaSink);
  EXPECT_EQ(sink.finished, streamed ? 1 : 0);
  EXPECT_EQ(sink.planned, streamed ? 1 : 0);
  EXPECT_EQ(sink.abandoned, 0);
  EXPECT_EQ(sinkParams.Width, plainParams.Width);
  EXPECT_EQ(sinkParams.BitsPerSample, plainParams.BitsPerSample);
  EXPECT_EQ(sinkParams.SamplesPerPixel, plainParams.SamplesPerPixel);
  EXPECT_EQ(sinkParams.DpiX, plainParams.DpiX);
  EXPECT_EQ(sinkParams.ColorMap.size(), plainParams.ColorMap.size());
  return sinkParams;
}

// ---------------------------------------------------------------------------------------
// Command-line tools.

inline bool HaveTool(const char* name) {
  return !QStandardPaths::findExecutable(QString::fromLatin1(name)).isEmpty();
}

enum class ToolOutput { StandardOutput, WithErrors };

// Runs a tool (no shell) and returns its standard output, or with WithErrors its standard
// output and error interleaved; a null array when it could not run or crashed.
inline QByteArray RunTool(const QString& program, const QStringList& args, int* exitCode = nullptr,
                          ToolOutput output = ToolOutput::StandardOutput) {
  QProcess p;
  if (output == ToolOutput::WithErrors) p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(program, args);
  if (!p.waitForFinished(60000)) return {};
  if (exitCode) *exitCode = p.exitCode();
  if (p.exitStatus() != QProcess::NormalExit) return {};
  QByteArray out = p.readAllStandardOutput();
  if (out.isNull()) out = QByteArray("");
  return out;
}
// What an inspecting tool printed, errors included, as text for matching and messages.
inline std::string ToolText(const QString& program, const QStringList& args) {
  return RunTool(program, args, nullptr, ToolOutput::WithErrors).toStdString();
}

// ---------------------------------------------------------------------------------------
// JPEG fixtures made and decoded with the command-line JPEG tools.

// A binary PPM of w x h pixels coloured by `fn`.
inline QByteArray MakePpm(int w, int h, const std::function<Rgb8(int, int)>& fn) {
  QByteArray out = QByteArray("P6\n") + QByteArray::number(w) + " " + QByteArray::number(h) + "\n255\n";
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const Rgb8 c = fn(x, y);
      out.append(char(c.r)).append(char(c.g)).append(char(c.b));
    }
  return out;
}

// Four flat quadrants: red, green, blue, white; flat areas survive JPEG nearly exactly.
inline Rgb8 Quadrants(int x, int y, int w, int h) {
  const bool right = x >= w / 2, bottom = y >= h / 2;
  if (!right && !bottom) return {220, 30, 40};
  if (right && !bottom) return {30, 200, 60};
  if (!right && bottom) return {40, 50, 210};
  return {250, 250, 250};
}

// Encodes a PPM with cjpeg; `extra` are additional cjpeg switches.
inline bool MakeJpeg(const QString& ppmPath, const QString& jpgPath, const QStringList& extra = {}) {
  QStringList args = extra;
  args << QStringLiteral("-outfile") << jpgPath << ppmPath;
  int code = -1;
  const QByteArray out = RunTool(QStringLiteral("cjpeg"), args, &code);
  return !out.isNull() && code == 0 && QFile::exists(jpgPath);
}

// A decoded picture from djpeg (P5 or P6), as R, G, B triples.
struct Decoded {
  int width = 0, height = 0, channels = 0;
  QByteArray pixels;
  Rgb8 At(int x, int y) const {
    const auto* p = reinterpret_cast<const uint8_t*>(pixels.constData()) +
                    (size_t(y) * size_t(width) + size_t(x)) * size_t(channels);
    return channels == 1 ? Rgb8{p[0], p[0], p[0]} : Rgb8{p[0], p[1], p[2]};
  }
};

inline Decoded Djpeg(const QString& jpgPath) {
  Decoded d;
  int code = -1;
  const QByteArray out = RunTool(QStringLiteral("djpeg"), {QStringLiteral("-pnm"), jpgPath}, &code);
  if (out.isEmpty() || code != 0) return d;
  // Header: magic, width, height, maxval, one whitespace byte.
  int field = 0, pos = 0;
  int values[4] = {0, 0, 0, 0};
  if (out.size() < 2 || out[0] != 'P' || (out[1] != '5' && out[1] != '6')) return d;
  d.channels = out[1] == '5' ? 1 : 3;
  pos = 2;
  while (field < 3 && pos < out.size()) {
    while (pos < out.size() && isspace(uint8_t(out[pos]))) ++pos;
    int v = 0;
    while (pos < out.size() && isdigit(uint8_t(out[pos]))) v = v * 10 + (out[pos++] - '0');
    values[field++] = v;
  }
  ++pos;
  d.width = values[0];
  d.height = values[1];
  d.pixels = out.mid(pos);
  if (d.pixels.size() != qsizetype(d.width) * d.height * d.channels) d = Decoded();
  return d;
}

// The segments of a JPEG stream up to the first SOS: marker and payload.
struct Segment {
  int marker;
  QByteArray data;
};
inline std::vector<Segment> Segments(const QByteArray& jpg) {
  std::vector<Segment> out;
  qsizetype pos = 2;
  while (pos + 4 <= jpg.size() && uint8_t(jpg[pos]) == 0xFF) {
    const int marker = uint8_t(jpg[pos + 1]);
    const int len = uint8_t(jpg[pos + 2]) << 8 | uint8_t(jpg[pos + 3]);
    out.push_back({marker, jpg.mid(pos + 4, len - 2)});
    if (marker == 0xDA) break;
    pos += 2 + len;
  }
  return out;
}

inline QByteArray SegmentBytes(int marker, const QByteArray& payload) {
  const int len = int(payload.size()) + 2;
  QByteArray s;
  s.append(char(0xFF)).append(char(marker)).append(char(len >> 8)).append(char(len & 0xFF));
  return s + payload;
}

// Inserts segments right after SOI.
inline QByteArray InsertAfterSoi(const QByteArray& jpg, const QByteArray& segments) {
  return jpg.left(2) + segments + jpg.mid(2);
}

}  // namespace testutil
