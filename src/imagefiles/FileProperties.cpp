/*
 * Turns a path into the grouped name/value rows of a properties window. ReadFileProperties adds
 * the File rows from the file system, then reads the header through ReadImageInfo and adds the
 * Image rows. It then hands each non-empty metadata block of the resulting ImageParams to its
 * helper and finally collects the format's text comments. All helpers append to one vector, so
 * rows keep that group order, and free text passes through Cut before it is stored. A parse
 * failure never stops the listing: an EXIF, XMP or IPTC block that Exiv2 rejects or throws on
 * becomes one row with its byte count.
 */
#include "imagefiles/FileProperties.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLocale>

#include <exiv2/exiv2.hpp>
#include <lcms2.h>

#include "imagefiles/FormatRegistry.h"
#include "imagefiles/ImageFileIO.h"
#include "imagefiles/Metadata.h"

namespace {

QString Cut(QString text) {
  // Control characters (other than line breaks and tabs) would draw as boxes or nothing.
  for (QChar& c : text)
    if (c.unicode() < 0x20 && c != QLatin1Char('\n') && c != QLatin1Char('\t')) c = QChar(0xFFFD);
  // Replacement comes before trimming, so a trailing control character turns into U+FFFD and is
  // kept rather than trimmed away; a carriage return is replaced too, since only newline and tab
  // are spared.
  text = text.trimmed();
  // A 2500-character value becomes its first 2000 characters plus one ellipsis character, 2001 in
  // all.
  if (text.size() > kMaxPropertyValueChars) text = text.left(kMaxPropertyValueChars) + QChar(0x2026);
  return text;
}

// The explicit length keeps any embedded NUL bytes instead of stopping at the first one.
QString FromStd(const std::string& s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

// The number is grouped by the system locale, so 1234567 reads "1,234,567 bytes" under an English
// locale.
QString Bytes(qint64 n) { return QStringLiteral("%1 bytes").arg(QLocale::system().toString(n)); }

QString ColourLayout(const ImageParams& p) {
  QString layout;
  switch (p.SamplesPerPixel) {
    case 1:
      // One sample per pixel with a colour map is a paletted image, so the entry count is shown
      // instead of "Greyscale".
      layout = p.ColorMap.empty() ? QStringLiteral("Greyscale")
                                  : QStringLiteral("Palette of %1 colours").arg(p.ColorMap.size());
      break;
    case 2: layout = QStringLiteral("Greyscale with alpha"); break;
    case 3: layout = QStringLiteral("RGB"); break;
    case 4: layout = p.IsCmyk ? QStringLiteral("CMYK") : QStringLiteral("RGB with alpha"); break;
    default: layout = QStringLiteral("%1 samples per pixel").arg(p.SamplesPerPixel); break;
  }
  // A CMYK JPEG gets no YCbCr note; for example a three-sample, 8-bit YCbCr JPEG reads "RGB
  // (stored as YCbCr), 8 bits per sample".
  if (p.FileType == ImageFileFormat::JPEG && p.JpegColorSpaceValue == JpegColorSpace::YCbCr && !p.IsCmyk)
    layout += QStringLiteral(" (stored as YCbCr)");
  if (p.FileType == ImageFileFormat::JPEG && p.JpegColorSpaceValue == JpegColorSpace::YCCK)
    layout += QStringLiteral(" (stored as YCCK)");
  return layout + QStringLiteral(", %1 bits per sample").arg(p.BitsPerSample);
}

void AddExif(const QByteArray& block, std::vector<PropertyRow>& rows) {
  const QString group = QStringLiteral("EXIF");
  try {
    Exiv2::ExifData data;
    // Decoding may throw on a malformed block; the catch below turns that into the single
    // "Unreadable EXIF block" row.
    Exiv2::ExifParser::decode(data, reinterpret_cast<const Exiv2::byte*>(block.constData()), uint32_t(block.size()));
    for (const Exiv2::Exifdatum& d : data) {
      // Offsets of the sub-directories are file structure, not information about the picture.
      const std::string& key = d.key();
      if (key == "Exif.Image.ExifTag" || key == "Exif.Image.GPSTag" ||
          key == "Exif.Photo.InteroperabilityTag")
        continue;
      // Thumbnail bytes and undefined blobs of more than a few bytes say nothing as text.
      if (d.typeId() == Exiv2::undefined && d.size() > 64 && d.key() != "Exif.Photo.UserComment") {
        rows.push_back({group, FromStd(d.tagLabel().empty() ? d.key() : d.tagLabel()), Bytes(d.size())});
        continue;
      }
      // The decoded set is passed to print so Exiv2 can consult other entries when forming the
      // readable value; the tag label falls back to the raw key.
      rows.push_back({group, FromStd(d.tagLabel().empty() ? d.key() : d.tagLabel()), Cut(FromStd(d.print(&data)))});
    }
    // A block that decodes without error but yields no entries is reported the same way as one
    // that throws.
    if (data.empty()) rows.push_back({group, QStringLiteral("Unreadable EXIF block"), Bytes(block.size())});
  } catch (const std::exception&) {
    rows.push_back({group, QStringLiteral("Unreadable EXIF block"), Bytes(block.size())});
  }
}

void AddXmp(const QByteArray& packet, std::vector<PropertyRow>& rows) {
  const QString group = QStringLiteral("XMP");
  try {
    Exiv2::XmpData data;
    // A nonzero return, an empty result or an exception all fall through to the single "Unreadable
    // XMP packet" row.
    if (Exiv2::XmpParser::decode(data, std::string(packet.constData(), size_t(packet.size()))) == 0 && !data.empty()) {
      for (const Exiv2::Xmpdatum& d : data) rows.push_back({group, FromStd(d.key()), Cut(FromStd(d.toString()))});
      return;
    }
  } catch (const std::exception&) {
  }
  rows.push_back({group, QStringLiteral("Unreadable XMP packet"), Bytes(packet.size())});
}

void AddIptc(const QByteArray& records, std::vector<PropertyRow>& rows) {
  const QString group = QStringLiteral("IPTC");
  try {
    Exiv2::IptcData data;
    // Success needs both a zero return and at least one data set; otherwise the "Unreadable IPTC
    // records" row is added.
    if (Exiv2::IptcParser::decode(data, reinterpret_cast<const Exiv2::byte*>(records.constData()),
                                  uint32_t(records.size())) == 0 && !data.empty()) {
      for (const Exiv2::Iptcdatum& d : data)
        rows.push_back({group, FromStd(d.tagLabel().empty() ? d.key() : d.tagLabel()), Cut(FromStd(d.toString()))});
      return;
    }
  } catch (const std::exception&) {
  }
  rows.push_back({group, QStringLiteral("Unreadable IPTC records"), Bytes(records.size())});
}

void AddIcc(const QByteArray& profile, std::vector<PropertyRow>& rows) {
  const QString group = QStringLiteral("ICC profile");
  QString description;
  // The profile is checked before it reaches Little CMS; a rejected profile, a failed open or an
  // empty description all show "(none)".
  if (metadata::IccLooksValid(profile)) {
    cmsHPROFILE h = cmsOpenProfileFromMem(profile.constData(), cmsUInt32Number(profile.size()));
    if (h) {
      char text[512] = {};
      // The zero-filled 512-byte buffer keeps the text terminated; a positive return means
      // description text was copied.
      if (cmsGetProfileInfoASCII(h, cmsInfoDescription, "en", "US", text, sizeof text) > 0)
        description = QString::fromLatin1(text);
      cmsCloseProfile(h);
    }
  }
  rows.push_back({group, QStringLiteral("Description"),
                  description.isEmpty() ? QStringLiteral("(none)") : Cut(description)});
  rows.push_back({group, QStringLiteral("Size"), Bytes(profile.size())});
}

void AddComments(const ImageParams& p, std::vector<PropertyRow>& rows) {
  const QString group = QStringLiteral("Comments");
  auto add = [&](const QString& name, const QString& value) {
    // Values that are empty after trimming are skipped, so blank comment fields add no rows.
    if (!value.trimmed().isEmpty()) rows.push_back({group, name, Cut(value)});
  };
  for (const JpegMarker& m : p.JpegMarkers)
    if (m.marker == metadata::kCom) add(QStringLiteral("Comment"), QString::fromUtf8(m.data));
  for (const QString& c : p.GifComments) add(QStringLiteral("Comment"), c);
  for (const QString& c : p.PnmComments) add(QStringLiteral("Comment"), c);
  // Keys and values are paired by index and only up to the shorter list, so an unmatched key or
  // value is dropped.
  for (qsizetype i = 0; i < p.PngTextKeys.size() && i < p.PngTextValues.size(); ++i)
    add(p.PngTextKeys[i], p.PngTextValues[i]);
  add(QStringLiteral("Document name"), p.TiffDocumentName);
  add(QStringLiteral("Image description"), p.TiffImageDescription);
  add(QStringLiteral("Page name"), p.TiffPageName);
  add(QStringLiteral("Author"), p.TargaAuthor);
  add(QStringLiteral("Image name"), p.TargaImageName);
  add(QStringLiteral("Description"), p.TargaDescriptor);
}

}  // namespace

std::vector<PropertyRow> ReadFileProperties(const QString& path) {
  std::vector<PropertyRow> rows;
  const QFileInfo info(path);
  const QString file = QStringLiteral("File");
  rows.push_back({file, QStringLiteral("Name"), info.fileName()});
  rows.push_back({file, QStringLiteral("Folder"), QDir::toNativeSeparators(info.absolutePath())});
  // A missing file still gets its Name and Folder rows, then stops before any size or image rows.
  if (!info.exists()) {
    rows.push_back({file, QStringLiteral("Error"), QStringLiteral("The file does not exist")});
    return rows;
  }
  rows.push_back({file, QStringLiteral("Size"), Bytes(info.size())});
  rows.push_back({file, QStringLiteral("Modified"),
                  QLocale::system().toString(info.lastModified(), QLocale::LongFormat)});

  const QString image = QStringLiteral("Image");
  ImageParams p;
  const FileResult read = ReadImageInfo(path, p);
  // A header that cannot be read ends the listing with the reader's reason as the Image group's
  // Error row.
  if (!read) {
    rows.push_back({image, QStringLiteral("Error"), read.error});
    return rows;
  }
  const FormatEntry* format = FormatRegistry::Find(p.FileType);
  rows.push_back({image, QStringLiteral("Format"), format ? format->displayName : QStringLiteral("Unknown")});
  rows.push_back({image, QStringLiteral("Width x height"), QStringLiteral("%1 x %2 pixels").arg(p.Width).arg(p.Height)});
  rows.push_back({image, QStringLiteral("DPI"), QStringLiteral("%1 x %2").arg(p.DpiX).arg(p.DpiY)});
  rows.push_back({image, QStringLiteral("Colour layout"), ColourLayout(p)});

  // Exiv2 is set up before any of the EXIF, XMP or IPTC parsers below can run.
  metadata::InitExiv2();
  if (!p.Exif.isEmpty()) AddExif(p.Exif, rows);
  if (!p.Xmp.isEmpty()) AddXmp(p.Xmp, rows);
  if (!p.Iptc.isEmpty()) AddIptc(p.Iptc, rows);
  if (!p.IccProfile.isEmpty()) AddIcc(p.IccProfile, rows);
  AddComments(p, rows);
  return rows;
}
