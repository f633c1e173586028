#pragma once
// Reading and writing image files: decoding by extension or by content, information reads
// without decoding, writing by extension.
//
// Every operation takes the buffer and the parameter record it acts on and returns a
// FileResult: success, or the text that tells the user why it failed. Nothing is thrown
// (a failed allocation is "Not enough memory") and nothing is kept between calls, so
// threads (batch workers, a preview, thumbnails) read and write at the same time, each with
// its own buffers and records.
//
// ImageFileIO is the reader-writer of a front end that works on one picture in the
// documented order: load, information read, encoding options and metadata changes, save,
// all on one ImageParams record that it owns. It keeps no buffer: each call names the one
// it acts on.
#include <QString>
#include <utility>

#include "imagefiles/ImageParams.h"
#include "imagefiles/RowSink.h"
#include "imaging/ImageBuffer.h"

// The outcome of one load, information read or save.
struct [[nodiscard]] FileResult {
  bool ok = false;
  QString error;  // the user-visible reason of a failure; empty on success

  explicit operator bool() const { return ok; }
  static FileResult Success() { return {true, QString()}; }
  static FileResult Failure(QString why) { return {false, std::move(why)}; }
};

// Decodes `path` with the reader of its extension into `image`. `params` is replaced by a
// fresh record, whatever it held: on success the defaults plus what the file records (with
// FileName and FileType), on failure the defaults. `image` is replaced only on success.
// Failures: "No file name", "No reader for this file type", the reader's reason, "Not enough
// memory", and for a file that cannot be opened "Cannot open file \"path\". reason" (full
// native path, the system's reason).
FileResult LoadImage(const QString& path, ImageBuffer& image, ImageParams& params);
// As LoadImage, offering the decoded rows to `sink` (see RowSink.h): when the reader and
// the sink agree, `image` receives the picture the sink made of them.
FileResult LoadImage(const QString& path, ImageBuffer& image, ImageParams& params,
                     RowSink* sink);
// As LoadImage, with the reader of the format recognised from the content; content that is
// not recognised is loaded by extension.
FileResult LoadImageAuto(const QString& path, ImageBuffer& image, ImageParams& params);
// Fills `params` from headers and metadata, decoding no pixels. On success `params` is a
// fresh record (the defaults plus what the file records). On failure ("Unknown file format"
// when the content does not match the extension's format, or the reader's reason) FileType
// is NoFormat, FileName the path, the metadata is emptied and the other fields keep their
// earlier values.
FileResult ReadImageInfo(const QString& path, ImageParams& params);
// Writes `image` with `params` by the target's extension, through a temporary file renamed
// into place on success (AtomicFile's rules); a failed save leaves an existing target
// untouched. Success records FileName and FileType in `params`. Failures: "No writer for
// this file type", "No image to save", the encoder's reason, "Not enough memory", and for a
// target that cannot be created or replaced "Cannot create file \"path\". reason".
FileResult SaveImage(const QString& path, const ImageBuffer& image, ImageParams& params);

class ImageFileIO {
 public:
  // The record of the last file read, which the next save writes with.
  ImageParams& Params() { return params_; }
  const ImageParams& Params() const { return params_; }

  // LoadImage, LoadImageAuto, ReadImageInfo and SaveImage on this reader-writer's record.
  FileResult LoadImageFile(const QString& path, ImageBuffer& image, RowSink* sink = nullptr) {
    return LoadImage(path, image, params_, sink);
  }
  FileResult LoadImageFileAuto(const QString& path, ImageBuffer& image) {
    return LoadImageAuto(path, image, params_);
  }
  FileResult ReadImageInfo(const QString& path) { return ::ReadImageInfo(path, params_); }
  FileResult SaveImageFile(const QString& path, const ImageBuffer& image) {
    return SaveImage(path, image, params_);
  }

 private:
  ImageParams params_;
};

// Recognises the format from the file's first bytes and, with the extension check,
// reconciles it with the extension's registry entry.
ImageFileFormat DetectFileFormat(const QString& path, bool extensionCheck);
// The same detection over bytes already in memory (no extension reconciliation).
ImageFileFormat DetectFormatFromBytes(const uint8_t* data, size_t size);
