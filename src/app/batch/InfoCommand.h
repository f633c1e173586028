#pragma once
// `pixmill-batch --info`: prints the image information of files (headers and metadata
// only, no pixel decode), one line per file, as text or as JSON objects.
#include <QStringList>
#include <QTextStream>

struct ImageParams;

// Returns the exit status: 0 when every file was read, 1 otherwise.
int RunInfo(const QStringList& files, bool json, QTextStream& out, QTextStream& err);

// The metadata groups present in the params of an information read, in a fixed order:
// "EXIF", "GPS", "XMP", "IPTC", "ICC", "comments", "text chunks".
QStringList MetadataGroupsPresent(const ImageParams& params);
