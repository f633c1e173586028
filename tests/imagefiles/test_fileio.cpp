// Image file reading and writing: recognition by content, loading and information reads by
// extension, saving through a temporary file, and the reader-writer of a front end.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <system_error>

#include <sys/stat.h>

#include "imagefiles/FormatRegistry.h"
#include "imagefiles/ImageFileIO.h"
#include "codec_test_util.h"

using F = ImageFileFormat;
using testutil::ReadFile;
using testutil::WriteFile;

namespace {

// Each int is cut to one byte, so the lists below can give header bytes from 0 to 255 directly.
QByteArray Bytes(std::initializer_list<int> v) {
  QByteArray b;
  for (int x : v) b.append(char(x));
  return b;
}

// Zero-fills up to size bytes, 256 by default. A longer array is returned unchanged, so a
// signature that is already long enough keeps its length.
QByteArray Padded(QByteArray b, int size = 256) {
  if (b.size() < size) b.append(QByteArray(size - b.size(), '\0'));
  return b;
}

// A 1x1 icon or cursor (type 1 or 2): 32-bit DIB with its AND mask.
QByteArray IconFile(int type) {
  // Icon header: reserved 0, then the type (1 icon, 2 cursor), then one image. The image data
  // starts at offset 22 because the 6-byte header and the 16-byte directory entry come first. Its
  // size is 48: a 40-byte DIB header, 4 pixel bytes and a 4-byte mask row.
  QByteArray f = Bytes({0, 0, type, 0, 1, 0});
  // Directory entry: 1x1, no palette, planes/hotspot 0, 32 bpp/hotspot, size 48, offset 22.
  f += Bytes({1, 1, 0, 0, 0, 0, 32, 0, 48, 0, 0, 0, 22, 0, 0, 0});
  // The DIB height of 2 counts the colour rows and the AND mask rows together, so the picture
  // itself is 1 pixel tall.
  f += Bytes({40, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 1, 0, 32, 0});  // header: 1 x (2 x 1), 32 bpp
  // These 24 zero bytes finish the 40-byte header after its first 16 bytes.
  f += QByteArray(24, '\0');
  f += Bytes({0x30, 0x20, 0x10, 0xFF});  // B, G, R, A
  // A one-pixel mask row is padded to 4 bytes. A zero mask bit leaves the colour pixel shown.
  f += QByteArray(4, '\0');              // AND mask row
  return f;
}

// Each test gets its own temporary directory. QTemporaryDir removes it with everything in it when
// the fixture is destroyed.
class FileIO : public ::testing::Test {
 protected:
  // An assertion in SetUp stops the test before its body runs, so no test writes to an invalid
  // directory.
  void SetUp() override { ASSERT_TRUE(dir.isValid()); }
  // A failed write is recorded as a test failure, but the path is still returned so the test goes
  // on.
  QString Put(const QString& name, const QByteArray& bytes) {
    const QString p = dir.filePath(name);
    EXPECT_TRUE(WriteFile(p, bytes));
    return p;
  }
  // The format comes from the ".jpg" extension of the name. The path is returned even if the save
  // failed, and that failure is already recorded.
  QString SmallJpeg(const QString& name) {
    // Written by our own writer: the detection tests need only a well-formed stream.
    ImageBuffer img;
    EXPECT_TRUE(img.Allocate(8, 8, PixelFormat::Rgb24));
    img.FillBuffer(0x2060A0);
    ImageParams params;
    const QString p = dir.filePath(name);
    const FileResult saved = SaveImage(p, img, params);
    EXPECT_TRUE(saved) << saved.error.toStdString();
    return p;
  }
  QTemporaryDir dir;
};

}  // namespace

// DetectFileFormat(p, true) keeps the extension's format only when the content fits it, as the
// table shows. A PNG named .jpg gives NoFormat, while a cursor named .ico gives ICO. With false,
// the content alone decides.
TEST_F(FileIO, DetectionBySignatureAndExtension) {
  // The explicit length keeps the bytes after the first zero byte. The one-argument QByteArray
  // constructor stops at the first zero.
  const QByteArray png = Padded(QByteArray("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR", 16));
  const QByteArray tiff = Padded(QByteArray("II*\0\x08\0\0\0", 8));
  const QByteArray jpeg = ReadFile(SmallJpeg("base.jpg"));
  // A DICOM file has a 128-byte preamble and then "DICM". Here the preamble is all zero and the
  // whole is padded to 256 bytes.
  QByteArray dicom = Padded(QByteArray(), 128) + "DICM";
  dicom = Padded(dicom);
  // A DICOM preamble may begin like a TIFF header; its directory offset points nowhere.
  QByteArray tiffPreambleDicom = dicom;
  // The little-endian TIFF header here gives a directory offset of 0x7FFFFFF0, far past the
  // 256-byte file. So the TIFF reading must fail and the DICM marker at 128 wins.
  tiffPreambleDicom.replace(0, 8, QByteArray("II*\0\xF0\xFF\xFF\x7F", 8));
  // Targa header: image type 2 at byte 2, width 4 at bytes 12–13, height 3 at bytes 14–15, 24 bits
  // per pixel and descriptor 0x20.
  const QByteArray targa = Padded(Bytes({0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 3, 0, 24, 0x20}));
  // PCX header: manufacturer 10, version 5, run-length encoding 1, 8 bits per pixel.
  const QByteArray pcx = Padded(Bytes({10, 5, 1, 8}));
  // 8 bytes plus 32 zero bytes put " EMF" at offset 40, where the EMF header's signature field
  // lies.
  const QByteArray emf = Padded(Bytes({1, 0, 0, 0, 108, 0, 0, 0}) + QByteArray(32, '\0') + " EMF");
  // A RIFF container whose form type is "AVI ".
  const QByteArray avi = Padded(QByteArray("RIFF\0\0\0\0AVI LIST", 16));

  // withCheck is expected from DetectFileFormat(p, true) and withoutCheck from DetectFileFormat(p,
  // false). The TIFF offsets work out as follows. In far-directory the offset bytes 00 01 00 00
  // give 256, which equals the file size and so lies outside. In early-directory the offset 4
  // points into the 8-byte header. In far-big the 8-byte offset is 0x1000 = 4096, beyond 256. In
  // big the offset is 16, right after its 16-byte header.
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
  // In the WBMP cases, 16 x 2 one-bit pixels need 2 bytes per row. So 4 header bytes and 4 data
  // bytes make the valid 8-byte file, and the 7-byte file falls short.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QString p = Put(QString::fromLatin1(c.name), c.bytes);
    EXPECT_EQ(DetectFileFormat(p, true), c.withCheck);
    EXPECT_EQ(DetectFileFormat(p, false), c.withoutCheck);
  }
  // A missing file, an empty name and a directory all give NoFormat and are not treated as errors.
  EXPECT_EQ(DetectFileFormat(dir.filePath("missing.jpg"), true), F::NoFormat);
  EXPECT_EQ(DetectFileFormat(QString(), false), F::NoFormat);
  EXPECT_EQ(DetectFileFormat(dir.path(), false), F::NoFormat);
}

TEST_F(FileIO, DicomWhosePreambleLooksLikeTiffIsReadAsDicom) {
  ImageBuffer src;
  ASSERT_TRUE(src.Allocate(6, 4, PixelFormat::Rgb24));
  src.FillBuffer(0x808080);
  ImageParams written;
  const QString p = dir.filePath("ct.dcm");
  const FileResult saved = SaveImage(p, src, written);
  ASSERT_TRUE(saved) << saved.error.toStdString();
  QByteArray bytes = ReadFile(p);
  // The marker is checked first, so that the patch below changes only the preamble.
  ASSERT_EQ(bytes.mid(128, 4), "DICM");
  // The offset bytes 00 00 00 40 read little-endian as 0x40000000. That is 1 GiB, far past this
  // small file, so the TIFF reading is refused.
  bytes.replace(0, 8, QByteArray("II*\0\0\0\0\x40", 8));  // directory 1 GiB in
  ASSERT_TRUE(WriteFile(p, bytes));

  ImageParams info;
  const FileResult read = ReadImageInfo(p, info);
  EXPECT_EQ(info.FileType, F::DICOM) << read.error.toStdString();
  EXPECT_EQ(info.Width, 6);
  ImageBuffer img;
  ImageParams loaded;
  const FileResult load = LoadImageAuto(p, img, loaded);
  EXPECT_EQ(loaded.FileType, F::DICOM) << load.error.toStdString();
  EXPECT_EQ(img.Height(), 4);
}

// A .jpg holding PNG content fails the information read. FileName is still set and Xmp cleared,
// while Width and Height keep the values they had before.
TEST_F(FileIO, InfoReadOfMismatchedContentKeepsEarlierFields) {
  const QString p = Put("png-named.jpg", Padded(QByteArray("\x89PNG\r\n\x1A\n", 8)));
  ImageParams params;
  params.Width = 77;
  params.Height = 55;
  params.Xmp = "stale";
  const FileResult read = ReadImageInfo(p, params);
  EXPECT_FALSE(read);
  EXPECT_EQ(read.error, QStringLiteral("Unknown file format"));
  EXPECT_EQ(params.FileType, F::NoFormat);
  EXPECT_EQ(params.FileName, p);
  EXPECT_EQ(params.Width, 77);
  EXPECT_EQ(params.Height, 55);
  EXPECT_TRUE(params.Xmp.isEmpty()) << "metadata is cleared by every information read";

  // Missing files and unreadable content never throw from an information read.
  FileResult missing;
  EXPECT_NO_THROW(missing = ReadImageInfo(dir.filePath("missing.png"), params));
  EXPECT_FALSE(missing);
  EXPECT_FALSE(missing.error.isEmpty());
  EXPECT_EQ(params.FileType, F::NoFormat);
}

// Each case starts with a 2x2 image and a record with Width 99 and stale Xmp. After the failure
// the image must be untouched and the record reset to defaults.
TEST_F(FileIO, LoadFailuresByKind) {
  ImageBuffer img;
  ASSERT_TRUE(img.Allocate(2, 2, PixelFormat::Rgb24));
  const QString missing = dir.filePath("missing.jpg");
  // Only the start of the message is fixed. The reason given by the system follows it.
  const QString openError = QStringLiteral("Cannot open file \"%1\". ").arg(missing);
  const struct {
    const char* what;
    QString path;
    // An empty error means the text is not checked, only that some error is reported.
    QString error;  // the whole text, or its beginning for an open error
  } cases[] = {
      {"no reader for the extension", Put("a.xyz", "whatever"), "No reader for this file type"},
      {"no file name", QString(), "No file name"},
      {"the extension's reader fails on foreign content",
       Put("png.jpg", Padded(QByteArray("\x89PNG\r\n\x1A\n", 8))), QString()},
      {"a missing file", missing, openError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ImageParams params;
    params.Width = 99;
    params.Xmp = "stale";
    FileResult r;
    EXPECT_NO_THROW(r = LoadImage(c.path, img, params));
    EXPECT_FALSE(r);
    EXPECT_FALSE(r.error.isEmpty());
    // The branch is chosen by comparing with openError, so only the missing-file case checks a
    // prefix.
    if (c.error == openError) {
      EXPECT_TRUE(r.error.startsWith(openError)) << r.error.toStdString();
      EXPECT_GT(r.error.size(), openError.size()) << "the system's reason follows";
    } else if (!c.error.isEmpty()) {
      EXPECT_EQ(r.error, c.error);
    }
    EXPECT_EQ(img.Width(), 2) << "the picture stays";
    EXPECT_EQ(params.Width, 0) << "a failed load leaves the defaults";
    EXPECT_TRUE(params.Xmp.isEmpty());
    EXPECT_EQ(params.FileType, F::NoFormat);
  }
}

TEST_F(FileIO, IconAndCursorShareTheReaderOfTheirExtension) {
  const QString p = Put("cursor.ico", IconFile(2));
  ImageBuffer img;
  ImageParams params;
  const FileResult r = LoadImage(p, img, params);
  ASSERT_TRUE(r) << r.error.toStdString();
  // The type comes from the .ico extension, not from the cursor type 2 stored in the content.
  EXPECT_EQ(params.FileType, F::ICO);
  ASSERT_EQ(img.Width(), 1);
  EXPECT_EQ(img.Row(0)[2], 0x10);  // red byte of B, G, R
}

// LoadImage chooses its reader by extension and so fails on JPEG bytes named .png. LoadImageAuto
// detects the content and succeeds.
TEST_F(FileIO, AutoLoadFollowsTheContent) {
  const QString jpg = SmallJpeg("real.jpg");
  const QString renamed = dir.filePath("looks-like.png");
  ASSERT_TRUE(QFile::copy(jpg, renamed));
  ImageBuffer img;
  ImageParams params;
  EXPECT_FALSE(LoadImage(renamed, img, params));
  const FileResult r = LoadImageAuto(renamed, img, params);
  ASSERT_TRUE(r) << r.error.toStdString();
  EXPECT_EQ(params.FileType, F::JPEG);
  EXPECT_EQ(img.Width(), 8);
}

TEST_F(FileIO, EveryReadStartsFromDefaultParams) {
  const QString jpg = SmallJpeg("plain.jpg");
  using Read = FileResult (*)(ImageBuffer&, ImageParams&, const QString&);
  // The lambdas capture nothing, so each converts to the plain function pointer Read, and all
  // three fit one vector.
  const std::vector<std::pair<const char*, Read>> reads = {
      {"load", [](ImageBuffer& i, ImageParams& p, const QString& f) { return LoadImage(f, i, p); }},
      {"auto load",
       [](ImageBuffer& i, ImageParams& p, const QString& f) { return LoadImageAuto(f, i, p); }},
      {"information read",
       [](ImageBuffer&, ImageParams& p, const QString& f) { return ReadImageInfo(f, p); }},
  };
  for (const auto& [what, read] : reads) {
    SCOPED_TRACE(what);
    ImageBuffer img;
    // What readers of other formats record: none of it belongs to a JPEG.
    ImageParams p;
    // These fields are filled the way a reader of another format would fill them. After any
    // successful read each must match a default ImageParams.
    p.ColorMap = {{1, 2, 3}, {4, 5, 6}};
    p.IsCmyk = true;
    p.GifVersion = "GIF87a";
    p.GifDelay = 9, p.GifDisposal = 2, p.GifHasTransparency = true;
    p.GifTransparentColor = p.GifBackgroundColor = 0x123456;
    p.BmpHeaderSize = 124;
    p.TiffFillOrder = 2;
    p.TiffPhotometric = 0;
    p.TiffPageNumber = 1, p.TiffPageCount = 3;
    const FileResult r = read(img, p, jpg);
    ASSERT_TRUE(r) << r.error.toStdString();
    ASSERT_EQ(p.FileType, F::JPEG);
    // This default-constructed record gives the reference values, with only FileName and FileType
    // set as a successful read sets them.
    ImageParams expected;
    expected.FileName = jpg;
    expected.FileType = F::JPEG;
    const ImageParams& got = p;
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
  // 70000 pixels is wider than a JPEG frame can be, since JPEG stores its dimensions in 16 bits.
  // So the encoder fails after the save has begun.
  ASSERT_TRUE(wide.Allocate(70000, 1, PixelFormat::Rgb24));
  wide.FillBuffer(0);
  ImageParams params;
  FileResult bad;
  EXPECT_NO_THROW(bad = SaveImage(target, wide, params));
  EXPECT_FALSE(bad);
  EXPECT_FALSE(bad.error.isEmpty());
  EXPECT_EQ(ReadFile(target), QByteArray("previous contents"));
  // Hidden files are listed too, so a dot-named leftover would also be counted. Only the target
  // may remain.
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 1) << "no partial file";

  // No writer for the extension: nothing is created.
  ImageBuffer img;
  ASSERT_TRUE(img.Allocate(4, 4, PixelFormat::Rgb24));
  img.FillBuffer(0xFFFFFF);
  // .cur has no writer, so the save fails before any file is made.
  const FileResult noWriter = SaveImage(dir.filePath("out.cur"), img, params);
  EXPECT_FALSE(noWriter);
  EXPECT_EQ(noWriter.error, QStringLiteral("No writer for this file type"));
  EXPECT_FALSE(QFile::exists(dir.filePath("out.cur")));
  const FileResult noImage = SaveImage(dir.filePath("empty.jpg"), ImageBuffer(), params);
  EXPECT_FALSE(noImage);
  EXPECT_EQ(noImage.error, QStringLiteral("No image to save"));
  EXPECT_FALSE(QFile::exists(dir.filePath("empty.jpg")));

  // Success replaces the target and keeps its permissions.
  const FileResult saved = SaveImage(target, img, params);
  ASSERT_TRUE(saved) << saved.error.toStdString();
  EXPECT_TRUE(saved.error.isEmpty());
  // FF D8 is the JPEG start-of-image marker, so the new contents replaced the old text.
  EXPECT_TRUE(ReadFile(target).startsWith("\xFF\xD8"));
  EXPECT_EQ(params.FileName, target);
  EXPECT_EQ(params.FileType, F::JPEG);
  struct stat st;
  ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &st), 0);
  // The 0640 mode set on the old file carries over to the file that replaces it.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 1);

  // A new file gets the usual permissions, not those of a private temporary file.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  // The umask was read above by setting 022 and putting the old value straight back, since umask
  // can only be read by setting it.
  const QString fresh = dir.filePath("fresh.jpg");
  ASSERT_TRUE(SaveImage(fresh, img, params));
  ASSERT_EQ(::stat(QFile::encodeName(fresh).constData(), &st), 0);
  // The expected mode is what an ordinary file creation gives. For example, a umask of 022 gives
  // 0666 & ~022 = 0644.
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
}

// The link itself is replaced by a regular file holding the JPEG. The file it pointed to in the
// other directory keeps "old".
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
  ImageParams params;
  const FileResult saved = SaveImage(link, img, params);
  ASSERT_TRUE(saved) << saved.error.toStdString();
  EXPECT_FALSE(QFileInfo(link).isSymLink());
  EXPECT_TRUE(ReadFile(link).startsWith("\xFF\xD8"));
  EXPECT_EQ(ReadFile(real), QByteArray("old"));
}

// A path inside missing folders should fail with ENOENT, and a path naming an existing directory
// with EISDIR. The message text uses the standard generic_category wording for that code.
TEST_F(FileIO, SaveIntoAMissingFolderOrOverADirectoryGivesCreateError) {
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
    ImageParams params;
    FileResult r;
    EXPECT_NO_THROW(r = SaveImage(c.target, img, params));
    EXPECT_FALSE(r);
    EXPECT_EQ(r.error, QStringLiteral("Cannot create file \"%1\". %2")
                           .arg(c.target, QString::fromStdString(std::generic_category().message(c.code))));
  }
  // Afterwards the directory holds only the folder made above: no temporary files and no folders
  // made by the failed saves.
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList{"folder.jpg"});
}

TEST_F(FileIO, EveryWriterOutputIsRecognisedAndReadBack) {
  // Saving through each writer and reading the result back by extension and by content
  // ties the registry, the writer table and the signature tests together.
  ImageBuffer src;
  // Each byte is x * 5 + y * 11 cut to 8 bits, so neighbouring pixels and channels differ, and a
  // wrong row order or size would show up.
  ASSERT_TRUE(src.Allocate(17, 13, PixelFormat::Rgb24));
  for (int y = 0; y < 13; ++y)
    for (int x = 0; x < 17 * 3; ++x) src.Row(y)[x] = uint8_t(x * 5 + y * 11);
  // Each extension must save, be named with this format in the saved record, and come back at 17 x
  // 13 both from the information read and from the load.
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
    ImageParams params;
    const QString path = dir.filePath(QStringLiteral("w.") + QString::fromLatin1(c.ext));
    const FileResult saved = SaveImage(path, src, params);
    ASSERT_TRUE(saved) << saved.error.toStdString();
    EXPECT_EQ(params.FileType, c.format);

    ImageParams info;
    const FileResult read = ReadImageInfo(path, info);
    EXPECT_TRUE(read) << read.error.toStdString();
    EXPECT_EQ(info.FileType, c.format);
    EXPECT_EQ(info.Width, 17);
    EXPECT_EQ(info.Height, 13);

    ImageBuffer back;
    ImageParams loaded;
    const FileResult load = LoadImage(path, back, loaded);
    EXPECT_TRUE(load) << load.error.toStdString();
    EXPECT_EQ(back.Width(), 17);
    EXPECT_EQ(back.Height(), 13);
  }
}

// ImageFileIO keeps one ImageParams record. A load fills it, a later save writes with it, and a
// failed load resets it.
TEST_F(FileIO, ReaderWriterCarriesTheRecordFromLoadToSave) {
  ImageBuffer src;
  ASSERT_TRUE(src.Allocate(6, 5, PixelFormat::Rgb24));
  src.FillBuffer(0x406080);
  ImageParams written;
  // A DPI of 150, different from the default, shows whether the record travels from the JPEG to
  // the PNG.
  written.DpiX = written.DpiY = 150;
  const QString in = dir.filePath("in.jpg");
  ASSERT_TRUE(SaveImage(in, src, written));

  ImageFileIO io;
  ImageBuffer img;
  ASSERT_TRUE(io.LoadImageFile(in, img));
  EXPECT_EQ(io.Params().DpiX, 150);
  // An information read on the same object replaces the record, and it still carries the DPI used
  // by the save below.
  ASSERT_TRUE(io.ReadImageInfo(in));
  EXPECT_EQ(io.Params().FileType, F::JPEG);
  const QString out = dir.filePath("out.png");
  ASSERT_TRUE(io.SaveImageFile(out, img));
  // Saving through the object stores the output path in its record.
  EXPECT_EQ(io.Params().FileName, out);
  ImageParams check;
  ASSERT_TRUE(ReadImageInfo(out, check));
  EXPECT_EQ(check.DpiX, 150) << "the save wrote with the loaded record";

  // The failed load resets the record's DPI to DefaultDpi but leaves the image from the earlier
  // load at 6 pixels wide.
  EXPECT_FALSE(io.LoadImageFileAuto(dir.filePath("missing.png"), img));
  EXPECT_EQ(io.Params().DpiX, ImageParams::DefaultDpi) << "a failed load leaves the defaults";
  EXPECT_EQ(img.Width(), 6);
}
