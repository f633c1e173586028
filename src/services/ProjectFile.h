#pragma once
// Project files (*.pmf): one full image path per line, nothing else. Reading honours a
// UTF-8 or UTF-16 byte-order mark and otherwise reads UTF-8, falling back to Windows-1252
// for bytes that are not valid UTF-8; lines may end with CR, LF or both; empty lines are
// dropped. Writing ends every line with CR LF, in UTF-8 without a mark unless the caller
// asks for the encoding (and mark) of a project it opened, and goes through a temporary
// file renamed into place, so a failed save leaves an existing file intact.
#include <QString>
#include <QStringList>

#include "services/TextDecoding.h"

// At most this many paths are read from one file; the rest is ignored (with `truncated`).
inline constexpr int MaxProjectPaths = 1000000;

struct ProjectReadResult {
  bool ok = false;
  QString error;                  // why the file could not be read
  QStringList paths;
  TextEncoding encoding = TextEncoding::Utf8;  // as found (Utf8Bom, Utf16LE/BE: had a mark)
  bool truncated = false;
};
ProjectReadResult ReadProjectFile(const QString& path);

// False with a message ("Unable to write to <path>: reason") on failure.
bool WriteProjectFile(const QString& path, const QStringList& paths, TextEncoding encoding,
                      QString& error);
