#include "services/Translate.h"

#include <QCoreApplication>
#include <array>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <algorithm>
#include <sys/stat.h>

#include "services/TextDecoding.h"

namespace {

// section (lower case) -> key (lower case) -> text
using LanguageTable = QHash<QString, QHash<QString, QString>>;

QString CutText(QString text) {
  if (text.size() <= kMaxTranslatedText) return text;
  int n = kMaxTranslatedText;
  if (text.at(n - 1).isHighSurrogate()) --n;  // never leave half a character
  text.truncate(n);
  return text;
}

QString UnquoteValue(QStringView value) {
  value = value.trimmed();
  if (value.size() >= 2) {
    const QChar q = value.front();
    if ((q == u'"' || q == u'\'') && value.back() == q) value = value.mid(1, value.size() - 2);
  }
  return value.toString();
}

LanguageTable ParseLanguageFile(const QString& ini) {
  LanguageTable table;
  QHash<QString, QString>* current = nullptr;
  const QStringView all(ini);
  qsizetype pos = 0;
  while (pos < all.size()) {
    qsizetype end = pos;
    while (end < all.size() && all[end] != u'\n' && all[end] != u'\r') ++end;
    const QStringView line = all.mid(pos, end - pos).trimmed();
    pos = end + 1;
    if (line.isEmpty() || line.front() == u';') continue;
    if (line.front() == u'[') {
      const qsizetype close = line.indexOf(u']');
      if (close < 0) {
        current = nullptr;
        continue;
      }
      current = &table[line.mid(1, close - 1).trimmed().toString().toLower()];
      continue;
    }
    if (!current) continue;
    const qsizetype eq = line.indexOf(u'=');
    if (eq <= 0) continue;
    const QString key = line.left(eq).trimmed().toString().toLower();
    if (key.isEmpty() || current->contains(key)) continue;  // the first of duplicates wins
    current->insert(key, CutText(UnquoteValue(line.mid(eq + 1))));
  }
  return table;
}

QString Find(const LanguageTable& table, const QString& section, const QString& key, const QString& def) {
  const auto s = table.constFind(section.trimmed().toLower());
  if (s == table.constEnd()) return def;
  const auto k = s->constFind(key.trimmed().toLower());
  return k == s->constEnd() ? def : *k;
}

// The last file read, kept while its path, size and modification time stay the same.
struct Cache {
  QMutex mutex;
  QStringList folders;  // test override
  QString path;
  // Identity and version of the file read: device, inode, size, and the modification and
  // status-change times in nanoseconds (a rewrite within one millisecond still shows).
  std::array<qint64, 7> stamp{};
  LanguageTable table;
};
Cache& TheCache() {
  static Cache cache;
  return cache;
}

// Reads the file at `path` into the cache; false when it is not a usable language file.
bool LoadLanguageFile(Cache& cache, const QString& path) {
  struct stat st {};
  // Only regular files are opened: a folder, a pipe or a device never blocks or is read.
  if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size > kMaxLanguageFileBytes)
    return false;
  const std::array<qint64, 7> stamp{qint64(st.st_dev), qint64(st.st_ino), qint64(st.st_size),
                                    qint64(st.st_mtim.tv_sec), qint64(st.st_mtim.tv_nsec),
                                    qint64(st.st_ctim.tv_sec), qint64(st.st_ctim.tv_nsec)};
  if (cache.path == path && cache.stamp == stamp) return true;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return false;
  const QByteArray bytes = file.read(kMaxLanguageFileBytes + 1);
  if (bytes.size() > kMaxLanguageFileBytes) return false;
  cache.table = ParseLanguageFile(DecodeText(bytes));
  cache.path = path;
  cache.stamp = stamp;
  return true;
}

QString Canonical(const QString& path) {
  const QString c = QFileInfo(path).canonicalFilePath();
  return c.isEmpty() ? QDir::cleanPath(path) : c;
}

}  // namespace

QStringList LanguageFolders() {
  QStringList folders;
  const QString exeDir = QCoreApplication::applicationDirPath();
  if (!exeDir.isEmpty()) folders << exeDir;
#if defined(PIXMILL_INSTALL_BINDIR) && defined(PIXMILL_INSTALL_DATADIR) && defined(PIXMILL_DATADIR_FROM_BINDIR)
  // Installed: the executable lives in the configured bin folder, or in a folder of that
  // name in a tree installed under another prefix.
  const QString bin = QStringLiteral(PIXMILL_INSTALL_BINDIR);
  if (!exeDir.isEmpty() && Canonical(exeDir) == Canonical(bin))
    folders << QStringLiteral(PIXMILL_INSTALL_DATADIR);
  else if (!exeDir.isEmpty() && QFileInfo(exeDir).fileName() == QFileInfo(bin).fileName())
    folders << QDir::cleanPath(exeDir + u'/' + QStringLiteral(PIXMILL_DATADIR_FROM_BINDIR));
#endif
  return folders;
}

void SetLanguageFoldersForTesting(const QStringList& folders) {
  Cache& cache = TheCache();
  QMutexLocker lock(&cache.mutex);
  cache.folders = folders;
}

QString FindLanguageEntry(const QString& folder) {
  if (folder.isEmpty()) return {};
  QDir dir(folder);
  // Files and folders alike, hidden ones and broken links too: the first name decides.
  QStringList names = dir.entryList({QStringLiteral("*.lng")},
                                    QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                    QDir::NoSort);
  if (names.isEmpty()) return {};
  std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) { return a.compare(b) < 0; });
  return dir.filePath(names.first());
}

QString LookupLanguageText(const QString& ini, const QString& section, const QString& key, const QString& def) {
  return Find(ParseLanguageFile(ini), section, key, def);
}

QString Translate(const QString& section, const QString& key, const QString& def) {
  Cache& cache = TheCache();
  QMutexLocker lock(&cache.mutex);
  const QStringList folders = cache.folders.isEmpty() ? LanguageFolders() : cache.folders;
  for (const QString& folder : folders) {
    const QString entry = FindLanguageEntry(folder);
    if (entry.isEmpty()) continue;
    if (!LoadLanguageFile(cache, entry)) return def;
    return Find(cache.table, section, key, def);
  }
  return def;
}
