/*
 * Checks the format registry and the lists derived from it: the table's order, names, extensions
 * and writers; extension lookup for reading and for writing; and the accepted-extension gate,
 * list, search mask and dialog filter. The first 18 entries sit at fixed indices in every build,
 * while later formats are optional and need only follow the expected order. The derived lists are
 * compared with literal text and with each other, so a format appended with a reader must appear
 * in the list, the mask and the filter together.
 */
#include <gtest/gtest.h>

#include "imagefiles/FormatRegistry.h"

using F = ImageFileFormat;

TEST(FormatRegistry, TableInOrder) {
  const struct {
    F format;
    const char* name;
    const char* exts;
    bool writes;
  } want[] = {
      {F::TIFF, "TIFF Bitmap", "TIF;TIFF;FAX;G3N;G3F;XIF", true},
      {F::GIF, "CompuServe Bitmap", "GIF", true},
      {F::JPEG, "JPEG Bitmap", "JPG;JPEG;JPE;JIF;JFIF", true},
      {F::PCX, "PaintBrush", "PCX", true},
      {F::BMP, "Windows Bitmap", "BMP;DIB;RLE", true},
      {F::ICO, "Windows Icon", "ICO", true},
      {F::CUR, "Windows Cursor", "CUR", false},
      {F::PNG, "Portable Network Graphics", "PNG", true},
      {F::DICOM, "DICOM Bitmap", "DCM;DIC;DICOM;V2", true},
      {F::WMF, "Windows Metafile", "WMF", false},
      {F::EMF, "Enhanced Windows Metafile", "EMF", false},
      {F::Targa, "Targa Bitmap", "TGA;TARGA;VDA;ICB;VST;PIX", true},
      {F::PNM, "Portable Pixmap, GrayMap, BitMap", "PXM;PPM;PGM;PBM;PNM", true},
      {F::WBMP, "Wireless Bitmap", "WBMP", true},
      {F::JP2, "JPEG2000", "JP2", true},
      {F::J2K, "JPEG2000 Code Stream", "J2K;JPC;J2C", true},
      {F::DCX, "Multipage PCX", "DCX", true},
      {F::CameraRAW, "Camera RAW",
       "CRW;CR2;NEF;RAW;PEF;RAF;X3F;BAY;ORF;SRF;MRW;DCR;SR2;DNG;ARW;CR3;RW2;NRW;SRW;3FR;ERF;KDC;"
       "MEF;MOS;RWL;IIQ",
       false},
      // Appended after the long-standing entries, so that their indices keep their meaning.
      {F::WebP, "WebP Image", "WEBP", true},
      {F::AVIF, "AVIF Image", "AVIF", true},
      {F::HEIF, "HEIF Image", "HEIC;HEIF", true},
      {F::JXL, "JPEG XL Image", "JXL", true},
  };
  // Camera RAW closes the 18 entries every build has; the registry can't be shorter than that, nor
  // longer than want.
  constexpr size_t kLongStanding = 18;
  const auto& entries = FormatRegistry::Entries();
  ASSERT_GE(entries.size(), kLongStanding);
  ASSERT_LE(entries.size(), std::size(want));
  // The long-standing entries at their indices; after them the appended formats that are
  // built in, in their order.
  size_t w = 0;
  // w tracks i for the long-standing entries; from index 18 on it skips want rows whose format
  // isn't built in. Example: a registry ending WebP, HEIF matches i=18 to w=18, then i=19 starts
  // at w=19 (AVIF) and skips to w=20 (HEIF). An entry out of order or absent from want pushes w
  // past the end and fails the ASSERT_LT.
  for (size_t i = 0; i < entries.size(); ++i, ++w) {
    if (i >= kLongStanding)
      while (w < std::size(want) && want[w].format != entries[i].format) ++w;
    ASSERT_LT(w, std::size(want)) << "entry " << i << " out of order";
    SCOPED_TRACE(want[w].name);
    EXPECT_EQ(entries[i].format, want[w].format);
    EXPECT_EQ(entries[i].displayName, QString::fromLatin1(want[w].name));
    EXPECT_EQ(entries[i].extensions, QString::fromLatin1(want[w].exts));
    EXPECT_NE(entries[i].reader, nullptr);
    EXPECT_EQ(entries[i].writer != nullptr, want[w].writes);
  }
}

// Lookup ignores case and a leading dot. Writers come from a separate table: "win" has a Targa
// writer but no reader entry, while read-only formats such as CUR, WMF and Camera RAW give a null
// writer.
TEST(FormatRegistry, ExtensionLookupAndWriterTable) {
  const struct {
    const char* ext;
    F reader;  // FindByExtension
    F writer;  // WriterForExtension (NoFormat: none)
  } cases[] = {
      {"jpg", F::JPEG, F::JPEG},     {".JPG", F::JPEG, F::JPEG},   {"Jif", F::JPEG, F::JPEG},
      {"v2", F::DICOM, F::DICOM},    {"pix", F::Targa, F::Targa},  {"xif", F::TIFF, F::TIFF},
      {"win", F::NoFormat, F::Targa},  // only in the writer table
      {"j2c", F::J2K, F::J2K},       {"jp2", F::JP2, F::JP2},      {"cur", F::CUR, F::NoFormat},
      {"wmf", F::WMF, F::NoFormat},  {"cr2", F::CameraRAW, F::NoFormat},
      {"pnm", F::PNM, F::PNM},       {"jfif", F::JPEG, F::JPEG},   {"CR3", F::CameraRAW, F::NoFormat},
      {"xyz", F::NoFormat, F::NoFormat}, {"", F::NoFormat, F::NoFormat},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext);
    const FormatEntry* e = FormatRegistry::FindByExtension(QString::fromLatin1(c.ext));
    EXPECT_EQ(e ? e->format : F::NoFormat, c.reader);
    // No case expects PSD, so the check below fails unless the out-parameter is set on every call,
    // NoFormat included.
    F wf = F::PSD;
    const WriteFn w = FormatRegistry::WriterForExtension(QString::fromLatin1(c.ext), &wf);
    EXPECT_EQ(wf, c.writer);
    EXPECT_EQ(w != nullptr, c.writer != F::NoFormat);
  }
}

// Per these cases only the text after the last dot of the file name counts, in any letter case:
// "/some/dir.jpg/file" fails because its dot is in a directory, "archive.tar.gz" is judged by
// "gz", and "photo.jpeg~" and "trailing." match no listed extension.
TEST(AcceptedExtensions, Gate) {
  const struct {
    const char* name;
    bool accepted;
  } cases[] = {
      {"photo.JPG", true},       {"photo.jpg", true},         {"photo.Jpg", true},
      {"photo.jpeg~", false},    {"photo", false},            {"scan.dcx", true},
      {"fax.fax", true},         {"a.b.tif", true},           {"/some/dir.jpg/file", false},
      {"/some/dir/raw.SR2", true}, {"picture.jif", true},     {"trailing.", false},
      {"notes.txt", false},      {"archive.tar.gz", false},   {"scan.v2", true},
      // Extensions the readers decode beyond the long-standing list.
      {"a.ppm", true}, {"a.PGM", true}, {"a.pbm", true}, {"a.pnm", true}, {"a.jfif", true},
      {"a.dib", true}, {"a.dic", true}, {"a.dicom", true}, {"a.targa", true}, {"a.jpc", true},
      {"a.j2c", true},
      // Camera raw files of current cameras.
      {"a.dng", true}, {"a.ARW", true}, {"a.cr3", true}, {"a.rw2", true}, {"a.nrw", true},
      {"a.srw", true}, {"a.raf", true}, {"a.orf", true}, {"a.pef", true}, {"a.3fr", true},
      {"a.erf", true}, {"a.kdc", true}, {"a.mef", true}, {"a.mos", true}, {"a.rwl", true},
      {"a.iiq", true},
  };
  for (const auto& c : cases) EXPECT_EQ(AcceptedExtensions(QString::fromLatin1(c.name)), c.accepted) << c.name;
}

// An extension is accepted exactly when a registered format reads it: formats added to
// the table (and only those with a reader) join the list, with no duplicates.
TEST(AcceptedExtensions, FollowsTheReaders) {
  // Rebuilds the expected list: each extension of each entry with a reader, lowercased, kept at
  // its first occurrence, in registry order. The break fires on a reader-less entry's first
  // extension, so that entry adds nothing.
  QStringList want;
  for (const FormatEntry& e : FormatRegistry::Entries()) {
    for (const QString& x : e.extensions.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
      if (!e.reader) break;
      if (!want.contains(x.toLower())) want << x.toLower();
    }
  }
  EXPECT_EQ(AcceptedExtensionList(), want);
  // Acceptance of the optional formats follows the registry: accepted exactly when the extension
  // finds an entry with a reader.
  for (const char* ext : {"webp", "avif", "heic", "heif", "jxl"}) {
    const FormatEntry* e = FormatRegistry::FindByExtension(QString::fromLatin1(ext));
    EXPECT_EQ(AcceptedExtensions(QStringLiteral("x.") + QString::fromLatin1(ext)),
              e != nullptr && e->reader != nullptr)
        << ext;
  }
}

TEST(AcceptedExtensions, MaskAndFilterText) {
  // The formats known today, in registry order; formats appended later follow them.
  const QString head = QStringLiteral(
      "*.tif;*.tiff;*.fax;*.g3n;*.g3f;*.xif;*.gif;*.jpg;*.jpeg;*.jpe;*.jif;*.jfif;*.pcx;*.bmp;"
      "*.dib;*.rle;*.ico;*.cur;*.png;*.dcm;*.dic;*.dicom;*.v2;*.wmf;*.emf;*.tga;*.targa;*.vda;"
      "*.icb;*.vst;*.pix;*.pxm;*.ppm;*.pgm;*.pbm;*.pnm;*.wbmp;*.jp2;*.j2k;*.jpc;*.j2c;*.dcx;"
      "*.crw;*.cr2;*.nef;*.raw;*.pef;*.raf;*.x3f;*.bay;*.orf;*.srf;*.mrw;*.dcr;*.sr2;*.dng;"
      "*.arw;*.cr3;*.rw2;*.nrw;*.srw;*.3fr;*.erf;*.kdc;*.mef;*.mos;*.rwl;*.iiq");
  const QString mask = ImageSearchMask();
  // The mask may only continue after a ';', so appended formats can't reorder or drop the
  // long-standing extensions.
  EXPECT_TRUE(mask == head || mask.startsWith(head + QLatin1Char(';'))) << mask.toStdString();
  QStringList pats;
  for (const QString& a : AcceptedExtensionList()) pats << QStringLiteral("*.") + a;
  EXPECT_EQ(mask, pats.join(QLatin1Char(';')));
  const QStringList f = ImageFileFilter();
  // Two fixed lines, then one per registry entry in order, so entry k sits at index k + 2: TIFF,
  // entry 0, at 2; DICOM, entry 8, at 10; Camera RAW, entry 17, at 19.
  ASSERT_EQ(f.size(), qsizetype(FormatRegistry::Entries().size()) + 2);
  EXPECT_EQ(f[0], QStringLiteral("Common Graphic Files (") + mask + QStringLiteral(")"));
  EXPECT_EQ(f[1], QStringLiteral("All Files (*.*)"));
  EXPECT_EQ(f[2], QStringLiteral("TIFF Bitmap (*.tif;*.tiff;*.fax;*.g3n;*.g3f;*.xif)"));
  EXPECT_EQ(f[10], QStringLiteral("DICOM Bitmap (*.dcm;*.dic;*.dicom)"));
  EXPECT_EQ(f[13], QStringLiteral("Targa Bitmap (*.tga;*.targa;*.vda;*.icb;*.vst;*.pix)"));
  EXPECT_EQ(f[14],
            QStringLiteral("Portable Pixmap, GrayMap, BitMap (*.pxm;*.ppm;*.pgm;*.pbm;*.pnm)"));
  EXPECT_EQ(f[18], QStringLiteral("Multipage PCX (*.dcx)"));
  EXPECT_EQ(f[19], QStringLiteral("Camera RAW (*.crw;*.cr2;*.nef;*.raw;*.pef;*.raf;*.x3f;*.bay;"
                                  "*.orf;*.srf;*.mrw;*.dcr;*.sr2;*.dng;*.arw;*.cr3;*.rw2;*.nrw;"
                                  "*.srw;*.3fr;*.erf;*.kdc;*.mef;*.mos;*.rwl;*.iiq)"));
}
