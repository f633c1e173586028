#pragma once
// An INI profile file read and written key by key: "[Section]" lines followed by
// "Key=Value" lines. Sections and keys match without regard to ASCII case; the first of
// duplicate keys wins. Every write reaches the disk at once (the file is read again, the one
// key changed and the file replaced as a whole), so keys written by another program
// between two writes survive. Lines this class does not understand are kept as they are.
//
// Values are stored as they stand. A value that a plain line could not hold (line breaks,
// control characters, leading or trailing blanks, a leading quotation mark) is written in
// double quotation marks with \\, \", \r, \n and \t escapes; on reading, a value in
// double quotation marks is unquoted and unescaped, and one in single quotation marks is
// unquoted.
#include <QString>
#include <QStringList>
#include <stdexcept>
#include <vector>

#include "services/TextDecoding.h"

class ProfileWriteError : public std::runtime_error {
 public:
  explicit ProfileWriteError(const QString& path)
      : std::runtime_error(QStringLiteral("Unable to write to %1").arg(path).toStdString()) {}
};

class ProfileFile {
 public:
  // Reads the file now; a missing or unreadable file reads as empty.
  explicit ProfileFile(QString path);

  const QString& Path() const { return path_; }
  // Reads the file again.
  void Reload();

  bool HasKey(const QString& section, const QString& key) const;
  QString ReadString(const QString& section, const QString& key, const QString& def) const;
  // Decimal with an optional sign, or hexadecimal after "$" or "0x"; anything else (also a
  // value beyond 32 bits) yields `def`.
  int ReadInteger(const QString& section, const QString& key, int def) const;
  // An integer, any non-zero value meaning true.
  bool ReadBool(const QString& section, const QString& key, bool def) const;
  QStringList Sections() const;
  QStringList Keys(const QString& section) const;

  // Throw ProfileWriteError ("Unable to write to <path>") when the file cannot be written.
  void WriteString(const QString& section, const QString& key, const QString& value);
  void WriteInteger(const QString& section, const QString& key, int value);
  void WriteBool(const QString& section, const QString& key, bool value);

  // Between Defer() and Flush() the writes above only change the lines held here; Flush()
  // then writes the file once (and throws as they do). Saving many keys so costs one read,
  // one write and one sync instead of one of each per key.
  void Defer() { deferred_ = true; }
  void Flush();

  // Parses a whole integer as ReadInteger does.
  static bool ParseInteger(const QString& text, int& value);

 private:
  struct Line {
    QString text;
    enum Kind { Other, Section, Key } kind = Other;
    QString name;   // section name or key
    QString value;  // decoded value of a key line
  };
  void Parse(const QString& text);
  int FindKey(const QString& section, const QString& key) const;

  QString path_;
  std::vector<Line> lines_;
  TextEncoding encoding_ = TextEncoding::Utf8;
  bool crlf_ = false;
  bool deferred_ = false;
  bool dirty_ = false;
};
