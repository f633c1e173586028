#pragma once
// Lossless rotation of a JPEG file in place by a quarter turn, as the main window's
// "Rotate Image Left / Right" commands do it.
//
// The compressed data is rotated without decoding (TurboJPEG's transform: 270 degrees for
// Left, 90 for Right; partial blocks at the edge that cannot be rotated are trimmed; every
// extra marker is kept; a progressive source stays progressive). When the file carries
// EXIF, its orientation entry becomes 1 (the pixels are now upright as stored), its pixel
// dimensions follow the rotated size and its embedded thumbnail is replaced by one 160
// pixels wide made from the rotated picture decoded at 1/8 scale. Should the new thumbnail
// not fit the EXIF segment, the thumbnail is dropped rather than left showing the old
// orientation.
//
// Safety: the original file is never moved or renamed. The rotated file is built in memory,
// verified (it decodes completely, to the expected size) and written through AtomicFile (a
// temporary in the same folder renamed over the original only when complete). On any
// failure the original keeps every byte, and no temporary is left behind. Refused at once:
// a path that is not a regular file (a folder, a device), a file without write permission,
// a file that is not JPEG data (left unchanged, NotJpeg set), a file larger than the
// limit below, and a file that changed on disk while it was rotated.
//
// With keepTimestamp the rotated file gets the original's access and modification times
// to the nanosecond; otherwise the modification time is the time of the write.
// UI-free and reentrant: no state is kept between calls.
#include <QByteArray>
#include <QString>

namespace jpegrotate {

enum class Direction { Left, Right };

// Largest file that is rotated (the whole file is held in memory several times over).
constexpr qint64 kMaxFileBytes = qint64(512) * 1024 * 1024;
// Width of the EXIF thumbnail written after a rotation.
constexpr int kThumbnailWidth = 160;

struct Result {
  bool ok = false;
  bool notJpeg = false;  // the file is not JPEG data and was left alone
  QString error;         // why the file was left unchanged (empty on success)
};

// Rotates the file at `path` in place.
Result RotateFile(const QString& path, Direction direction, bool keepTimestamp);

// The same transformation on JPEG bytes in memory: the rotated, EXIF-updated file, or an
// empty array with `error` set. Exposed for tests and other callers that hold the bytes.
QByteArray RotateBytes(const QByteArray& jpeg, Direction direction, QString* error);

}  // namespace jpegrotate
