#pragma once
// Helpers shared by the JPEG, metadata and file I/O tests: fixtures made with the
// command-line JPEG tools (an encoder and decoder independent of ours) and Exiv2's tool.
#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <vector>

namespace jpegtest {

inline bool HaveTool(const char* name) {
  return !QStandardPaths::findExecutable(QString::fromLatin1(name)).isEmpty();
}

// Runs a tool; returns its standard output, or a null array when it failed.
inline QByteArray RunTool(const QString& program, const QStringList& args, int* exitCode = nullptr) {
  QProcess p;
  p.start(program, args);
  if (!p.waitForFinished(60000)) return {};
  if (exitCode) *exitCode = p.exitCode();
  if (p.exitStatus() != QProcess::NormalExit) return {};
  QByteArray out = p.readAllStandardOutput();
  if (out.isNull()) out = QByteArray("");
  return out;
}

inline bool WriteFile(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

inline QByteArray ReadFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

struct Rgb {
  uint8_t r, g, b;
};

// A binary PPM of w x h pixels coloured by `fn`.
inline QByteArray MakePpm(int w, int h, const std::function<Rgb(int, int)>& fn) {
  QByteArray out = QByteArray("P6\n") + QByteArray::number(w) + " " + QByteArray::number(h) + "\n255\n";
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const Rgb c = fn(x, y);
      out.append(char(c.r)).append(char(c.g)).append(char(c.b));
    }
  return out;
}

// Four flat quadrants: red, green, blue, white; flat areas survive JPEG nearly exactly.
inline Rgb Quadrants(int x, int y, int w, int h) {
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
  Rgb At(int x, int y) const {
    const auto* p = reinterpret_cast<const uint8_t*>(pixels.constData()) +
                    (size_t(y) * size_t(width) + size_t(x)) * size_t(channels);
    return channels == 1 ? Rgb{p[0], p[0], p[0]} : Rgb{p[0], p[1], p[2]};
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

}  // namespace jpegtest
