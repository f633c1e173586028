#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <sys/stat.h>
#include <unistd.h>

#include "file_test_util.h"
#include "services/ProjectFile.h"

namespace {
using testfile::ReadFile;
using testfile::WriteFile;
// Non-ASCII names: Latin-1, outside Latin-1, outside the Basic Multilingual Plane.
const QStringList kPaths = {QStringLiteral("/photos/a.jpg"),
                            QString::fromUtf8("/fotos/\xC3\xA9t\xC3\xA9/\xC3\xBC.png"),
                            QString::fromUtf8("/\xE5\x86\x99\xE7\x9C\x9F/\xF0\x9F\x93\xB7.tif")};
}  // namespace

// Every encoding a project can be saved in: the exact bytes, and reading them back gives the
// same paths and reports the encoding the next save should keep.
TEST(ProjectFile, RoundTripsInEveryEncoding) {
  QTemporaryDir dir;
  const QString path = dir.path() + "/p.pmf";
  const QByteArray utf8Body = kPaths.join("\r\n").toUtf8() + "\r\n";
  struct Case {
    TextEncoding write;
    QByteArray prefix;     // the mark expected at the start
    TextEncoding readBack;
  };
  const Case cases[] = {
      {TextEncoding::Utf8, "", TextEncoding::Utf8},
      // No project is written in a code page that cannot hold every name.
      {TextEncoding::Windows1252, "", TextEncoding::Utf8},
      {TextEncoding::Utf8Bom, "\xEF\xBB\xBF", TextEncoding::Utf8Bom},
      {TextEncoding::Utf16LE, "\xFF\xFE", TextEncoding::Utf16LE},
      {TextEncoding::Utf16BE, "\xFE\xFF", TextEncoding::Utf16BE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.write));
    QString error;
    ASSERT_TRUE(WriteProjectFile(path, kPaths, c.write, error)) << error.toStdString();
    const QByteArray bytes = ReadFile(path);
    ASSERT_TRUE(bytes.startsWith(c.prefix));
    if (c.readBack == TextEncoding::Utf8 || c.readBack == TextEncoding::Utf8Bom)
      EXPECT_EQ(bytes.mid(c.prefix.size()), utf8Body);
    else
      EXPECT_EQ(bytes.size(), c.prefix.size() + 2 * (kPaths.join("\r\n").size() + 2));
    const ProjectReadResult r = ReadProjectFile(path);
    ASSERT_TRUE(r.ok) << r.error.toStdString();
    EXPECT_EQ(r.paths, kPaths);
    EXPECT_EQ(r.encoding, c.readBack);
    EXPECT_FALSE(r.truncated);
  }
}

TEST(ProjectFile, EmptyListWritesEmptyFile) {
  QTemporaryDir dir;
  const QString path = dir.path() + "/p.pmf";
  QString error;
  ASSERT_TRUE(WriteProjectFile(path, {}, TextEncoding::Utf8, error));
  EXPECT_EQ(ReadFile(path), QByteArray());
  const ProjectReadResult r = ReadProjectFile(path);
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.paths.isEmpty());
}

// Files written by hand or by other tools: every line ending, empty lines, a missing final
// line break, and bytes that are not UTF-8.
TEST(ProjectFile, ReadsLineEndingsAndEncodings) {
  QTemporaryDir dir;
  const QString path = dir.path() + "/p.pmf";
  struct Case {
    const char* name;
    QByteArray bytes;
    QStringList paths;
    TextEncoding encoding;
  };
  const Case cases[] = {
      {"CR LF", "/a\r\n/b\r\n", {"/a", "/b"}, TextEncoding::Utf8},
      {"LF", "/a\n/b\n", {"/a", "/b"}, TextEncoding::Utf8},
      {"CR", "/a\r/b\r", {"/a", "/b"}, TextEncoding::Utf8},
      {"mixed, no final break", "/a\r\n/b\n/c\r/d", {"/a", "/b", "/c", "/d"}, TextEncoding::Utf8},
      {"empty lines", "\r\n\r\n/a\n\n\r\r/b\r\n\r\n", {"/a", "/b"}, TextEncoding::Utf8},
      {"spaces kept", " /a \r\n", {" /a "}, TextEncoding::Utf8},
      {"invalid UTF-8 is Windows-1252", "/caf\xE9\r\n/\x80.jpg\r\n",
       {QString::fromUtf8("/caf\xC3\xA9"), QString::fromUtf8("/\xE2\x82\xAC.jpg")},
       TextEncoding::Windows1252},
      {"UTF-8 mark", "\xEF\xBB\xBF/\xC3\xA9\n", {QString::fromUtf8("/\xC3\xA9")},
       TextEncoding::Utf8Bom},
      {"UTF-16 LE, LF only", QByteArray("\xFF\xFE/\0a\0\n\0/\0b\0", 12), {"/a", "/b"},
       TextEncoding::Utf16LE},
      {"UTF-16 BE", QByteArray("\xFE\xFF\0/\0a\0\r\0\n", 10), {"/a"}, TextEncoding::Utf16BE},
      {"empty file", "", {}, TextEncoding::Utf8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteFile(path, c.bytes));
    const ProjectReadResult r = ReadProjectFile(path);
    ASSERT_TRUE(r.ok) << r.error.toStdString();
    EXPECT_EQ(r.paths, c.paths);
    EXPECT_EQ(r.encoding, c.encoding);
  }
}

TEST(ProjectFile, UnreadableInputFailsWithReason) {
  QTemporaryDir dir;
  const QString missing = dir.path() + "/none.pmf";
  const QString binary = dir.path() + "/photo.jpg";
  ASSERT_TRUE(WriteFile(binary, QByteArray("\xFF\xD8\xFF\xE0\0\x10JFIF\0", 11)));
  const QString binary16 = dir.path() + "/u16.pmf";
  ASSERT_TRUE(WriteFile(binary16, QByteArray("\xFF\xFE/\0\0\0", 6)));
  const QString fifo = dir.path() + "/pipe.pmf";
  ASSERT_EQ(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
  const QString locked = dir.path() + "/locked.pmf";
  ASSERT_TRUE(WriteFile(locked, "/a\r\n"));
  QFile::setPermissions(locked, QFileDevice::WriteOwner);

  struct Case {
    QString path;
    const char* errorPart;
  };
  QList<Case> cases = {{missing, "Cannot open file"},
                       {dir.path(), "not a file"},
                       {fifo, "not a file"},  // would block forever if opened
                       {binary, "not a list of image paths"},
                       {binary16, "not a list of image paths"}};
  if (geteuid() != 0) cases.append({locked, "Cannot open file"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.toStdString());
    const ProjectReadResult r = ReadProjectFile(c.path);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.paths.isEmpty());
    EXPECT_TRUE(r.error.contains(c.errorPart)) << r.error.toStdString();
    EXPECT_TRUE(r.error.contains(c.path)) << r.error.toStdString();
  }
}

// A failed save reports the target and leaves an existing project as it was; a name that
// holds a line break would read back as other files and is refused.
TEST(ProjectFile, FailedWriteKeepsExistingFile) {
  QTemporaryDir dir;
  const QString path = dir.path() + "/p.pmf";
  ASSERT_TRUE(WriteFile(path, "/old\r\n"));
  QString error;
  EXPECT_FALSE(WriteProjectFile(path, {"/a", "/b\n/c"}, TextEncoding::Utf8, error));
  EXPECT_TRUE(error.startsWith("Unable to write to " + path + ": ")) << error.toStdString();
  EXPECT_EQ(ReadFile(path), "/old\r\n");

  const QString noFolder = dir.path() + "/missing/p.pmf";
  error.clear();
  EXPECT_FALSE(WriteProjectFile(noFolder, {"/a"}, TextEncoding::Utf8, error));
  EXPECT_TRUE(error.startsWith("Unable to write to " + noFolder + ": ")) << error.toStdString();
  EXPECT_FALSE(QFile::exists(noFolder));

  const QString asFolder = dir.path() + "/folder.pmf";
  ASSERT_TRUE(QDir().mkdir(asFolder));
  EXPECT_FALSE(WriteProjectFile(asFolder, {"/a"}, TextEncoding::Utf8, error));
  EXPECT_TRUE(QFileInfo(asFolder).isDir());
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"p.pmf"});
}

TEST(ProjectFile, HundredThousandPathsRoundTripQuickly) {
  QTemporaryDir dir;
  const QString path = dir.path() + "/big.pmf";
  QStringList paths;
  for (int i = 0; i < 100000; ++i)
    paths << QStringLiteral("/home/user/Pictures/2023/holiday/IMG_%1.JPG").arg(i, 6, 10, QChar('0'));
  QElapsedTimer t;
  t.start();
  QString error;
  ASSERT_TRUE(WriteProjectFile(path, paths, TextEncoding::Utf8, error));
  const ProjectReadResult r = ReadProjectFile(path);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.paths, paths);
  EXPECT_LT(t.elapsed(), 3000);  // about 50 ms; catches quadratic behaviour only
}

// Hostile sizes: more paths than the limit, and a file larger than is ever read. Both give
// the leading complete lines, flagged as truncated.
TEST(ProjectFile, OversizedFilesAreTruncatedAtLineBoundaries) {
  QTemporaryDir dir;
  const QString many = dir.path() + "/many.pmf";
  {
    QByteArray bytes;
    bytes.reserve(qsizetype(MaxProjectPaths + 1) * 3);
    for (int i = 0; i <= MaxProjectPaths; ++i) bytes += "/a\n";
    ASSERT_TRUE(WriteFile(many, bytes));
  }
  ProjectReadResult r = ReadProjectFile(many);
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.paths.size(), MaxProjectPaths);

  // Lines of 1 MiB of multi-byte characters, so a cut anywhere but at a line break would
  // split a character (and turn the whole text into Windows-1252).
  const QString huge = dir.path() + "/huge.pmf";
  {
    QFile f(huge);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    const QByteArray line = QByteArray("/") + QByteArray("\xC3\xA9").repeated(512 * 1024) + "\n";
    for (int i = 0; i < 130; ++i) ASSERT_EQ(f.write(line), line.size());
  }
  r = ReadProjectFile(huge);
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.encoding, TextEncoding::Utf8);
  EXPECT_GT(r.paths.size(), 10);
  EXPECT_LT(r.paths.size(), 130);
  for (const QString& p : r.paths) ASSERT_EQ(p.size(), 1 + 512 * 1024);
}
