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
      {F::JPEG, "JPEG Bitmap", "JPG;JPEG;JPE;JIF", true},
      {F::PCX, "PaintBrush", "PCX", true},
      {F::BMP, "Windows Bitmap", "BMP;DIB;RLE", true},
      {F::ICO, "Windows Icon", "ICO", true},
      {F::CUR, "Windows Cursor", "CUR", false},
      {F::PNG, "Portable Network Graphics", "PNG", true},
      {F::DICOM, "DICOM Bitmap", "DCM;DIC;DICOM;V2", true},
      {F::WMF, "Windows Metafile", "WMF", false},
      {F::EMF, "Enhanced Windows Metafile", "EMF", false},
      {F::Targa, "Targa Bitmap", "TGA;TARGA;VDA;ICB;VST;PIX", true},
      {F::PNM, "Portable Pixmap, GrayMap, BitMap", "PXM;PPM;PGM;PBM", true},
      {F::WBMP, "Wireless Bitmap", "WBMP", true},
      {F::JP2, "JPEG2000", "JP2", true},
      {F::J2K, "JPEG2000 Code Stream", "J2K;JPC;J2C", true},
      {F::DCX, "Multipage PCX", "DCX", true},
      {F::CameraRAW, "Camera RAW", "CRW;CR2;NEF;RAW;PEF;RAF;X3F;BAY;ORF;SRF;MRW;DCR;SR2", false},
  };
  const auto& entries = FormatRegistry::Entries();
  ASSERT_EQ(entries.size(), std::size(want));
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(entries[i].format, want[i].format);
    EXPECT_EQ(entries[i].displayName, QString::fromLatin1(want[i].name));
    EXPECT_EQ(entries[i].extensions, QString::fromLatin1(want[i].exts));
    EXPECT_NE(entries[i].reader, nullptr);
    EXPECT_EQ(entries[i].writer != nullptr, want[i].writes);
    EXPECT_TRUE(entries[i].builtIn);
  }
}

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
      {"xyz", F::NoFormat, F::NoFormat}, {"", F::NoFormat, F::NoFormat},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext);
    const FormatEntry* e = FormatRegistry::FindByExtension(QString::fromLatin1(c.ext));
    EXPECT_EQ(e ? e->format : F::NoFormat, c.reader);
    F wf = F::PSD;
    const WriteFn w = FormatRegistry::WriterForExtension(QString::fromLatin1(c.ext), &wf);
    EXPECT_EQ(wf, c.writer);
    EXPECT_EQ(w != nullptr, c.writer != F::NoFormat);
  }
}

TEST(AcceptedExtensions, Gate) {
  const struct {
    const char* name;
    bool accepted;
  } cases[] = {
      {"photo.JPG", true},       {"photo.jpg", true},         {"photo.Jpg", true},
      {"photo.jpeg~", false},    {"photo", false},            {"scan.dcx", true},
      {"fax.fax", false},        {"a.b.tif", true},           {"/some/dir.jpg/file", false},
      {"/some/dir/raw.SR2", true}, {"picture.jif", false},    {"trailing.", false},
  };
  for (const auto& c : cases) EXPECT_EQ(AcceptedExtensions(QString::fromLatin1(c.name)), c.accepted) << c.name;
  EXPECT_EQ(AcceptedExtensionList().size(), 33);
}

TEST(AcceptedExtensions, MaskAndFilterText) {
  const QString mask = QStringLiteral(
      "*.tif;*.tiff;*.gif;*.jpg;*.jpeg;*.jpe;*.pcx;*.bmp;*.ico;*.cur;*.png;*.dcm;*.wmf;*.emf;"
      "*.tga;*.pxm;*.wbmp;*.jp2;*.j2k;*.dcx;*.crw;*.cr2;*.nef;*.raw;*.pef;*.raf;*.x3f;*.bay;"
      "*.orf;*.srf;*.mrw;*.dcr;*.sr2");
  EXPECT_EQ(ImageSearchMask(), mask);
  const QStringList f = ImageFileFilter();
  ASSERT_EQ(f.size(), 20);
  EXPECT_EQ(f[0], QStringLiteral("Common Graphic Files (") + mask + QStringLiteral(")"));
  EXPECT_EQ(f[1], QStringLiteral("All Files (*.*)"));
  EXPECT_EQ(f[2], QStringLiteral("TIFF Bitmap (*.tif;*.tiff;*.fax;*.g3n;*.g3f;*.xif)"));
  EXPECT_EQ(f[10], QStringLiteral("DICOM Bitmap (*.dcm;*.dic;*.dicom)"));
  EXPECT_EQ(f[13], QStringLiteral("Targa Bitmap (*.tga;*.targa;*.vda;*.icb;*.vst;*.pix)"));
  EXPECT_EQ(f[14], QStringLiteral("Portable Pixmap, GrayMap, BitMap (*.pxm;*.ppm;*.pgm;*.pbm)"));
  EXPECT_EQ(f[18], QStringLiteral("Multipage PCX (*.dcx)"));
  EXPECT_EQ(f[19], QStringLiteral("Camera RAW (*.crw;*.cr2;*.nef;*.raw;*.pef;*.raf;*.x3f;*.bay;"
                                  "*.orf;*.srf;*.mrw;*.dcr;*.sr2)"));
}
