#include "storage/AtomicFile.h"

#include <QFile>
#include <QRandomGenerator>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace {

constexpr qsizetype kMaxNameBytesInTemporary = 200;

QString ErrorText(int code) { return QString::fromStdString(std::generic_category().message(code)); }

// The first `limit` bytes of a UTF-8 name, not ending inside a character.
QByteArray CutName(const QByteArray& name, qsizetype limit) {
  if (name.size() <= limit) return name;
  qsizetype cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.left(cut);
}

// Closes a descriptor and reports the error of the close (on some file systems the first
// report of a failed write).
int CloseReporting(int& fd) {
  if (fd < 0) return 0;
  const int rc = ::close(fd);
  fd = -1;
  return rc != 0 && errno != EINTR ? errno : 0;
}

}  // namespace

AtomicFile::AtomicFile(QString target, Durability durability)
    : target_(std::move(target)), targetBytes_(QFile::encodeName(target_)), durability_(durability) {}

AtomicFile::~AtomicFile() { Discard(); }

void AtomicFile::SetPermissions(mode_t bits) {
  mode_ = bits & 0777;
  explicitMode_ = true;
}

AtomicFile::Status AtomicFile::Fail(int code, const char* what) {
  Discard();
  return {code, QStringLiteral("Cannot %1 \"%2\": %3")
                    .arg(QLatin1String(what), target_, ErrorText(code))};
}

AtomicFile::Status AtomicFile::Open() {
  Discard();
  writeError_ = {};
  const qsizetype slash = targetBytes_.lastIndexOf('/');
  const QByteArray folder = targetBytes_.left(slash + 1);
  const QByteArray name = targetBytes_.mid(slash + 1);
  if (targetBytes_.isEmpty()) return Fail(ENOENT, "create");
  if (name.isEmpty() || name == "." || name == "..") return Fail(EISDIR, "create");

  // lstat: a symbolic link is replaced, so what it points to has no say.
  struct stat existing;
  const bool replaces = ::lstat(targetBytes_.constData(), &existing) == 0;
  if (replaces && S_ISDIR(existing.st_mode)) return Fail(EISDIR, "create");
  const bool keepExisting = replaces && S_ISREG(existing.st_mode);

  qsizetype nameBytes = kMaxNameBytesInTemporary;
  for (int attempt = 0; attempt < 64; ++attempt) {
    const QByteArray suffix =
        QByteArray::number(QRandomGenerator::global()->generate(), 16).rightJustified(8, '0');
    const QByteArray candidate = folder + '.' + CutName(name, nameBytes) + '.' + suffix + ".tmp";
    // 0666 and the umask (or the folder's default ACL): exactly what a plain create gives.
    const int fd = ::open(candidate.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST || errno == EINTR) continue;
      if (errno == ENAMETOOLONG && nameBytes > 0) {
        nameBytes = 0;
        continue;
      }
      return Fail(errno, "create a file next to");
    }
    fd_ = fd;
    tempBytes_ = candidate;
    tempPath_ = QFile::decodeName(candidate);
    break;
  }
  if (fd_ < 0) return Fail(EEXIST, "create a file next to");

  struct stat created;
  if (::fstat(fd_, &created) != 0) return Fail(errno, "create a file next to");
  if (keepExisting) {
    // Owner and group of the replaced file where this process may set them (as root, or a
    // group it belongs to); otherwise they stay this process's.
    if ((existing.st_uid != created.st_uid || existing.st_gid != created.st_gid) &&
        ::fchown(fd_, existing.st_uid, existing.st_gid) != 0)
      (void)::fchown(fd_, static_cast<uid_t>(-1), existing.st_gid);
  }
  if (!explicitMode_) mode_ = (keepExisting ? existing.st_mode : created.st_mode) & 0777;
  // Writable by its owner while written (an encoder reopens it by name), open to nobody
  // the finished file excludes.
  const mode_t writing = mode_ | S_IRUSR | S_IWUSR;
  if ((created.st_mode & 07777) != writing && ::fchmod(fd_, writing) != 0)
    return Fail(errno, "create a file next to");
  return {};
}

AtomicFile::Status AtomicFile::Write(const char* data, size_t size) {
  if (!writeError_) return writeError_;
  if (fd_ < 0) return writeError_ = {EBADF, QStringLiteral("Cannot write \"%1\": %2").arg(target_, ErrorText(EBADF))};
  while (size > 0) {
    const ssize_t n = ::write(fd_, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int code = n < 0 ? errno : EIO;
      return writeError_ = {code, QStringLiteral("Cannot write \"%1\": %2").arg(target_, ErrorText(code))};
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

AtomicFile::Status AtomicFile::Commit() {
  if (tempBytes_.isEmpty()) return Fail(EBADF, "write");
  if (!writeError_) {
    const Status failed = writeError_;
    Discard();
    return failed;
  }
  if (const int err = CloseReporting(fd_)) return Fail(err, "write");

  // By name: an encoder may have put a new file in the temporary's place.
  int fd = ::open(tempBytes_.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(errno, "write");
  struct stat st;
  int err = 0;
  if (::fstat(fd, &st) != 0) err = errno;
  else if (!S_ISREG(st.st_mode)) err = EINVAL;
  else if ((st.st_mode & 07777) != mode_ && ::fchmod(fd, mode_) != 0) err = errno;
  if (!err) {
    struct stat old;
    const bool replacesFile = ::lstat(targetBytes_.constData(), &old) == 0 && S_ISREG(old.st_mode);
    if ((replacesFile || durability_ == Durability::Durable) && ::fsync(fd) != 0) err = errno;
  }
  const int closeErr = CloseReporting(fd);
  if (!err) err = closeErr;
  if (err) return Fail(err, "write");

  if (::rename(tempBytes_.constData(), targetBytes_.constData()) != 0) return Fail(errno, "replace");
  tempBytes_.clear();
  tempPath_.clear();

  if (durability_ == Durability::Durable) {
    const qsizetype slash = targetBytes_.lastIndexOf('/');
    const QByteArray folder = slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : targetBytes_.left(slash);
    const int dir = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The new file is in place either way; a folder that cannot be synced (EINVAL: the file
    // system does not sync folders) is no failure of the write.
    int dirErr = dir < 0 ? errno : (::fsync(dir) != 0 ? errno : 0);
    if (dir >= 0) ::close(dir);
    if (dirErr && dirErr != EINVAL) return Fail(dirErr, "save");
  }
  return {};
}

void AtomicFile::Discard() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!tempBytes_.isEmpty()) ::unlink(tempBytes_.constData());
  tempBytes_.clear();
  tempPath_.clear();
}
