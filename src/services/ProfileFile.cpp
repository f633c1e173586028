/*
 * Keeps an INI file as a vector of lines, each with its raw text and, for section and key lines, a
 * parsed name and decoded value, so a write can rebuild the file and leave every other line as it
 * was. Reload reads and decodes the bytes, and Parse splits them into lines. FindKey walks the
 * lines, tracking the current section, and every read goes through it. Outside Defer, each write
 * reloads the file, edits one line and then Flush replaces the whole file through ReplaceFile;
 * Defer holds back both the reload and the flush until Flush, and dirty_ records whether anything
 * changed. The line ending and encoding found on reading are reused on writing, except that
 * Windows-1252 becomes UTF-8.
 */
#include "services/ProfileFile.h"

#include <QFile>

#include "storage/AtomicFile.h"

namespace {

// Only ASCII a..z are shifted down by 32 to A..Z, so "section" matches "SECTION", but non-ASCII
// letters must match exactly. Strings of different lengths never match.
bool SameName(const QString& a, const QString& b) {
  if (a.size() != b.size()) return false;
  for (qsizetype i = 0; i < a.size(); ++i) {
    char16_t x = a[i].unicode(), y = b[i].unicode();
    if (x >= u'a' && x <= u'z') x -= 32;
    if (y >= u'a' && y <= u'z') y -= 32;
    if (x != y) return false;
  }
  return true;
}

// Single quotes are only stripped, with no escape handling. Inside double quotes, \\, \", \n, \r
// and \t are decoded, and any other backslash pair is kept as written. Example: "a\tb" in quotes
// becomes a, tab, b.
QString Unquote(const QString& raw) {
  if (raw.size() >= 2 && raw.front() == QLatin1Char('\'') && raw.back() == QLatin1Char('\''))
    return raw.mid(1, raw.size() - 2);
  // A lone quote character or unquoted text comes back unchanged.
  if (raw.size() < 2 || raw.front() != QLatin1Char('"') || raw.back() != QLatin1Char('"'))
    return raw;
  QString out;
  const QString inner = raw.mid(1, raw.size() - 2);
  out.reserve(inner.size());
  for (qsizetype i = 0; i < inner.size(); ++i) {
    const QChar c = inner[i];
    // A backslash in the last position has nothing to escape and is copied by the fallthrough
    // below.
    if (c == QLatin1Char('\\') && i + 1 < inner.size()) {
      const QChar n = inner[i + 1];
      if (n == QLatin1Char('\\') || n == QLatin1Char('"')) {
        out += n;
        ++i;
        continue;
      }
      if (n == QLatin1Char('n') || n == QLatin1Char('r') || n == QLatin1Char('t')) {
        out += n == QLatin1Char('n') ? QLatin1Char('\n') : n == QLatin1Char('r') ? QLatin1Char('\r')
                                                                                 : QLatin1Char('\t');
        ++i;
        continue;
      }
    }
    out += c;
  }
  return out;
}

// Quoting is needed when reading back would otherwise change the value: Parse trims edge blanks, a
// leading quote could be taken for quoting, and a control character such as a line break would
// split the line. A value with only backslashes stays bare, because Unquote decodes escapes only
// inside double quotes.
bool NeedsQuotes(const QString& v) {
  if (v.isEmpty()) return false;
  if (v.front().isSpace() || v.back().isSpace()) return true;
  if (v.front() == QLatin1Char('"') || v.front() == QLatin1Char('\'')) return true;
  for (QChar c : v)
    if (c.unicode() < 32) return true;
  return false;
}

// Only backslash, double quote, CR, LF and tab are escaped; other control characters go inside the
// quotes as they are. Example: a value holding a real line break between a and b is written as
// "a\nb" in quotes, and Unquote restores the break.
QString Quote(const QString& v) {
  if (!NeedsQuotes(v)) return v;
  QString out = QStringLiteral("\"");
  for (QChar c : v) {
    switch (c.unicode()) {
      case u'\\': out += QLatin1String("\\\\"); break;
      case u'"': out += QLatin1String("\\\""); break;
      case u'\r': out += QLatin1String("\\r"); break;
      case u'\n': out += QLatin1String("\\n"); break;
      case u'\t': out += QLatin1String("\\t"); break;
      default: out += c;
    }
  }
  return out + QLatin1Char('"');
}

// Replaces the file as a whole through a temporary file, so a reader never sees a
// half-written file, and synced so that a crash keeps the settings written last.
bool ReplaceFile(const QString& path, const QByteArray& data) {
  AtomicFile file(path, AtomicFile::Durability::Durable);
  // Stops at the first step that fails; a false result makes Flush throw ProfileWriteError.
  return file.Open() && file.Write(data) && file.Commit();
}

}  // namespace

// The file is read at once, so reads need no further call.
ProfileFile::ProfileFile(QString path) : path_(std::move(path)) { Reload(); }

// Encoding and line ending are reset first, so a missing or unreadable file acts as an empty one,
// to be written as UTF-8 with LF. Any changes held in lines_ but not yet flushed are dropped.
void ProfileFile::Reload() {
  lines_.clear();
  encoding_ = TextEncoding::Utf8;
  crlf_ = false;
  QFile f(path_);
  if (!f.open(QIODevice::ReadOnly)) return;
  const QByteArray bytes = f.readAll();
  // DecodeText stores the encoding it found in encoding_, which Flush writes back.
  Parse(DecodeText(bytes, &encoding_));
}

// A single CR LF anywhere makes crlf_ true, and Flush then ends every line with CR LF. A lone CR
// stays inside its line's text. Blank and ';' lines are kept as Other, so they are written back
// unchanged.
void ProfileFile::Parse(const QString& text) {
  crlf_ = text.contains(QLatin1String("\r\n"));
  QString body = text;
  body.replace(QLatin1String("\r\n"), QLatin1String("\n"));
  const QStringList rows = body.split(QLatin1Char('\n'));
  for (qsizetype i = 0; i < rows.size(); ++i) {
    // Example: "a\nb\n" splits into "a", "b" and "", and only two lines are kept; Flush adds a
    // break after each line, which restores the final one.
    if (i == rows.size() - 1 && rows[i].isEmpty()) break;  // after the last line break
    Line line;
    line.text = rows[i];
    const QString t = rows[i].trimmed();
    // Only the opening bracket is required. Without ']' the rest of the line is the name, and text
    // after ']' is ignored. Example: "[ Resize ] ;x" gives the name "Resize".
    if (t.startsWith(QLatin1Char('['))) {
      const qsizetype close = t.indexOf(QLatin1Char(']'));
      line.kind = Line::Section;
      line.name = (close < 0 ? t.mid(1) : t.mid(1, close - 1)).trimmed();
    } else if (!t.startsWith(QLatin1Char(';'))) {
      // eq > 0 needs a name before '='. A line starting with '=' or holding no '=' stays Other.
      // The split is at the first '=', so a value may contain '='.
      const qsizetype eq = t.indexOf(QLatin1Char('='));
      if (eq > 0) {
        line.kind = Line::Key;
        line.name = t.left(eq).trimmed();
        line.value = Unquote(t.mid(eq + 1).trimmed());
      }
    }
    lines_.push_back(std::move(line));
  }
}

// Returns the index of the first matching key, or -1. Each header sets inSection again, so keys
// under a repeated header of the same section are searched too. Keys before the first header
// belong to no section and are never found.
int ProfileFile::FindKey(const QString& section, const QString& key) const {
  bool inSection = false;
  for (size_t i = 0; i < lines_.size(); ++i) {
    const Line& l = lines_[i];
    if (l.kind == Line::Section) inSection = SameName(l.name, section);
    else if (inSection && l.kind == Line::Key && SameName(l.name, key)) return static_cast<int>(i);
  }
  return -1;
}

bool ProfileFile::HasKey(const QString& section, const QString& key) const {
  return FindKey(section, key) >= 0;
}

QString ProfileFile::ReadString(const QString& section, const QString& key,
                                const QString& def) const {
  const int i = FindKey(section, key);
  return i < 0 ? def : lines_[static_cast<size_t>(i)].value;
}

// After an optional sign and a "$" or "0x"/"0X" prefix, only digits of the base are allowed, so
// inner blanks, a second sign or a trailing letter make it fail.
bool ProfileFile::ParseInteger(const QString& text, int& value) {
  QString t = text.trimmed();
  if (t.isEmpty()) return false;
  bool negative = false;
  if (t.front() == QLatin1Char('-') || t.front() == QLatin1Char('+')) {
    negative = t.front() == QLatin1Char('-');
    t.remove(0, 1);
  }
  int base = 10;
  if (t.startsWith(QLatin1Char('$'))) {
    base = 16;
    t.remove(0, 1);
  } else if (t.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) {
    base = 16;
    t.remove(0, 2);
  }
  if (t.isEmpty()) return false;
  for (QChar c : t) {
    const bool digit = c >= QLatin1Char('0') && c <= QLatin1Char('9');
    const bool hex = base == 16 && ((c >= QLatin1Char('a') && c <= QLatin1Char('f')) ||
                                    (c >= QLatin1Char('A') && c <= QLatin1Char('F')));
    if (!digit && !hex) return false;
  }
  bool ok = false;
  const qulonglong magnitude = t.toULongLong(&ok, base);
  if (!ok) return false;
  // Example: "$80000000" is 2147483648, which fits in 32 bits, so it gives INT_MIN. "-$1" skips
  // this branch and gives -1 below. "$100000000" exceeds 32 bits and fails the check below.
  if (base == 16 && !negative && magnitude <= 0xFFFFFFFFull) {
    // Hexadecimal spells the 32 bits, as "$FFFFFFFF" for -1.
    value = static_cast<int>(static_cast<uint32_t>(magnitude));
    return true;
  }
  // The negative limit admits 2147483648, so "-2147483648" gives INT_MIN. The negation is done in
  // long long, so the int never overflows.
  if (negative ? magnitude > 2147483648ull : magnitude > 2147483647ull) return false;
  value = negative ? static_cast<int>(-static_cast<long long>(magnitude)) : static_cast<int>(magnitude);
  return true;
}

// A key whose value does not parse gives def, just as a missing key does.
int ProfileFile::ReadInteger(const QString& section, const QString& key, int def) const {
  const int i = FindKey(section, key);
  if (i < 0) return def;
  int value = 0;
  return ParseInteger(lines_[static_cast<size_t>(i)].value, value) ? value : def;
}

// Only integers count, so "true" in the file fails to parse and gives def.
bool ProfileFile::ReadBool(const QString& section, const QString& key, bool def) const {
  return ReadInteger(section, key, def ? 1 : 0) != 0;
}

// Headers come in file order with duplicates included, each name trimmed as written.
QStringList ProfileFile::Sections() const {
  QStringList out;
  for (const Line& l : lines_)
    if (l.kind == Line::Section) out << l.name;
  return out;
}

// Collects the keys under every matching header, duplicates included, whereas FindKey returns only
// the first.
QStringList ProfileFile::Keys(const QString& section) const {
  QStringList out;
  bool inSection = false;
  for (const Line& l : lines_) {
    if (l.kind == Line::Section) inSection = SameName(l.name, section);
    else if (inSection && l.kind == Line::Key) out << l.name;
  }
  return out;
}

// Outside Defer, the reload makes the change land on what is on disk now. The line is rebuilt as
// key=quoted value, so the old line's spacing and trailing text are replaced.
void ProfileFile::WriteString(const QString& section, const QString& key, const QString& value) {
  if (!deferred_) Reload();
  Line line;
  line.kind = Line::Key;
  line.name = key;
  line.value = value;
  line.text = key + QLatin1Char('=') + Quote(value);

  // Only the first of duplicate keys is replaced, which is the one reads return.
  const int existing = FindKey(section, key);
  if (existing >= 0) {
    lines_[static_cast<size_t>(existing)] = line;
  } else {
    // After the last key of the section, or a new section at the end.
    int sectionAt = -1;
    // Finds the first header of the section; the new key goes under it.
    for (size_t i = 0; i < lines_.size(); ++i)
      if (lines_[i].kind == Line::Section && SameName(lines_[i].name, section)) {
        sectionAt = static_cast<int>(i);
        break;
      }
    // A new section is added at the very end, after any trailing blank or comment lines.
    if (sectionAt < 0) {
      Line header;
      header.kind = Line::Section;
      header.name = section;
      header.text = QLatin1Char('[') + section + QLatin1Char(']');
      lines_.push_back(header);
      lines_.push_back(line);
    } else {
      // insertAt moves past each non-blank line, comments included, so trailing blank lines stay
      // before the next header. Example: header at 3, key at 4, blank at 5 and header at 6 give
      // insertAt 5.
      size_t insertAt = static_cast<size_t>(sectionAt) + 1;
      for (size_t i = insertAt; i < lines_.size() && lines_[i].kind != Line::Section; ++i)
        if (!lines_[i].text.trimmed().isEmpty()) insertAt = i + 1;
      lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(insertAt), line);
    }
  }

  dirty_ = true;
  if (!deferred_) Flush();
}

// deferred_ is cleared before the dirty check, so a Defer always ends here even when nothing
// changed.
void ProfileFile::Flush() {
  deferred_ = false;
  if (!dirty_) return;
  dirty_ = false;
  QString text;
  // Every line, the last one included, gets a line break.
  const QLatin1String eol = crlf_ ? QLatin1String("\r\n") : QLatin1String("\n");
  for (const Line& l : lines_) text += l.text + eol;
  // A file read as Windows-1252 is written back as UTF-8, which reads back the same.
  const TextEncoding enc = encoding_ == TextEncoding::Windows1252 ? TextEncoding::Utf8 : encoding_;
  if (!ReplaceFile(path_, EncodeText(text, enc))) throw ProfileWriteError(path_);
  // encoding_ is updated only after a successful replace.
  encoding_ = enc;
}

// Written in decimal, so a value read as "$FF" is saved as 255.
void ProfileFile::WriteInteger(const QString& section, const QString& key, int value) {
  WriteString(section, key, QString::number(value));
}

// Written as 1 or 0, the integers ReadBool parses.
void ProfileFile::WriteBool(const QString& section, const QString& key, bool value) {
  WriteString(section, key, value ? QStringLiteral("1") : QStringLiteral("0"));
}
