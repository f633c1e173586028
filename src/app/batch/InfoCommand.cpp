/*
 * Reports header-level image information for each file, either as a readable line or as one
 * compact JSON object per line. RunInfo reads each file with ReadImageInfo, looks up its format
 * entry in FormatRegistry, and asks MetadataGroupsPresent which metadata groups the params carry.
 * A file whose type stays NoFormat, or has no registry entry, gets an error record and sets the
 * status to 1, and the loop goes on to the next file. Both streams are flushed before the status
 * is returned.
 */
#include "app/batch/InfoCommand.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "imagefiles/FormatRegistry.h"
#include "imagefiles/ImageFileIO.h"
#include "imagefiles/Metadata.h"

namespace {

// True when at least one line holds text, so a list made only of empty comment lines does not
// count as a comment.
bool AnyNonEmpty(const QStringList& lines) {
  for (const QString& s : lines)
    if (!s.isEmpty()) return true;
  return false;
}

}  // namespace

QStringList MetadataGroupsPresent(const ImageParams& p) {
  QStringList groups;
  if (p.HasExif()) {
    groups << QStringLiteral("EXIF");
    // GPS is only looked for inside the EXIF summary, so it can never be listed without EXIF.
    if (metadata::SummarizeExif(p.Exif).hasGps) groups << QStringLiteral("GPS");
  }
  if (!p.Xmp.isEmpty()) groups << QStringLiteral("XMP");
  if (!p.Iptc.isEmpty()) groups << QStringLiteral("IPTC");
  if (!p.IccProfile.isEmpty()) groups << QStringLiteral("ICC");
  bool comments = AnyNonEmpty(p.GifComments) || AnyNonEmpty(p.PnmComments);
  // Only COM markers that carry data count as comments; every other JPEG marker is ignored here.
  for (const JpegMarker& m : p.JpegMarkers) comments |= m.marker == metadata::kCom && !m.data.isEmpty();
  if (comments) groups << QStringLiteral("comments");
  if (!p.PngTextKeys.isEmpty()) groups << QStringLiteral("text chunks");
  return groups;
}

int RunInfo(const QStringList& files, bool json, QTextStream& out, QTextStream& err) {
  int status = 0;
  for (const QString& file : files) {
    ImageParams p;
    const FileResult read = ReadImageInfo(file, p);
    // Find is only called for a real file type, so a null entry covers both a NoFormat read and a
    // type the registry does not know.
    const FormatEntry* entry =
        p.FileType == ImageFileFormat::NoFormat ? nullptr : FormatRegistry::Find(p.FileType);
    const QString shown = QDir::toNativeSeparators(file);
    if (!entry) {
      status = 1;
      // The read's own error is shown when it gave one; otherwise the generic unknown-format text.
      const QString reason = read.error.isEmpty() ? QStringLiteral("Unknown file format")
                                                  : read.error;
      if (json) {
        QJsonObject o;
        o.insert(QStringLiteral("path"), shown);
        o.insert(QStringLiteral("format"), QJsonValue::Null);
        o.insert(QStringLiteral("error"), reason);
        out << QJsonDocument(o).toJson(QJsonDocument::Compact) << '\n';
      } else {
        out << shown << ": no recognised image format (" << reason << ")\n";
      }
      continue;
    }
    const QStringList groups = MetadataGroupsPresent(p);
    if (json) {
      QJsonObject o;
      o.insert(QStringLiteral("path"), shown);
      o.insert(QStringLiteral("format"), entry->displayName);
      o.insert(QStringLiteral("width"), p.Width);
      o.insert(QStringLiteral("height"), p.Height);
      o.insert(QStringLiteral("dpiX"), p.DpiX);
      o.insert(QStringLiteral("dpiY"), p.DpiY);
      o.insert(QStringLiteral("bitsPerSample"), p.BitsPerSample);
      o.insert(QStringLiteral("samplesPerPixel"), p.SamplesPerPixel);
      o.insert(QStringLiteral("metadata"), QJsonArray::fromStringList(groups));
      out << QJsonDocument(o).toJson(QJsonDocument::Compact) << '\n';
    } else {
      out << shown << ": " << entry->displayName << ", " << p.Width << 'x' << p.Height << ", "
          << p.DpiX << 'x' << p.DpiY << " dpi, " << p.BitsPerSample << " bits x "
          << p.SamplesPerPixel << (p.SamplesPerPixel == 1 ? " sample" : " samples")
          << ", metadata: "
          << (groups.isEmpty() ? QStringLiteral("none") : groups.join(QStringLiteral(", "))) << '\n';
    }
  }
  out.flush();
  err.flush();
  return status;
}
