// ImageFileIO: recognition by content, loading and information reads by extension, and
// saving through a temporary file.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <system_error>

#include <sys/stat.h>

#include "imagefiles/FormatRegistry.h"
#include "imagefiles/ImageFileIO.h"
#include "test_jpeg_helpers.h"

using F = ImageFileFormat;
using namespace jpegtest;

namespace {

QByteArray Bytes(std::initializer_list<int> v) {
  QByteArray b;
  for (int x : v) b.append(char(x));
  return b;
}

QByteArray Padded(QByteArray b, int size = 256) {
  if (b.size() < size) b.append(QByteArray(size - b.size(), '\0'));
  return b;
}

// A 1x1 icon or cursor (type 1 or 2): 32-bit DIB with its AND mask.
QByteArray IconFile(int type) {
  QByteArray f = Bytes({0, 0, type, 0, 1, 0});
  // Directory entry: 1x1, no palette, planes/hotspot 0, 32 bpp/hotspot, size 48, offset 22.
  f += Bytes({1, 1, 0, 0, 0, 0, 32, 0, 48, 0, 0, 0, 22, 0, 0, 0});
  f += Bytes({40, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 1, 0, 32, 0});  // header: 1 x (2 x 1), 32 bpp
  f += QByteArray(24, '\0');
  f += Bytes({0x30, 0x20, 0x10, 0xFF});  // B, G, R, A
  f += QByteArray(4, '\0');              // AND mask row
  return f;
}

class FileIO : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir.isValid()); }
  QString Put(const QString& name, const QByteArray& bytes) {
    const QString p = dir.filePath(name);
    EXPECT_TRUE(WriteFile(p, bytes));
    return p;
  }
  QString SmallJpeg(const QString& name) {
    // Written by our own writer: the detection tests need only a well-formed stream.
    ImageBuffer img;
    EXPECT_TRUE(img.Allocate(8, 8, PixelFormat::Rgb24));
    img.FillBuffer(0x2060A0);
    ImageFileIO io(&img);
    const QString p = dir.filePath(name);
    io.SaveImageFile(p);
    EXPECT_FALSE(io.IsAborted()) << io.LastError().toStdString();
    return p;
  }
  QTemporaryDir dir;
};

}  // namespace

TEST_F(FileIO, DetectionBySignatureAndExtension) {
  const QByteArray png = Padded(QByteArray("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR", 16));
  const QByteArray tiff = Padded(QByteArray("II*\0\x08\0\0\0", 8));
  const QByteArray jpeg = ReadFile(SmallJpeg("base.jpg"));
  QByteArray dicom = Padded(QByteArray(), 128) + "DICM";
  dicom = Padded(dicom);
  // A DICOM preamble may begin like a TIFF header; its directory offset points nowhere.
  QByteArray tiffPreambleDicom = dicom;
  tiffPreambleDicom.replace(0, 8, QByteArray("II*\0\xF0\xFF\xFF\x7F", 8));
  const QByteArray targa = Padded(Bytes({0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 3, 0, 24, 0x20}));
  const QByteArray pcx = Padded(Bytes({10, 5, 1, 8}));
  const QByteArray emf = Padded(Bytes({1, 0, 0, 0, 108, 0, 0, 0}) + QByteArray(32, '\0') + " EMF");
  const QByteArray avi = Padded(QByteArray("RIFF\0\0\0\0AVI LIST", 16));

  const struct {
    const char* name;
    QByteArray bytes;
    F withCheck, withoutCheck;
  } cases[] = {
      {"a.png", png, F::PNG, F::PNG},
      {"png-named.jpg", png, F::NoFormat, F::PNG},
      {"a.jpeg", jpeg, F::JPEG, F::JPEG},
      {"jpeg-named.png", jpeg, F::NoFormat, F::JPEG},
      {"cursor-named.ico", IconFile(2), F::ICO, F::CUR},
      {"icon-named.cur", IconFile(1), F::CUR, F::ICO},
      {"a.tif", tiff, F::TIFF, F::TIFF},
      {"motorola.tif", Padded(QByteArray("MM\0*\0\0\0\x08", 8)), F::TIFF, F::TIFF},
      {"big.tif", Padded(QByteArray("II+\0\x08\0\0\0\x10\0\0\0\0\0\0\0", 16)), F::TIFF, F::TIFF},
      // The first directory must lie inside the file, after the header.
      {"far-directory.tif", Padded(QByteArray("II*\0\0\x01\0\0", 8)), F::NoFormat, F::NoFormat},
      {"early-directory.tif", Padded(QByteArray("MM\0*\0\0\0\x04", 8)), F::NoFormat, F::NoFormat},
      {"short.tif", QByteArray("II*\0\x08\0", 6), F::NoFormat, F::NoFormat},
      {"far-big.tif", Padded(QByteArray("II+\0\x08\0\0\0\0\x10\0\0\0\0\0\0", 16)), F::NoFormat, F::NoFormat},
      {"tiff-preamble.dcm", tiffPreambleDicom, F::DICOM, F::DICOM},
      {"camera.cr2", tiff, F::CameraRAW, F::CameraRAW},
      {"camera.NEF", tiff, F::CameraRAW, F::CameraRAW},
      {"olympus.orf", Padded("IIRO\x08\0\0\0"), F::CameraRAW, F::CameraRAW},
      {"fuji.raf", Padded("FUJIFILMCCD-RAW 0201"), F::CameraRAW, F::CameraRAW},
      {"gif.xyz", Padded("GIF89a"), F::NoFormat, F::GIF},
      {"a.bmp", Padded("BM"), F::BMP, F::BMP},
      {"a.pcx", pcx, F::PCX, F::PCX},
      {"a.dcm", dicom, F::DICOM, F::DICOM},
      {"a.tga", targa, F::Targa, F::Targa},
      {"a.pxm", Padded("P6\n4 3\n255\n"), F::PNM, F::PNM},
      {"a.jp2", Padded(QByteArray("\0\0\0\x0CjP  \r\n\x87\n", 12)), F::JP2, F::JP2},
      {"a.j2k", Padded("\xFF\x4F\xFF\x51"), F::J2K, F::J2K},
      {"a.dcx", Padded(Bytes({0xB1, 0x68, 0xDE, 0x3A})), F::DCX, F::DCX},
      {"a.wmf", Padded("\xD7\xCD\xC6\x9A"), F::WMF, F::WMF},
      {"a.emf", emf, F::EMF, F::EMF},
      {"movie.avi", avi, F::NoFormat, F::AVI},
      {"a.wbmp", Bytes({0, 0, 16, 2, 0xFF, 0x00, 0x0F, 0xF0}), F::WBMP, F::WBMP},
      {"short.wbmp", Bytes({0, 0, 16, 2, 0xFF, 0x00, 0x0F}), F::NoFormat, F::NoFormat},
      {"text.jpg", Padded("hello world"), F::NoFormat, F::NoFormat},
      {"empty.jpg", QByteArray(), F::NoFormat, F::NoFormat},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QString p = Put(QString::fromLatin1(c.name), c.bytes);
    EXPECT_EQ(DetectFileFormat(p, true), c.withCheck);
    EXPECT_EQ(DetectFileFormat(p, false), c.withoutCheck);
  }
  EXPECT_EQ(DetectFileFormat(dir.filePath("missing.jpg"), true), F::NoFormat);
  EXPECT_EQ(DetectFileFormat(QString(), false), F::NoFormat);
  EXPECT_EQ(DetectFileFormat(dir.path(), false), F::NoFormat);
}

TEST_F(FileIO, DicomWhosePreambleLooksLikeTiffIsReadAsDicom) {
  ImageBuffer src;
  ASSERT_TRUE(src.Allocate(6, 4, PixelFormat::Rgb24));
  src.FillBuffer(0x808080);
  ImageFileIO writer(&src);
  const QString p = dir.filePath("ct.dcm");
  writer.SaveImageFile(p);
  ASSERT_FALSE(writer.IsAborted()) << writer.LastError().toStdString();
  QByteArray bytes = ReadFile(p);
  ASSERT_EQ(bytes.mid(128, 4), "DICM");
  bytes.replace(0, 8, QByteArray("II*\0\0\0\0\x40", 8));  // directory 1 GiB in
  ASSERT_TRUE(WriteFile(p, bytes));

  ImageFileIO io(nullptr);
  io.ReadImageInfo(p);
  EXPECT_EQ(io.Params().FileType, F::DICOM) << io.LastError().toStdString();
  EXPECT_EQ(io.Params().Width, 6);
  ImageBuffer img;
  ImageFileIO loader(&img);
  loader.LoadImageFileAuto(p);
  EXPECT_EQ(loader.Params().FileType, F::DICOM) << loader.LastError().toStdString();
  EXPECT_EQ(img.Height(), 4);
}

TEST_F(FileIO, InfoReadOfMismatchedContentKeepsEarlierFields) {
  const QString p = Put("png-named.jpg", Padded(QByteArray("\x89PNG\r\n\x1A\n", 8)));
  ImageBuffer img;
  ImageFileIO io(&img);
  io.Params().Width = 77;
  io.Params().Height = 55;
  io.Params().Xmp = "stale";
  io.ReadImageInfo(p);
  EXPECT_EQ(io.Params().FileType, F::NoFormat);
  EXPECT_EQ(io.Params().FileName, p);
  EXPECT_EQ(io.Params().Width, 77);
  EXPECT_EQ(io.Params().Height, 55);
  EXPECT_TRUE(io.Params().Xmp.isEmpty()) << "metadata is cleared by every information read";
  EXPECT_TRUE(img.IsEmpty());

  // Missing files and unreadable content never throw from an information read.
  EXPECT_NO_THROW(io.ReadImageInfo(dir.filePath("missing.png")));
  EXPECT_EQ(io.Params().FileType, F::NoFormat);
}

TEST_F(FileIO, LoadFailuresByKind) {
  ImageBuffer img;
  ASSERT_TRUE(img.Allocate(2, 2, PixelFormat::Rgb24));
  ImageFileIO io(&img);

  io.LoadImageFile(Put("a.xyz", "whatever"));
  EXPECT_TRUE(io.IsAborted()) << "no reader for the extension";
  EXPECT_EQ(img.Width(), 2);

  io.LoadImageFile(QString());
  EXPECT_TRUE(io.IsAborted());

  io.LoadImageFile(Put("png.jpg", Padded(QByteArray("\x89PNG\r\n\x1A\n", 8))));
  EXPECT_TRUE(io.IsAborted()) << "the extension's reader fails on foreign content";
  EXPECT_EQ(img.Width(), 2);

  const QString missing = dir.filePath("missing.jpg");
  try {
    io.LoadImageFile(missing);
    ADD_FAILURE() << "a missing file raises an open error";
  } catch (const ImageFileError& e) {
    EXPECT_TRUE(e.message().startsWith(QStringLiteral("Cannot open file \"%1\". ").arg(missing)))
        << e.message().toStdString();
    EXPECT_GT(e.message().size(), QStringLiteral("Cannot open file \"%1\". ").arg(missing).size());
  }
}

TEST_F(FileIO, IconAndCursorShareTheReaderOfTheirExtension) {
  const QString p = Put("cursor.ico", IconFile(2));
  ImageBuffer img;
  ImageFileIO io(&img);
  io.LoadImageFile(p);
  ASSERT_FALSE(io.IsAborted()) << io.LastError().toStdString();
  EXPECT_EQ(io.Params().FileType, F::ICO);
  ASSERT_EQ(img.Width(), 1);
  EXPECT_EQ(img.Row(0)[2], 0x10);  // red byte of B, G, R
}

TEST_F(FileIO, AutoLoadFollowsTheContent) {
  const QString jpg = SmallJpeg("real.jpg");
  const QString renamed = dir.filePath("looks-like.png");
  ASSERT_TRUE(QFile::copy(jpg, renamed));
  ImageBuffer img;
  ImageFileIO io(&img);
  io.LoadImageFile(renamed);
  EXPECT_TRUE(io.IsAborted());
  io.LoadImageFileAuto(renamed);
  ASSERT_FALSE(io.IsAborted()) << io.LastError().toStdString();
  EXPECT_EQ(io.Params().FileType, F::JPEG);
  EXPECT_EQ(img.Width(), 8);
}

TEST_F(FileIO, EveryReadStartsFromDefaultParams) {
  const QString jpg = SmallJpeg("plain.jpg");
  const std::vector<std::pair<const char*, void (*)(ImageFileIO&, const QString&)>> reads = {
      {"load", [](ImageFileIO& io, const QString& p) { io.LoadImageFile(p); }},
      {"auto load", [](ImageFileIO& io, const QString& p) { io.LoadImageFileAuto(p); }},
      {"information read", [](ImageFileIO& io, const QString& p) { io.ReadImageInfo(p); }},
  };
  for (const auto& [what, read] : reads) {
    SCOPED_TRACE(what);
    ImageBuffer img;
    ImageFileIO io(&img);
    // What readers of other formats record: none of it belongs to a JPEG.
    ImageParams& p = io.Params();
    p.ColorMap = {{1, 2, 3}, {4, 5, 6}};
    p.IsCmyk = true;
    p.GifVersion = "GIF87a";
    p.GifDelay = 9, p.GifDisposal = 2, p.GifHasTransparency = true;
    p.GifTransparentColor = p.GifBackgroundColor = 0x123456;
    p.BmpHeaderSize = 124;
    p.TiffFillOrder = 2;
    p.TiffPhotometric = 0;
    p.TiffPageNumber = 1, p.TiffPageCount = 3;
    read(io, jpg);
    ASSERT_EQ(io.Params().FileType, F::JPEG) << io.LastError().toStdString();
    ImageParams expected;
    expected.FileName = jpg;
    expected.FileType = F::JPEG;
    const ImageParams& got = io.Params();
    EXPECT_TRUE(got.ColorMap.empty());
    EXPECT_FALSE(got.IsCmyk);
    EXPECT_EQ(got.GifVersion, expected.GifVersion);
    EXPECT_EQ(got.GifDelay, 0);
    EXPECT_EQ(got.GifDisposal, 0);
    EXPECT_FALSE(got.GifHasTransparency);
    EXPECT_EQ(got.GifTransparentColor, expected.GifTransparentColor);
    EXPECT_EQ(got.GifBackgroundColor, expected.GifBackgroundColor);
    EXPECT_EQ(got.BmpHeaderSize, expected.BmpHeaderSize);
    EXPECT_EQ(got.TiffFillOrder, expected.TiffFillOrder);
    EXPECT_EQ(got.TiffPhotometric, expected.TiffPhotometric);
    EXPECT_EQ(got.TiffPageNumber, expected.TiffPageNumber);
    EXPECT_EQ(got.TiffPageCount, expected.TiffPageCount);
  }
}

TEST_F(FileIO, SaveReplacesOnlyOnSuccess) {
  const QString target = Put("out.jpg", "previous contents");
  ::chmod(QFile::encodeName(target).constData(), 0640);

  // An encoder failure (too wide for JPEG) after the temporary file was made.
  ImageBuffer wide;
  ASSERT_TRUE(wide.Allocate(70000, 1, PixelFormat::Rgb24));
  wide.FillBuffer(0);
  ImageFileIO bad(&wide);
  EXPECT_NO_THROW(bad.SaveImageFile(target));
  EXPECT_TRUE(bad.IsAborted());
  EXPECT_FALSE(bad.LastError().isEmpty());
  EXPECT_EQ(ReadFile(target), QByteArray("previous contents"));
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 1) << "no partial file";

  // No writer for the extension: nothing is created.
  ImageBuffer img;
  ASSERT_TRUE(img.Allocate(4, 4, PixelFormat::Rgb24));
  img.FillBuffer(0xFFFFFF);
  ImageFileIO io(&img);
  io.SaveImageFile(dir.filePath("out.cur"));
  EXPECT_TRUE(io.IsAborted());
  EXPECT_FALSE(QFile::exists(dir.filePath("out.cur")));

  // Success replaces the target and keeps its permissions.
  io.SaveImageFile(target);
  ASSERT_FALSE(io.IsAborted()) << io.LastError().toStdString();
  EXPECT_TRUE(ReadFile(target).startsWith("\xFF\xD8"));
  EXPECT_EQ(io.Params().FileName, target);
  EXPECT_EQ(io.Params().FileType, F::JPEG);
  struct stat st;
  ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 1);

  // A new file gets the usual permissions, not those of a private temporary file.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  const QString fresh = dir.filePath("fresh.jpg");
  io.SaveImageFile(fresh);
  ASSERT_EQ(::stat(QFile::encodeName(fresh).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
}

TEST_F(FileIO, SaveToASymbolicLinkReplacesTheLinkNotTheLinkedFile) {
  QTemporaryDir other;
  ASSERT_TRUE(other.isValid());
  const QString real = other.filePath("real.jpg");
  ASSERT_TRUE(WriteFile(real, "old"));
  const QString link = dir.filePath("link.jpg");
  ASSERT_TRUE(QFile::link(real, link));
  ImageBuffer img;
  ASSERT_TRUE(img.Allocate(4, 4, PixelFormat::Rgb24));
  img.FillBuffer(0);
  ImageFileIO io(&img);
  io.SaveImageFile(link);
  ASSERT_FALSE(io.IsAborted()) << io.LastError().toStdString();
  EXPECT_FALSE(QFileInfo(link).isSymLink());
  EXPECT_TRUE(ReadFile(link).startsWith("\xFF\xD8"));
  EXPECT_EQ(ReadFile(real), QByteArray("old"));
}

TEST_F(FileIO, SaveIntoAMissingFolderOrOverADirectoryRaisesCreateError) {
  ImageBuffer img;
  ASSERT_TRUE(img.Allocate(4, 4, PixelFormat::Rgb24));
  img.FillBuffer(0);
  ASSERT_TRUE(QDir(dir.path()).mkdir("folder.jpg"));
  const struct {
    QString target;
    int code;
  } cases[] = {
      {dir.filePath("no/such/folder/out.jpg"), ENOENT},
      {dir.filePath("folder.jpg"), EISDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.toStdString());
    ImageFileIO io(&img);
    try {
      io.SaveImageFile(c.target);
      ADD_FAILURE() << "expected an error";
    } catch (const ImageFileError& e) {
      EXPECT_EQ(e.message(), QStringLiteral("Cannot create file \"%1\". %2")
                                 .arg(c.target, QString::fromStdString(std::generic_category().message(c.code))));
    }
    EXPECT_TRUE(io.IsAborted());
  }
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList{"folder.jpg"});
}

TEST_F(FileIO, EveryWriterOutputIsRecognisedAndReadBack) {
  // Saving through each writer and reading the result back by extension and by content
  // ties the registry, the writer table and the signature tests together.
  ImageBuffer src;
  ASSERT_TRUE(src.Allocate(17, 13, PixelFormat::Rgb24));
  for (int y = 0; y < 13; ++y)
    for (int x = 0; x < 17 * 3; ++x) src.Row(y)[x] = uint8_t(x * 5 + y * 11);
  const struct {
    const char* ext;
    F format;
  } cases[] = {
      {"tif", F::TIFF}, {"gif", F::GIF},   {"jpg", F::JPEG},   {"pcx", F::PCX},  {"bmp", F::BMP},
      {"ico", F::ICO},  {"png", F::PNG},   {"dcm", F::DICOM},  {"tga", F::Targa}, {"ppm", F::PNM},
      {"wbmp", F::WBMP}, {"jp2", F::JP2},  {"j2k", F::J2K},    {"dcx", F::DCX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext);
    ImageBuffer img = src;
    ImageFileIO io(&img);
    const QString path = dir.filePath(QStringLiteral("w.") + QString::fromLatin1(c.ext));
    io.SaveImageFile(path);
    ASSERT_FALSE(io.IsAborted()) << io.LastError().toStdString();
    EXPECT_EQ(io.Params().FileType, c.format);

    ImageFileIO info(nullptr);
    info.ReadImageInfo(path);
    EXPECT_EQ(info.Params().FileType, c.format) << info.LastError().toStdString();
    EXPECT_EQ(info.Params().Width, 17);
    EXPECT_EQ(info.Params().Height, 13);

    ImageBuffer back;
    ImageFileIO rd(&back);
    rd.LoadImageFile(path);
    EXPECT_FALSE(rd.IsAborted()) << rd.LastError().toStdString();
    EXPECT_EQ(back.Width(), 17);
    EXPECT_EQ(back.Height(), 13);
  }
}
