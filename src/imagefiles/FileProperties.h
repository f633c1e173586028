#pragma once
// What an image file's properties window lists: the file (name, folder, size in bytes,
// modification time), the picture (format, width x height, DPI, colour layout) and every
// metadata group this program's readers find in it: EXIF entries with their values as text
// (Exiv2's readable forms), XMP properties, IPTC data sets, the ICC profile's description
// and the comments of the format (JPEG COM segments, GIF and PNM comments, PNG text, TIFF
// and Targa text fields).
//
// Reading decodes no pixels (ReadImageInfo). A file that cannot be read still gives its
// file rows, with the reason as the "Error" row of the picture group; metadata that cannot
// be parsed is left out (the raw byte count is listed instead). Values are cut to a
// readable length so that a hostile block cannot fill the window. UI-free and reentrant.
#include <QString>
#include <vector>

struct PropertyRow {
  QString group;  // "File", "Image", "EXIF", "XMP", "IPTC", "ICC profile", "Comments"
  QString name;
  QString value;
};

// Longest value shown; longer ones end with an ellipsis.
constexpr int kMaxPropertyValueChars = 2000;

std::vector<PropertyRow> ReadFileProperties(const QString& path);
