#pragma once
// File helpers of the storage and services tests: a file's bytes, with a marker when it
// cannot be read (so a missing file never compares equal to expected content), and a
// fixture file written whole.
#include <QByteArray>
#include <QFile>
#include <QString>

namespace testfile {

// The file's bytes, or "<missing>" when it cannot be opened.
inline QByteArray ReadFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Writes `data` as the whole file: false when it cannot be opened or not all was written.
inline bool WriteFile(const QString& path, const QByteArray& data) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

}  // namespace testfile
