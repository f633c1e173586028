// The rules every whole-file writer relies on: temporary name, permissions, symbolic links,
// and a target left as it was (with no temporary behind) whenever a step fails.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <csignal>
#include <system_error>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_test_util.h"
#include "storage/AtomicFile.h"

namespace {

using testfile::ReadFile;
using testfile::WriteFile;

mode_t ModeOf(const QString& path) {
  struct stat st {};
  if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class AtomicFileTest : public ::testing::Test {
 protected:
  QTemporaryDir dir;
  QString Path(const QString& name) const { return dir.path() + QLatin1Char('/') + name; }
  QStringList Entries() const {
    return QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  }
  // Writes `data` to `target` through an AtomicFile and returns the status of the commit.
  static AtomicFile::Status Save(const QString& target, const QByteArray& data) {
    AtomicFile file(target);
    if (AtomicFile::Status s = file.Open(); !s) return s;
    if (AtomicFile::Status s = file.Write(data); !s) return s;
    return file.Commit();
  }
};

TEST_F(AtomicFileTest, TemporaryIsHiddenNextToTheTargetAndGoneAfterCommit) {
  const QString target = Path("out.jpg");
  AtomicFile file(target);
  ASSERT_TRUE(file.Open());
  const QFileInfo temp(file.TemporaryPath());
  EXPECT_EQ(temp.absolutePath(), dir.path());
  EXPECT_TRUE(temp.fileName().startsWith(".out.jpg.")) << temp.fileName().toStdString();
  EXPECT_TRUE(temp.exists());
  EXPECT_FALSE(QFile::exists(target)) << "nothing at the target before the commit";
  ASSERT_TRUE(file.Write("abc"));
  ASSERT_TRUE(file.Commit());
  EXPECT_EQ(ReadFile(target), "abc");
  EXPECT_EQ(Entries(), QStringList{"out.jpg"});
  EXPECT_TRUE(file.TemporaryPath().isEmpty());
}

TEST_F(AtomicFileTest, LongNamesWork) {
  // Names up to the 255-byte limit, also where the cut for the temporary name falls inside
  // a two- or three-byte character.
  const struct {
    const char* what;
    QString name;
  } cases[] = {
      {"ascii 255", QString(251, QLatin1Char('a')) + ".jpg"},
      {"ascii 201", QString(197, QLatin1Char('b')) + ".jpg"},
      {"two-byte characters", QLatin1Char('x') + QString(125, QChar(0x00E9)) + ".jpg"},
      {"three-byte characters", QString(83, QChar(0x6F22)) + ".jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_LE(QFile::encodeName(c.name).size(), 255);
    const QString target = Path(c.name);
    ASSERT_TRUE(WriteFile(target, "old"));
    AtomicFile file(target);
    const AtomicFile::Status opened = file.Open();
    ASSERT_TRUE(opened) << opened.message.toStdString();
    const QByteArray tempName = QFile::encodeName(QFileInfo(file.TemporaryPath()).fileName());
    EXPECT_LE(tempName.size(), 255);
    EXPECT_TRUE(tempName.startsWith('.'));
    // The name survives a round trip through QString: the file is where the name says.
    EXPECT_TRUE(QFileInfo::exists(file.TemporaryPath()));
    // A library writing by name (as the image encoders do) reaches the same file.
    ASSERT_TRUE(WriteFile(file.TemporaryPath(), "new"));
    const AtomicFile::Status committed = file.Commit();
    ASSERT_TRUE(committed) << committed.message.toStdString();
    EXPECT_EQ(ReadFile(target), "new");
    ASSERT_TRUE(QFile::remove(target));
    EXPECT_TRUE(Entries().isEmpty()) << Entries().join(' ').toStdString();
  }
}

TEST_F(AtomicFileTest, Permissions) {
  const mode_t oldMask = ::umask(022);
  const struct {
    const char* what;
    mode_t umask;
    int existing;  // -1: no file before
    int explicitBits;  // -1: the default rule
    mode_t expected;
  } cases[] = {
      {"new file, umask 022", 022, -1, -1, 0644},
      {"new file, umask 077", 077, -1, -1, 0600},
      {"replacing keeps the bits", 022, 0640, -1, 0640},
      {"replacing a read-only file", 022, 0444, -1, 0444},
      {"set-user-ID is not kept", 022, 04755, -1, 0755},
      {"explicit bits on a new file", 022, -1, 0604, 0604},
      {"explicit bits over an existing file", 022, 0600, 0751, 0751},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::umask(c.umask);
    const QString target = Path("perm.png");
    QFile::remove(target);
    if (c.existing >= 0) {
      ASSERT_TRUE(WriteFile(target, "old"));
      ASSERT_EQ(::chmod(QFile::encodeName(target).constData(), static_cast<mode_t>(c.existing)), 0);
    }
    AtomicFile file(target);
    if (c.explicitBits >= 0) file.SetPermissions(static_cast<mode_t>(c.explicitBits));
    ASSERT_TRUE(file.Open());
    // Written by name, as an encoder does: possible even when the result is read-only, and
    // never open to more users than the result.
    EXPECT_EQ(ModeOf(file.TemporaryPath()) & ~c.expected & 077, 0u);
    ASSERT_TRUE(WriteFile(file.TemporaryPath(), "new"));
    ASSERT_TRUE(file.Commit());
    EXPECT_EQ(ModeOf(target), c.expected);
    EXPECT_EQ(ReadFile(target), "new");
  }
  ::umask(oldMask);
}

TEST_F(AtomicFileTest, SymbolicLinkIsReplacedAndWhatItPointsToStays) {
  QTemporaryDir elsewhere;
  const QString original = elsewhere.path() + "/original.jpg";
  ASSERT_TRUE(WriteFile(original, "original"));
  ASSERT_EQ(::chmod(QFile::encodeName(original).constData(), 0600), 0);
  const struct {
    const char* what;
    QString pointsTo;
  } cases[] = {
      {"link to a file elsewhere", original},
      {"dangling link", elsewhere.path() + "/missing.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const QString link = Path("link.jpg");
    QFile::remove(link);
    ASSERT_TRUE(QFile::link(c.pointsTo, link));
    const mode_t mask = ::umask(022);
    const AtomicFile::Status s = Save(link, "new");
    ::umask(mask);
    ASSERT_TRUE(s) << s.message.toStdString();
    EXPECT_FALSE(QFileInfo(link).isSymLink());
    EXPECT_EQ(ReadFile(link), "new");
    EXPECT_EQ(ModeOf(link), 0644u) << "the permissions of a new file";
    EXPECT_EQ(ReadFile(original), "original");
    EXPECT_EQ(ModeOf(original), 0600u);
    EXPECT_FALSE(QFile::exists(elsewhere.path() + "/missing.jpg"));
    EXPECT_EQ(Entries(), QStringList{"link.jpg"});
  }
}

TEST_F(AtomicFileTest, FailureLeavesTheTargetAndNoTemporary) {
  ASSERT_TRUE(WriteFile(Path("keep.txt"), "previous"));

  // Nothing to create the temporary in, or a directory where the file should go.
  const struct {
    const char* what;
    QString target;
    int code;
  } openFailures[] = {
      {"missing folder", Path("no/such/folder/out.jpg"), ENOENT},
      {"target is a directory", dir.path(), EISDIR},
      {"target is a folder name", Path("sub/"), EISDIR},
      {"empty target", QString(), ENOENT},
  };
  ASSERT_TRUE(QDir(dir.path()).mkdir("sub"));
  for (const auto& c : openFailures) {
    SCOPED_TRACE(c.what);
    AtomicFile file(c.target);
    const AtomicFile::Status s = file.Open();
    EXPECT_EQ(s.code, c.code);
    EXPECT_TRUE(s.message.contains(QString::fromStdString(std::generic_category().message(c.code))))
        << s.message.toStdString();
    EXPECT_TRUE(file.TemporaryPath().isEmpty());
    EXPECT_FALSE(file.Write("x"));
    EXPECT_FALSE(file.Commit());
  }
  EXPECT_EQ(Entries(), (QStringList{"keep.txt", "sub"}));

  // Abandoned before the commit: the destructor removes the temporary.
  {
    AtomicFile file(Path("keep.txt"));
    ASSERT_TRUE(file.Open());
    ASSERT_TRUE(file.Write("half"));
  }
  EXPECT_EQ(ReadFile(Path("keep.txt")), "previous");
  EXPECT_EQ(Entries(), (QStringList{"keep.txt", "sub"}));

  // The rename fails: a directory took the target's place after the temporary was made.
  {
    AtomicFile file(Path("late"));
    ASSERT_TRUE(file.Open());
    ASSERT_TRUE(QDir(dir.path()).mkpath("late/inner"));
    ASSERT_TRUE(file.Write("data"));
    const AtomicFile::Status s = file.Commit();
    EXPECT_FALSE(s);
    EXPECT_TRUE(s.message.contains(dir.path() + "/late")) << s.message.toStdString();
    EXPECT_TRUE(QFileInfo(Path("late/inner")).isDir());
    ASSERT_TRUE(QDir(Path("late")).removeRecursively());
  }
  EXPECT_EQ(Entries(), (QStringList{"keep.txt", "sub"}));
}

TEST_F(AtomicFileTest, WriteErrorIsKeptUntilCommit) {
  // A file size limit makes write() fail with EFBIG, also for root.
  const QString target = Path("keep.bin");
  ASSERT_TRUE(WriteFile(target, "previous"));
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  AtomicFile::Status written, again, committed;
  {
    AtomicFile file(target);
    if (file.Open()) {
      written = file.Write(QByteArray(4096, 'x'));
      again = file.Write("y");
      committed = file.Commit();
    }
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(written.code, EFBIG);
  EXPECT_EQ(again.code, EFBIG);
  EXPECT_EQ(committed.code, EFBIG);
  EXPECT_TRUE(committed.message.contains(target)) << committed.message.toStdString();
  EXPECT_EQ(ReadFile(target), "previous");
  EXPECT_EQ(Entries(), QStringList{"keep.bin"});
}

TEST_F(AtomicFileTest, DurableWriteOfANewFile) {
  const QString target = Path("settings.ini");
  AtomicFile file(target, AtomicFile::Durability::Durable);
  ASSERT_TRUE(file.Open());
  ASSERT_TRUE(file.Write("[Settings]\n"));
  ASSERT_TRUE(file.Commit());
  EXPECT_EQ(ReadFile(target), "[Settings]\n");
  // A relative target: its folder is the current one.
  const QString cwd = QDir::currentPath();
  ASSERT_TRUE(QDir::setCurrent(dir.path()));
  const AtomicFile::Status s = [] {
    AtomicFile rel(QStringLiteral("relative.ini"), AtomicFile::Durability::Durable);
    if (AtomicFile::Status o = rel.Open(); !o) return o;
    return rel.Commit();
  }();
  QDir::setCurrent(cwd);
  EXPECT_TRUE(s) << s.message.toStdString();
  EXPECT_EQ(Entries(), (QStringList{"relative.ini", "settings.ini"}));
}

}  // namespace
