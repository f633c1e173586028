#pragma once
// The table of known formats: display names, extensions, reader and writer.
#include <QString>
#include <QStringList>
#include <vector>

#include "imagefiles/ImageFileFormat.h"
#include "imagefiles/codecs/Codec.h"

struct FormatEntry {
  ImageFileFormat format = ImageFileFormat::NoFormat;
  QString displayName;   // "TIFF Bitmap"
  QString extensions;    // "TIF;TIFF;FAX;G3N;G3F;XIF" (upper case, no dots)
  ReadFn reader = nullptr;
  WriteFn writer = nullptr;
};

class FormatRegistry {
 public:
  // The table, built once, in registry order.
  static const std::vector<FormatEntry>& Entries();
  // First entry whose extension list holds `ext` (any case, leading dot ignored), or null.
  static const FormatEntry* FindByExtension(const QString& ext);
  static const FormatEntry* Find(ImageFileFormat format);
  // The writer that SaveImageFile uses for an extension (its own table, then the registry).
  static WriteFn WriterForExtension(const QString& ext, ImageFileFormat* format = nullptr);
};

// The accepted input extensions: every extension of every registry entry with a reader, in
// registry order, lower case without dots ("tif", "tiff", ...). The folder search, the adding
// dialog, drops and the command line all go by this one list.
const QStringList& AcceptedExtensionList();
// True when the file's extension (from the last dot of the name) is in the accepted list.
bool AcceptedExtensions(const QString& fileName);
// "*.tif;*.tiff;...;*.iiq"
QString ImageSearchMask();
// The open-dialog filter: entries as "Description (patterns)", in order.
QStringList ImageFileFilter();
