/*
 * Converts between bytes and QString for the encodings of TextEncoding. DecodeText picks the
 * encoding from a leading byte-order mark, or else tries UTF-8 and falls back to Windows-1252 when
 * the decoder reports an error. It can report that choice through `detected`, so a caller can pass
 * it to EncodeText and write the text back the same way. Both directions share kHigh for the bytes
 * 0x80..0x9F; every other byte below 0x100 stands for the code point of equal value.
 */
#include "services/TextDecoding.h"

#include <QStringDecoder>
#include <QStringEncoder>

namespace {
// Windows-1252 code points of the bytes 0x80..0x9F (undefined bytes map to themselves).
constexpr char16_t kHigh[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

QString DecodeUtf16(const QByteArray& bytes, bool littleEndian) {
  QString out;
  // An odd trailing byte is dropped: 5 bytes give 2 characters. Each 16-bit unit is copied as it
  // stands, so a surrogate pair arrives as two units.
  const qsizetype n = bytes.size() / 2;
  out.resize(n);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
  for (qsizetype i = 0; i < n; ++i) {
    const unsigned lo = p[2 * i], hi = p[2 * i + 1];
    // In little-endian order the second byte is the high one, so 0x41 0x00 gives U+0041.
    out[i] = QChar(static_cast<char16_t>(littleEndian ? (hi << 8 | lo) : (lo << 8 | hi)));
  }
  return out;
}
}  // namespace

QString DecodeWindows1252(const QByteArray& bytes) {
  QString out;
  out.resize(bytes.size());
  for (qsizetype i = 0; i < bytes.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    out[i] = QChar(c >= 0x80 && c < 0xA0 ? kHigh[c - 0x80] : static_cast<char16_t>(c));
  }
  return out;
}

QString DecodeText(const QByteArray& bytes, TextEncoding* detected) {
  TextEncoding enc;
  QString text;
  if (bytes.startsWith("\xEF\xBB\xBF")) {
    enc = TextEncoding::Utf8Bom;
    text = QString::fromUtf8(bytes.mid(3));
  } else if (bytes.startsWith("\xFF\xFE")) {
    enc = TextEncoding::Utf16LE;
    text = DecodeUtf16(bytes.mid(2), true);
  } else if (bytes.startsWith("\xFE\xFF")) {
    enc = TextEncoding::Utf16BE;
    text = DecodeUtf16(bytes.mid(2), false);
  } else {
    // The whole buffer is decoded in one call. Any invalid sequence sets hasError, and the same
    // bytes are then decoded again as Windows-1252.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    text = utf8.decode(bytes);
    if (utf8.hasError()) {
      enc = TextEncoding::Windows1252;
      text = DecodeWindows1252(bytes);
    } else {
      enc = TextEncoding::Utf8;
    }
  }
  // `detected` may be null.
  if (detected) *detected = enc;
  return text;
}

QByteArray EncodeText(const QString& text, TextEncoding encoding) {
  switch (encoding) {
    case TextEncoding::Utf8:
      return text.toUtf8();
    case TextEncoding::Utf8Bom:
      return QByteArray("\xEF\xBB\xBF") + text.toUtf8();
    case TextEncoding::Utf16LE:
    case TextEncoding::Utf16BE: {
      const bool le = encoding == TextEncoding::Utf16LE;
      QByteArray out(le ? "\xFF\xFE" : "\xFE\xFF", 2);
      out.reserve(2 + text.size() * 2);
      for (QChar c : text) {
        const char16_t u = c.unicode();
        const char lo = static_cast<char>(u & 0xFF), hi = static_cast<char>(u >> 8);
        out.append(le ? lo : hi);
        out.append(le ? hi : lo);
      }
      return out;
    }
    case TextEncoding::Windows1252: {
      QByteArray out;
      out.reserve(text.size());
      for (QChar c : text) {
        const char16_t u = c.unicode();
        char b = '?';
        // 0xA0..0xFF map straight through. 0x80..0x9F go through the table search, where kHigh's
        // self-mapped entries keep them round-trippable. Anything else, such as U+4E2D or each
        // half of a surrogate pair, stays '?'.
        if (u < 0x80 || (u >= 0xA0 && u <= 0xFF)) {
          b = static_cast<char>(u);
        } else {
          for (int i = 0; i < 32; ++i)
            if (kHigh[i] == u) b = static_cast<char>(0x80 + i);
        }
        out.append(b);
      }
      return out;
    }
  }
  // Reached only for a value outside the enumerators; it writes UTF-8 without a mark.
  return text.toUtf8();
}
