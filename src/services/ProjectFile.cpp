#include "services/ProjectFile.h"

#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <system_error>

#include "storage/AtomicFile.h"

namespace {
// A project of a million long paths stays below this; anything larger is read up to here
// (cut back to the last complete line) and reported as truncated, so a hostile or wrongly
// chosen file cannot exhaust memory.
constexpr qint64 kMaxProjectBytes = qint64(128) << 20;

QString ErrorText(int code) { return QString::fromStdString(std::generic_category().message(code)); }

// A NUL byte (or, in UTF-16, a NUL code unit) never occurs in a text file of paths.
ProjectReadResult NotText(const QString& path) {
  ProjectReadResult r;
  r.error = QStringLiteral("The file \"%1\" is not a list of image paths.").arg(path);
  return r;
}

// Splits at CR, LF or CR LF; empty lines are dropped. Stops after `limit` paths.
QStringList SplitLines(const QString& text, int limit, bool& truncated) {
  QStringList out;
  const QChar* p = text.constData();
  const qsizetype n = text.size();
  qsizetype start = 0;
  for (qsizetype i = 0; i <= n; ++i) {
    if (i < n && p[i] != u'\r' && p[i] != u'\n') continue;
    if (i > start) {
      if (out.size() >= limit) {
        truncated = true;
        break;
      }
      out.append(QString(p + start, i - start));
    }
    start = i + 1;
  }
  return out;
}
}  // namespace

ProjectReadResult ReadProjectFile(const QString& path) {
  ProjectReadResult r;
  // Only regular files: a folder cannot be read and a pipe or device would never end.
  const QFileInfo info(path);
  if (info.exists() && !info.isFile()) {
    r.error = QStringLiteral("Cannot open file \"%1\". It is not a file.").arg(path);
    return r;
  }
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    r.error = QStringLiteral("Cannot open file \"%1\". %2").arg(path, file.errorString());
    return r;
  }
  // Read at most the cap plus one byte, so an oversized file (also one whose size the
  // file system does not report, such as a pipe) is known to be truncated.
  QByteArray bytes = file.read(kMaxProjectBytes + 1);
  if (file.error() != QFileDevice::NoError) {
    r.error = QStringLiteral("Cannot read file \"%1\". %2").arg(path, file.errorString());
    return r;
  }
  const bool utf16 = bytes.startsWith("\xFF\xFE") || bytes.startsWith("\xFE\xFF");
  if (bytes.size() > kMaxProjectBytes) {
    // Keep complete lines only. In UTF-8 and Windows-1252 a CR or LF byte is always a
    // character of its own, so the bytes are cut there (a cut inside a UTF-8 character
    // would turn the whole file into Windows-1252); UTF-16 is cut after decoding.
    r.truncated = true;
    bytes.truncate(kMaxProjectBytes);
    if (utf16) {
      bytes.truncate(bytes.size() & ~qsizetype(1));
    } else {
      const qsizetype lastBreak = std::max(bytes.lastIndexOf('\n'), bytes.lastIndexOf('\r'));
      bytes.truncate(lastBreak < 0 ? 0 : lastBreak);
    }
  }
  if (!utf16 && bytes.contains('\0')) return NotText(path);
  QString text = DecodeText(bytes, &r.encoding);
  if (r.truncated && utf16) {
    const qsizetype lastBreak = std::max(text.lastIndexOf(u'\n'), text.lastIndexOf(u'\r'));
    text.truncate(lastBreak < 0 ? 0 : lastBreak);
  }
  if (text.contains(QChar(0))) return NotText(path);
  r.paths = SplitLines(text, MaxProjectPaths, r.truncated);
  r.ok = true;
  return r;
}

bool WriteProjectFile(const QString& path, const QStringList& paths, TextEncoding encoding,
                      QString& error) {
  // A project without a byte-order mark is written as UTF-8 without a mark, whatever the
  // file it came from held: Windows-1252 cannot hold every file name.
  if (encoding == TextEncoding::Windows1252) encoding = TextEncoding::Utf8;
  QString text;
  qsizetype length = 0;
  for (const QString& p : paths) length += p.size() + 2;
  text.reserve(length);
  for (const QString& p : paths) {
    // A name holding a line break would read back as two paths: refuse rather than write a
    // project that names other files.
    if (p.contains(u'\r') || p.contains(u'\n')) {
      error = QStringLiteral("Unable to write to %1: the file name \"%2\" holds a line break")
                  .arg(path, p);
      return false;
    }
    text += p;
    text += QLatin1String("\r\n");
  }
  AtomicFile out(path, AtomicFile::Durability::Durable);
  AtomicFile::Status st = out.Open();
  if (st) st = out.Write(EncodeText(text, encoding));
  if (st) st = out.Commit();
  if (!st) {
    error = QStringLiteral("Unable to write to %1: %2").arg(path, ErrorText(st.code));
    return false;
  }
  error.clear();
  return true;
}
