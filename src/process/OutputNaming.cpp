/*
 * Turns a source file name and the task settings into an output name, then joins output folder,
 * relative folder and name into a target path. The name is built in order: rename with sequence
 * number and optional folder prefix, then converted extension, then extension case.
 */
#include "process/OutputNaming.h"

#include <QStringList>
#include <iterator>

#include "tasks/TaskSettings.h"

QString SequenceNumber(int64_t index, int64_t count) {
  // The width is only a minimum: count 12 and index 4 give "05", while count 1000 and index 999
  // give "1000".
  const int width = count >= 100 ? 3 : count >= 10 ? 2 : 1;
  return QStringLiteral("%1").arg(static_cast<qlonglong>(index + 1), width, 10, QLatin1Char('0'));
}

namespace {
qsizetype ExtensionDot(const QString& name) {
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  if (dot < 0) return -1;
  // A dot inside a folder name is no extension ("a.b/c" gives -1), but a leading dot is one, so
  // ".x" is all extension.
  if (name.lastIndexOf(QLatin1Char('/')) > dot) return -1;
  return dot;
}
}  // namespace

QString ExtensionOf(const QString& name) {
  const qsizetype dot = ExtensionDot(name);
  return dot < 0 ? QString() : name.mid(dot);
}

QString ReplaceExtension(const QString& name, const QString& extension) {
  const qsizetype dot = ExtensionDot(name);
  return (dot < 0 ? name : name.left(dot)) + extension;
}

QString FolderPrefix(const QString& path) {
  qsizetype end = path.size();
  while (end > 0 && path[end - 1] == QLatin1Char('/')) --end;
  // Trailing slashes were skipped above, so "/a/b/" gives end 4, slash 2 and the name "b".
  const qsizetype slash = path.lastIndexOf(QLatin1Char('/'), end - 1);
  return end == 0 ? QString() : path.mid(slash + 1, end - slash - 1);
}

bool IsBlankName(const QString& name) {
  for (QChar c : name)
    if (c.unicode() >= 33) return false;
  return true;
}

QString ConvertExtension(int format) {
  static const char* const exts[] = {".jpg",  ".png",  ".bmp",  ".gif", ".tif",
                                     ".webp", ".avif", ".heic", ".jxl"};
  if (format < 0 || format >= int(std::size(exts))) return {};
  return QString::fromLatin1(exts[format]);
}

QString ApplyExtensionCase(const QString& name, int extensionCase) {
  if (extensionCase != 1 && extensionCase != 2) return name;
  const qsizetype dot = ExtensionDot(name);
  if (dot < 0) return name;
  QString out = name;
  for (qsizetype i = dot + 1; i < out.size(); ++i) {
    const char16_t c = out[i].unicode();
    if (extensionCase == 1 && c >= u'A' && c <= u'Z') out[i] = QChar(c + 32);
    if (extensionCase == 2 && c >= u'a' && c <= u'z') out[i] = QChar(c - 32);
  }
  return out;
}

QString OutputName(const OutputNameInput& in, const TaskSettings& s) {
  QString out = in.name;
  // A blank rename name without prefix leaves the source name. For example, name "x.JPG" in path
  // "/p/Rome/", RenameName "trip", index 2 of 12 and Prefix give "Rometrip03.JPG"; Format 1 makes
  // it "Rometrip03.png", and Extension 2 makes it "Rometrip03.PNG".
  if (in.rename && (s.Prefix || !IsBlankName(s.RenameName))) {
    out = s.RenameName + SequenceNumber(in.index, in.count) + ExtensionOf(in.name);
    if (s.Prefix) out = FolderPrefix(in.path) + out;
  }
  // A copy run keeps the source extension even with Convert checked.
  if (in.convert && !in.copyRun) {
    const QString ext = ConvertExtension(s.Format);
    if (!ext.isEmpty()) out = ReplaceExtension(out, ext);
  }
  return ApplyExtensionCase(out, s.Extension);
}

QString RelativeFolder(const QString& path, bool preserveFolderStructure) {
  if (!preserveFolderStructure) return QStringLiteral("/");
  // Resolved as an absolute path, so that ".." cannot lead out of the output folder.
  QStringList parts;
  // For example, "/x/./y/../z/" becomes "/x/z/", and "../a" becomes "/a".
  for (const QString& part : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
    if (part == QLatin1String(".")) continue;
    if (part == QLatin1String("..")) {
      if (!parts.isEmpty()) parts.removeLast();
      continue;
    }
    parts << part;
  }
  return parts.isEmpty() ? QStringLiteral("/")
                         : QLatin1Char('/') + parts.join(QLatin1Char('/')) + QLatin1Char('/');
}

QString TargetPath(const QString& outputFolder, const QString& relativeFolder,
                   const QString& outputName) {
  QString folder = outputFolder;
  while (folder.endsWith(QLatin1Char('/'))) folder.chop(1);
  QString rel = relativeFolder;
  // For example, "/out//", "a" and "f.jpg" give "/out/a/f.jpg", and an empty relative folder gives
  // "/out/f.jpg".
  if (!rel.startsWith(QLatin1Char('/'))) rel.prepend(QLatin1Char('/'));
  if (!rel.endsWith(QLatin1Char('/'))) rel.append(QLatin1Char('/'));
  return folder + rel + outputName;
}
