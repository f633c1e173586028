#pragma once
// The reader-writer bound to one ImageBuffer: decodes by extension or by content, reads
// information without decoding, writes by extension.
#include <QString>

#include "imagefiles/ImageParams.h"
#include "imaging/ImageBuffer.h"

class ImageFileIO {
 public:
  explicit ImageFileIO(ImageBuffer* image = nullptr) : image_(image) {}

  void Bind(ImageBuffer* image) { image_ = image; }
  ImageBuffer* Image() const { return image_; }
  ImageParams& Params() { return params_; }
  const ImageParams& Params() const { return params_; }

  // True when the last load or save did not complete.
  bool IsAborted() const { return aborted_; }
  // Why the last load, save or information read failed (empty on success).
  const QString& LastError() const { return lastError_; }

  // Decodes by extension. The params start from their defaults (nothing of an earlier
  // file is kept) and hold what the file records. A file that cannot be opened raises
  // ImageFileError ("Cannot open file \"path\". reason"); other failures set IsAborted.
  void LoadImageFile(const QString& path);
  // Decodes with the format recognised from the content, else as LoadImageFile.
  void LoadImageFileAuto(const QString& path);
  // Fills the params from headers and metadata, decoding no pixels; never throws. On
  // success the params are their defaults plus what the file records. Failure leaves
  // FileType = NoFormat, the metadata emptied and the other fields as they were.
  void ReadImageInfo(const QString& path);
  // Writes the bound image by the target's extension, through a temporary file renamed
  // into place on success; a failed save leaves an existing target untouched. A file that
  // cannot be created raises ImageFileError ("Cannot create file \"path\". reason"); no
  // writer for the extension or an encoder failure sets IsAborted.
  void SaveImageFile(const QString& path);

 private:
  ImageBuffer* image_ = nullptr;
  ImageParams params_;
  bool aborted_ = false;
  QString lastError_;
};

// Recognises the format from the file's first bytes and, with the extension check,
// reconciles it with the extension's registry entry.
ImageFileFormat DetectFileFormat(const QString& path, bool extensionCheck);
// The same detection over bytes already in memory (no extension reconciliation).
ImageFileFormat DetectFormatFromBytes(const uint8_t* data, size_t size);
