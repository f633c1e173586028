#pragma once
// Translation of the user-interface texts that the program builds at run time. Every such
// text is looked up by section and key in a language file; without one (or without the
// key) the built-in English text is used. A user installs a translation by copying a
// "*.lng" file into the folder of the executable.
//
// The language file is the first entry whose name ends in ".lng" (in name order, so the
// choice does not depend on the order of the directory listing) in the folder of the
// executable; only when that folder has no such entry and the program runs installed is
// <prefix>/share/pixmill/ searched the same way. An entry that is not a readable regular
// file (a folder, a pipe, a file over the size cap) gives the built-in texts; it is never
// replaced by a later file.
//
// The file is an INI file ("[Section]" lines, "Key=Text" lines) in UTF-16 with a byte-order
// mark, UTF-8, or Windows-1252 when it is not valid UTF-8. Sections and keys match without
// regard to ASCII case; the first matching key wins; a text is trimmed, one pair of
// enclosing quotation marks is removed, and it is cut to 2,047 characters. A key present
// with an empty text gives the empty text.
//
// The file is read anew whenever its size, modification time or status-change time
// changes, so a change made while the program runs is seen by the next lookup, as if nothing
// were cached. The lookup never writes.
#include <QString>
#include <QStringList>

QString Translate(const QString& section, const QString& key, const QString& def);

// The folders searched for the language file, in order: the executable's folder, then the
// installed data folder when the executable is the installed one.
QStringList LanguageFolders();
// Replaces the folders searched (tests); an empty list restores LanguageFolders().
void SetLanguageFoldersForTesting(const QStringList& folders);

// The path of the first "*.lng" entry of `folder` in name order, or an empty text.
QString FindLanguageEntry(const QString& folder);
// The text of `key` in `section` of the decoded INI text `ini`, or `def`.
QString LookupLanguageText(const QString& ini, const QString& section, const QString& key,
                           const QString& def);

// Longest text a key gives, and the largest language file read (larger ones are ignored).
inline constexpr int kMaxTranslatedText = 2047;
inline constexpr qint64 kMaxLanguageFileBytes = 4 * 1024 * 1024;
