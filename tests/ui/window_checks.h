#pragma once
// Helpers of the main window tests: finding the window's widgets, actions and menus by
// objectName, and writing the files (settings, language files, lists) a test starts from.
#include <QByteArray>
#include <QFile>
#include <QObject>
#include <QString>
#include <QtTest>

namespace windowtest {

template <class T>
T* Find(QObject& root, const char* name) {
  T* found = root.findChild<T*>(QLatin1String(name));
  if (!found) qFatal("no %s", name);
  return found;
}

// Replaces the file's content; a file that cannot be opened fails the test.
inline void WriteFile(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(bytes);
}

}  // namespace windowtest
