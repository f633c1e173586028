#pragma once
// Decoding of text files written by this system or by hand: a UTF-8 or UTF-16 byte-order
// mark is honoured, text without one is UTF-8 when it is valid UTF-8 and Windows-1252
// otherwise.
#include <QByteArray>
#include <QString>

enum class TextEncoding { Utf8, Utf8Bom, Utf16LE, Utf16BE, Windows1252 };

QString DecodeText(const QByteArray& bytes, TextEncoding* detected = nullptr);
// Encodes with the byte-order mark of the encoding (none for Utf8); Windows1252 writes
// characters it cannot hold as '?'.
QByteArray EncodeText(const QString& text, TextEncoding encoding);
QString DecodeWindows1252(const QByteArray& bytes);
