#pragma once
// Writes a file as a whole or not at all: the content goes to a temporary file next to the
// target, which Commit() renames over the target. A reader sees the previous file or the
// complete new one, never a partial one, and a failure at any step leaves the target as it
// was. Every writer of finished files (image outputs, copies, settings, projects, in-place
// rewrites) goes through this class, so these rules hold the same everywhere:
//
// - Temporary name: in the target's folder (rename is atomic only within one file system),
//   hidden: "." + the target's name cut to at most 200 bytes (at a UTF-8 character
//   boundary, so the name survives a round trip through QString) + "." + 8 random hex
//   digits + ".tmp", at most 214 bytes, below the 255-byte limit of a name. Should the file
//   system allow fewer, the target's name is left out of the temporary name. A target name
//   that fits the file system therefore never fails because of its temporary.
// - Permissions: a new file gets what a plain create gives (0666 less the umask, or the
//   folder's default ACL). A file that replaces an existing one keeps the existing file's
//   permission bits (rwx of owner, group and others; never set-user-ID, set-group-ID or
//   sticky) and, where allowed, its owner and group. SetPermissions() overrides both rules
//   (a copy takes the permissions of its source). While it is written, the temporary is
//   never open to more users than the finished file will be.
// - Symbolic links: a target that is a symbolic link is replaced by the new file; the link
//   is never followed, so the file it points to stays untouched and no write can land
//   outside the target's folder (a link planted in an output folder cannot redirect a
//   write, and an output folder of links to originals never overwrites the originals). The
//   new file gets the permissions of a new file. A target that is a directory is an error.
// - Failure: the temporary is removed on every failure and by the destructor when Commit()
//   was not reached or did not succeed; the target is not touched.
// - Durability (fsync): when the new file replaces an existing regular file, its data is
//   synced before the rename, so a crash leaves the previous file or the new one, both
//   complete (without it some file systems keep the rename and lose the unwritten data,
//   leaving an empty file where the previous one was). A new file is not synced by default:
//   a crash can lose only the new file, which the run that made it can make again, while
//   a sync per image made a run over 400 small JPEG images about 1.5 to 2 times as slow
//   (a copy run 2 to 3 times) on ext4. Durability::Durable
//   also syncs a new file and, after the rename, the folder, so that the new content
//   survives a crash once Commit() returns: for files the user cannot make again by
//   running again (settings, projects).
//
// The content is written either with Write() / Descriptor(), or by a library that opens
// TemporaryPath() itself (image encoders). Commit() reopens the temporary by name, so it
// still applies the permissions and syncs when such a library replaced the file.
//
// Not thread-safe; one object per file being written.
#include <QByteArray>
#include <QString>
#include <cstddef>
#include <sys/types.h>

class AtomicFile {
 public:
  enum class Durability { KeepPrevious, Durable };

  // Result of a step: success, or the errno value with a message naming the target and
  // the error text.
  struct Status {
    int code = 0;
    QString message;
    explicit operator bool() const { return code == 0; }
  };

  explicit AtomicFile(QString target, Durability durability = Durability::KeepPrevious);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // The permission bits (0777 mask) the finished file gets instead of the default rules.
  // Call before Open().
  void SetPermissions(mode_t bits);

  // Creates the temporary file. Fails when the folder does not exist or cannot be written,
  // or when the target is a directory.
  Status Open();
  // The temporary's path (empty before Open() and after Commit() or Discard()).
  QString TemporaryPath() const { return tempPath_; }
  // Descriptor open for writing on the temporary, -1 when none.
  int Descriptor() const { return fd_; }
  // Appends to the temporary through Descriptor(). A failure is kept and returned again
  // by Commit().
  Status Write(const char* data, size_t size);
  Status Write(const QByteArray& data) { return Write(data.constData(), static_cast<size_t>(data.size())); }

  // Applies the permissions, syncs as described above and renames the temporary over
  // the target. On failure the temporary is removed and the target left as it was.
  Status Commit();
  // Removes the temporary; the target is not touched.
  void Discard();

 private:
  Status Fail(int code, const char* what);

  QString target_;
  QByteArray targetBytes_;
  QByteArray tempBytes_;
  QString tempPath_;
  Durability durability_;
  int fd_ = -1;
  mode_t mode_ = 0;
  bool explicitMode_ = false;
  Status writeError_;
};
