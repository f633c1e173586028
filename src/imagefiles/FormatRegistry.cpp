/*
 * Holds the one table of known formats and answers every lookup against it: by format, by
 * extension, and for the writer that saving uses. BuildEntries fills the table once on first use,
 * and all lookups scan it in order, so the first matching entry wins. Writer lookup first scans
 * its own extension table and only then falls back to the registry. The accepted-extension list,
 * the search mask and the dialog filter are all derived from the same table and cached in statics.
 */
#include "imagefiles/FormatRegistry.h"

#include <QFileInfo>

using F = ImageFileFormat;

namespace {

std::vector<FormatEntry> BuildEntries() {
  using namespace codecs;
  auto S = [](const char* s) { return QString::fromLatin1(s); };
  return {
      {F::TIFF, S("TIFF Bitmap"), S("TIF;TIFF;FAX;G3N;G3F;XIF"), ReadTiff, WriteTiff},
      {F::GIF, S("CompuServe Bitmap"), S("GIF"), ReadGif, WriteGif},
      {F::JPEG, S("JPEG Bitmap"), S("JPG;JPEG;JPE;JIF;JFIF"), ReadJpeg, WriteJpeg},
      {F::PCX, S("PaintBrush"), S("PCX"), ReadPcx, WritePcx},
      {F::BMP, S("Windows Bitmap"), S("BMP;DIB;RLE"), ReadBmp, WriteBmp},
      {F::ICO, S("Windows Icon"), S("ICO"), ReadIco, WriteIco},
      {F::CUR, S("Windows Cursor"), S("CUR"), ReadIco, nullptr},
      {F::PNG, S("Portable Network Graphics"), S("PNG"), ReadPng, WritePng},
      {F::DICOM, S("DICOM Bitmap"), S("DCM;DIC;DICOM;V2"), ReadDicom, WriteDicom},
      {F::WMF, S("Windows Metafile"), S("WMF"), ReadWmf, nullptr},
      {F::EMF, S("Enhanced Windows Metafile"), S("EMF"), ReadEmf, nullptr},
      {F::Targa, S("Targa Bitmap"), S("TGA;TARGA;VDA;ICB;VST;PIX"), ReadTarga, WriteTarga},
      {F::PNM, S("Portable Pixmap, GrayMap, BitMap"), S("PXM;PPM;PGM;PBM;PNM"), ReadPnm, WritePnm},
      {F::WBMP, S("Wireless Bitmap"), S("WBMP"), ReadWbmp, WriteWbmp},
      {F::JP2, S("JPEG2000"), S("JP2"), ReadJp2, WriteJp2},
      {F::J2K, S("JPEG2000 Code Stream"), S("J2K;JPC;J2C"), ReadJp2, WriteJ2k},
      {F::DCX, S("Multipage PCX"), S("DCX"), ReadDcx, WriteDcx},
      {F::CameraRAW, S("Camera RAW"),
       S("CRW;CR2;NEF;RAW;PEF;RAF;X3F;BAY;ORF;SRF;MRW;DCR;SR2;DNG;ARW;CR3;RW2;NRW;SRW;3FR;ERF;"
         "KDC;MEF;MOS;RWL;IIQ"),
       ReadRaw, nullptr},
      {F::WebP, S("WebP Image"), S("WEBP"), ReadWebP, WriteWebP},
      {F::AVIF, S("AVIF Image"), S("AVIF"), ReadAVIF, WriteAVIF},
      {F::HEIF, S("HEIF Image"), S("HEIC;HEIF"), ReadHEIF, WriteHEIF},
      {F::JXL, S("JPEG XL Image"), S("JXL"), ReadJXL, WriteJXL},
  };
}

// Lower case, leading dot removed.
QString NormalizeExt(const QString& ext) {
  // Only one leading dot is removed, so "..png" normalises to ".png" and matches nothing.
  QString e = ext.startsWith(QLatin1Char('.')) ? ext.mid(1) : ext;
  return e.toLower();
}

struct WriterRow {
  const char* extensions;  // lower case, separated by spaces
  ImageFileFormat format;
};

// SaveImageFile's own table, searched before the registry; the first matching row wins.
constexpr WriterRow kWriterRows[] = {
    {"jpg jpeg jpe jif", F::JPEG},
    {"jp2", F::JP2},
    {"j2k jpc j2c", F::J2K},
    {"pcx", F::PCX},
    {"dcx", F::DCX},
    {"gif", F::GIF},
    {"tif tiff fax g3f g3n", F::TIFF},
    {"png", F::PNG},
    {"bmp dib rle", F::BMP},
    {"tga targa vda icb vst win", F::Targa},
    {"pxm pbm pgm ppm", F::PNM},
    {"ico", F::ICO},
    {"wbmp", F::WBMP},
    {"dcm dic dicom v2", F::DICOM},
    {"webp", F::WebP},
    {"avif", F::AVIF},
    {"heic heif", F::HEIF},
    {"jxl", F::JXL},
};

// Built once on first call: the "Common Graphic Files" row with the full search mask, then "All
// Files", then one row per registry entry in table order.
const QStringList& FilterRows() {
  static const QStringList rows = [] {
    QStringList r;
    const QString common = ImageSearchMask();
    r << QStringLiteral("Common Graphic Files (%1)").arg(common);
    r << QStringLiteral("All Files (*.*)");
    for (const FormatEntry& e : FormatRegistry::Entries()) {
      QStringList pats;
      for (const QString& x : e.extensions.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        // The DICOM entry's filter lists its three common extensions only.
        if (e.format == F::DICOM && x == QLatin1String("V2")) continue;
        pats << QStringLiteral("*.") + x.toLower();
      }
      r << QStringLiteral("%1 (%2)").arg(e.displayName, pats.join(QLatin1Char(';')));
    }
    return r;
  }();
  return rows;
}

}  // namespace

const std::vector<FormatEntry>& FormatRegistry::Entries() {
  static const std::vector<FormatEntry> entries = BuildEntries();
  return entries;
}

const FormatEntry* FormatRegistry::FindByExtension(const QString& ext) {
  // The table stores upper case, so ".Jpg" becomes "jpg" and then "JPG", which matches the JPEG
  // entry.
  const QString e = NormalizeExt(ext).toUpper();
  if (e.isEmpty()) return nullptr;
  for (const FormatEntry& entry : Entries()) {
    for (QStringView x : QStringView(entry.extensions).split(QLatin1Char(';'))) {
      if (x == e) return &entry;
    }
  }
  return nullptr;
}

const FormatEntry* FormatRegistry::Find(ImageFileFormat format) {
  for (const FormatEntry& entry : Entries()) {
    if (entry.format == format) return &entry;
  }
  return nullptr;
}

WriteFn FormatRegistry::WriterForExtension(const QString& ext, ImageFileFormat* format) {
  const QString e = NormalizeExt(ext);
  // The format is reset first so that every null return leaves the caller with NoFormat.
  if (format) *format = F::NoFormat;
  if (e.isEmpty()) return nullptr;
  for (const WriterRow& row : kWriterRows) {
    const QString exts = QString::fromLatin1(row.extensions);
    for (QStringView x : QStringView(exts).split(QLatin1Char(' '))) {
      if (x == e) {
        const FormatEntry* entry = Find(row.format);
        // A matching row ends the search even when its entry has no writer; the registry is not
        // consulted then.
        if (!entry || !entry->writer) return nullptr;
        if (format) *format = row.format;
        return entry->writer;
      }
    }
  }
  // Extensions missing from the writer table fall back to the registry; "pnm", for example,
  // reaches the PNM entry and its writer there.
  const FormatEntry* entry = FindByExtension(e);
  if (!entry || !entry->writer) return nullptr;
  if (format) *format = entry->format;
  return entry->writer;
}

const QStringList& AcceptedExtensionList() {
  // Every extension of every format that has a reader, so that a file is offered exactly
  // when it can be decoded; a format added to the table is accepted with its reader.
  static const QStringList list = [] {
    QStringList r;
    for (const FormatEntry& e : FormatRegistry::Entries()) {
      if (!e.reader) continue;
      for (const QString& x : e.extensions.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const QString lower = x.toLower();
        // An extension listed by several entries keeps only its first position.
        if (!r.contains(lower)) r << lower;
      }
    }
    return r;
  }();
  return list;
}

bool AcceptedExtensions(const QString& fileName) {
  // The extension runs from the last dot of the name (not of the folder part).
  const QString name = QFileInfo(fileName).fileName();
  // Working on the bare file name means a dot in a folder name is never taken; "photo." gives an
  // empty extension and is rejected.
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  if (dot < 0) return false;
  const QString ext = name.mid(dot + 1).toLower();
  return !ext.isEmpty() && AcceptedExtensionList().contains(ext);
}

QString ImageSearchMask() {
  QStringList pats;
  // With the current table this yields "*.tif;*.tiff;..." in registry order, one pattern per
  // accepted extension.
  for (const QString& a : AcceptedExtensionList()) pats << QStringLiteral("*.") + a;
  return pats.join(QLatin1Char(';'));
}

QStringList ImageFileFilter() { return FilterRows(); }
