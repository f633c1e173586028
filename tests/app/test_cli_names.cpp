// Names for enumerated settings and the short options of pixmill-batch.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>

#include "app/batch/BatchCli.h"
#include "services/ProfileFile.h"
#include "services/SettingNames.h"
#include "services/SettingsFile.h"

namespace {

struct CliRun {
  int status = -1;
  QString out, err;
};

// The input stays empty, so any prompt reads end of input.
CliRun RunCli(const QStringList& args) {
  CliRun r;
  QString input;
  QTextStream out(&r.out), err(&r.err), in(&input);
  CliIo io{out, err, &in, false, false};
  r.status = RunBatchCli(args, io);
  return r;
}

QByteArray ReadFile(const QString& path) {
  QFile f(path);
  // Returns a marker instead of empty bytes when the file cannot be opened.
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Every file under `folder` by relative name, with its bytes.
std::map<QString, QByteArray> Files(const QString& folder) {
  std::map<QString, QByteArray> files;
  const QDir base(folder);
  // Recurses into subfolders and keys each file by its path relative to `folder`, so two output
  // trees compare by structure and bytes. The map keeps the keys sorted.
  std::function<void(const QString&)> walk = [&](const QString& dir) {
    for (const QFileInfo& f : QDir(dir).entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot)) {
      if (f.isDir()) walk(f.absoluteFilePath());
      else files[base.relativeFilePath(f.absoluteFilePath())] = ReadFile(f.absoluteFilePath());
    }
  };
  walk(folder);
  return files;
}

// A picture with detail in both directions, so every task changes bytes.
void WritePicture(const QString& path, int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) image.setPixel(x, y, qRgb(x * 255 / width, y * 255 / height, (x ^ y) & 0xFF));
  ASSERT_TRUE(image.save(path));
}

// Stores one value through the same setter the CLI uses, then reads the field back through the
// key's GetInt. It returns -1 when the key is unknown. A refused value is recorded with EXPECT and
// the test goes on.
int FieldOf(const QString& section, const QString& key, const QString& value) {
  TaskSettings s;
  QString error;
  EXPECT_TRUE(SetTaskSetting(s, section, key, value, error)) << qPrintable(error);
  const TaskSettingKey* k = FindTaskSettingKey(section, key);
  return k ? k->GetInt(s) : -1;
}

}  // namespace

TEST(SettingNames, NamesStandForTheirNumbers) {
  struct Case {
    const char* key;
    const char* name;
    int value;
  };
  // Matching ignores case and takes spaces, as in "top left". Several names can map to one number,
  // and for Convert.Format "jpg" gives 0.
  const Case cases[] = {
      {"Resize.ResizeType", "percent", 1},       {"Resize.ResizeType", "Print", 3},
      {"Resize.Filter", "Lanczos3", 7},          {"Resize.Filter", "nearest", 9},
      {"Resize.Filter", "BICUBIC", 11},          {"Watermark.TextPosition", "BottomRight", 8},
      {"Watermark.TextPosition", "top left", 0}, {"Watermark.ImagePosition", "center", 4},
      {"Convert.Format", "PNG", 1},              {"Convert.Format", "jpg", 0},
      {"Convert.Format", "tif", 4},              {"Convert.JpegColorSpace", "CMYK", 3},
      {"Convert.JpegColorSpace", "grayscale", 1}, {"Convert.JpegDTC", "Float", 2},
      {"Convert.PNGFilter", "paeth", 2},         {"Convert.BMPCompression", "rle", 1},
      {"Convert.TIFFCompression", "LZW", 5},     {"Convert.TIFFCompression", "packbits", 7},
      {"Convert.TIFFCompression", "g4fax", 4},   {"Rename.Extension", "lower", 1},
      {"Rename.Extension", "Upper", 2},          {"Effects.Rotate", "90", 0},
      {"Effects.Rotate", "180", 1},              {"Effects.Rotate", "270", 2},
      {"Effects.Filter", "Blur", 1},             {"Effects.Filter", "lowpass2", 8},
  };
  for (const Case& c : cases) {
    const QString key = QLatin1String(c.key);
    // Splits at the first dot into section and key.
    const qsizetype dot = key.indexOf('.');
    EXPECT_EQ(FieldOf(key.left(dot), key.mid(dot + 1), QLatin1String(c.name)), c.value) << c.key << '=' << c.name;
  }
  // The numbers keep working, also where the rotation names are numbers themselves.
  EXPECT_EQ(FieldOf("Resize", "Filter", "7"), 7);
  EXPECT_EQ(FieldOf("Effects", "Rotate", "2"), 2);
}

TEST(SettingNames, EveryNameMatchesTheEditorListsInAnyCase) {
  // The lists the editors show, by value: a name must mean the item at its number.
  const std::pair<const char*, QString (*)(int)> lists[] = {
      {"Resize.Filter", ResizeFilterName},        {"Effects.Filter", EffectFilterName},
      {"Watermark.TextPosition", PositionName},   {"Watermark.ImagePosition", PositionName},
  };
  for (const auto& [key, display] : lists) {
    const QString k = QLatin1String(key);
    const std::vector<SettingName>* names = SettingNamesFor(k.section('.', 0, 0), k.section('.', 1));
    ASSERT_TRUE(names) << key;
    for (const SettingName& n : *names) {
      // The editor's display text with its spaces removed must equal the table's name for the same
      // number.
      EXPECT_EQ(QString(display(n.value)).remove(' '), QLatin1String(n.name)) << key;
      // Both all-lower and all-upper spellings must store the same number.
      for (const QString& spelling : {QString(n.name).toLower(), QString(n.name).toUpper()})
        EXPECT_EQ(FieldOf(k.section('.', 0, 0), k.section('.', 1), spelling), n.value) << key << spelling.toStdString();
    }
  }
  // Every key that has names must also exist as a task setting key and accept each of its names
  // lowercased.
  for (const QString& k : NamedSettingKeys()) {
    const std::vector<SettingName>* names = SettingNamesFor(k.section('.', 0, 0), k.section('.', 1));
    ASSERT_TRUE(names && FindTaskSettingKey(k.section('.', 0, 0), k.section('.', 1))) << k.toStdString();
    for (const SettingName& n : *names)
      EXPECT_EQ(FieldOf(k.section('.', 0, 0), k.section('.', 1), QString(n.name).toLower()), n.value)
          << k.toStdString() << ' ' << n.name;
  }
}

TEST(SettingNames, SettingsFileTakesNames) {
  QTemporaryDir tmp;
  const QString path = tmp.path() + "/pixmill.ini";
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  // Named values in a settings file go through the same lookup, spaced forms like "Bottom Left"
  // included.
  f.write("[Resize]\nFilter=Bicubic\n[Convert]\nFormat=png\nTIFFCompression=LZW\n"
          "[Watermark]\nTextPosition=Bottom Left\n[Effects]\nRotate=180\nFilter=Emboss\n"
          "[Rename]\nExtension=upper\n");
  f.close();
  TaskSettings s;
  // Loads through ProfileFile, the settings-file path that -s also takes.
  LoadTaskSettings(ProfileFile(path), s);
  EXPECT_EQ(s.ResizeFilter, 11);
  EXPECT_EQ(s.Format, 1);
  EXPECT_EQ(s.TIFFCompression, 5);
  EXPECT_EQ(s.TextPosition, 6);
  EXPECT_EQ(s.Rotate, 1);
  EXPECT_EQ(s.EffectFilter, 3);
  EXPECT_EQ(s.Extension, 2);
}

TEST(SettingNames, HelpListsTheNamesAndShortOptions) {
  const QString help = BatchCliHelpText();
  // The help must show the setting names and the short options.
  for (const char* text : {"Lanczos3", "BottomRight", "LZW", "CMYK", "LowPass2", "--resize", "--watermark-position"})
    EXPECT_TRUE(help.contains(QLatin1String(text))) << text;
}

class ShorthandTest : public ::testing::Test {
 protected:
  QTemporaryDir tmp;
  QString in;
  void SetUp() override {
    in = tmp.path() + "/in";
    QDir().mkpath(in);
    // Two aspect ratios, landscape 48x32 and portrait 30x40, so the resize cases can differ
    // between the images.
    WritePicture(in + "/wide.png", 48, 32);
    WritePicture(in + "/tall.png", 30, 40);
  }
};

TEST_F(ShorthandTest, EachShortOptionWritesWhatItsSetSpellingWrites) {
  const QString mark = in + "/wide.png";
  struct Case {
    QStringList shorthand, spelled;
  };
  // --resize WxH gives type 2 with proportions kept unless --stretch is given, and an empty side
  // becomes 0. The in and cm forms give type 3 with @ setting the DPI. The spelled form of
  // --format BMP --compression RLE also sets Convert.TIFFCompression=7. --watermark-position sets
  // both the text and the image position.
  const std::vector<Case> cases = {
      {{"--resize", "50%"}, {"-t", "resize", "--set", "Resize.ResizeType=1", "--set", "Resize.Percent=50"}},
      {{"--resize", "20x10", "--stretch"},
       {"-t", "resize", "--set", "Resize.ResizeType=2", "--set", "Resize.WidthPixels=20", "--set",
        "Resize.HeightPixels=10", "--set", "Resize.Proportions=0"}},
      {{"--resize", "20x"},
       {"-t", "resize", "--set", "Resize.ResizeType=2", "--set", "Resize.WidthPixels=20", "--set",
        "Resize.HeightPixels=0", "--set", "Resize.Proportions=1"}},
      {{"--resize", "x20", "--filter", "nearest"},
       {"-t", "resize", "--set", "Resize.ResizeType=2", "--set", "Resize.WidthPixels=0", "--set",
        "Resize.HeightPixels=20", "--set", "Resize.Proportions=1", "--set", "Resize.Filter=9"}},
      {{"--resize", "1x1in@24"},
       {"-t", "resize", "--set", "Resize.ResizeType=3", "--set", "Resize.IsInInches=1", "--set",
        "Resize.WidthInches=1", "--set", "Resize.HeightInches=1", "--set", "Resize.DPI=24"}},
      {{"--resize", "3x2cm@50", "--no-enlarge"},
       {"-t", "resize", "--set", "Resize.ResizeType=3", "--set", "Resize.IsInInches=0", "--set",
        "Resize.WidthInches=3", "--set", "Resize.HeightInches=2", "--set", "Resize.DPI=50", "--set",
        "Resize.NoEnlarge=1"}},
      {{"--format", "png", "--compression", "3"},
       {"-t", "convert", "--set", "Convert.Format=1", "--set", "Convert.PNGCompression=3"}},
      {{"--format", "jpg", "--quality", "70"},
       {"-t", "convert", "--set", "Convert.Format=0", "--set", "Convert.JpegQuality=70"}},
      {{"--format", "tif", "--compression", "lzw"},
       {"-t", "convert", "--set", "Convert.Format=4", "--set", "Convert.TIFFCompression=5"}},
      {{"--format", "BMP", "--compression", "RLE"},
       {"-t", "convert", "--set", "Convert.Format=2", "--set", "Convert.BMPCompression=1", "--set",
        "Convert.TIFFCompression=7"}},
      {{"--format", "gif"}, {"-t", "convert", "--set", "Convert.Format=3"}},
      {{"--format", "webp"}, {"-t", "convert", "--set", "Convert.Format=5"}},
      {{"--format", "AVIF"}, {"-t", "convert", "--set", "Convert.Format=6"}},
      {{"--format", "heic"}, {"-t", "convert", "--set", "Convert.Format=7"}},
      {{"--format", "jxl"}, {"-t", "convert", "--set", "Convert.Format=8"}},
      {{"--rename", "pic_", "--uppercase-ext", "--folder-prefix"},
       {"-t", "rename", "--set", "Rename.Name=pic_", "--set", "Rename.Extension=2", "--set", "Rename.Prefix=1"}},
      {{"--rename", "x", "--lowercase-ext"}, {"-t", "rename", "--set", "Rename.Name=x", "--set", "Rename.Extension=1"}},
      {{"--rotate", "270"}, {"-t", "rotate", "--set", "Effects.Rotate=2"}},
      {{"-t", "flipvertical", "--rotate", "90"}, {"-t", "flipvertical,rotate", "--set", "Effects.Rotate=0"}},
      {{"--flip", "h"}, {"-t", "fliphorizontal"}},
      {{"--flip", "v"}, {"-t", "flipvertical"}},
      {{"--crop", "2,3,20,15"},
       {"-t", "crop", "--set", "Effects.CropX1=2", "--set", "Effects.CropY1=3", "--set", "Effects.CropX2=20",
        "--set", "Effects.CropY2=15"}},
      {{"--round", "8x6"}, {"-t", "round", "--set", "Effects.RoundWidth=8", "--set", "Effects.RoundHeight=6"}},
      {{"--shadow"}, {"-t", "shadow"}},
      {{"--strip-exif", "--format", "jpg"}, {"-t", "removeexif,convert", "--set", "Convert.Format=0"}},
      {{"--strip-all", "--format", "jpg"}, {"-t", "removeinfo,convert", "--set", "Convert.Format=0"}},
      {{"--watermark-text", "Hi", "--watermark-position", "top-left"},
       {"-t", "watermark", "--set", "Watermark.Text=Hi", "--set", "Watermark.TextPosition=0", "--set",
        "Watermark.ImagePosition=0"}},
      {{"--watermark-image", mark, "--watermark-position", "Center"},
       {"-t", "watermark", "--set", "Watermark.ImagePath=" + mark, "--set", "Watermark.TextPosition=4", "--set",
        "Watermark.ImagePosition=4"}},
      // The later of a short option and a --set of the same key wins.
      {{"--set", "Convert.JpegQuality=50", "--format", "jpg", "--quality", "80"},
       {"-t", "convert", "--set", "Convert.Format=0", "--set", "Convert.JpegQuality=80"}},
      {{"--format", "jpg", "--quality", "80", "--set", "Convert.JpegQuality=50"},
       {"-t", "convert", "--set", "Convert.Format=0", "--set", "Convert.JpegQuality=50"}},
  };
  // Numbers the output folders so each case writes into fresh a<n> and b<n> trees.
  int n = 0;
  for (const Case& c : cases) {
    const QString a = tmp.path() + QStringLiteral("/a%1").arg(n), b = tmp.path() + QStringLiteral("/b%1").arg(n);
    ++n;
    const CliRun ra = RunCli(QStringList{"-q", "-o", a, in} + c.shorthand);
    const CliRun rb = RunCli(QStringList{"-q", "-o", b, in} + c.spelled);
    ASSERT_EQ(ra.status, 0) << c.shorthand.join(' ').toStdString() << ra.err.toStdString();
    ASSERT_EQ(rb.status, 0) << c.spelled.join(' ').toStdString() << rb.err.toStdString();
    const auto fa = Files(a), fb = Files(b);
    // Both fixture images must be written, and the two trees must match byte for byte.
    EXPECT_EQ(fa.size(), 2u) << c.shorthand.join(' ').toStdString();
    EXPECT_TRUE(fa == fb) << c.shorthand.join(' ').toStdString();
  }
}

TEST_F(ShorthandTest, OneSideGivenFollowsTheAspectRatioForEveryImage) {
  const QString out = tmp.path() + "/out";
  // 24x keeps the ratio: wide 48x32 becomes 24x16 and tall 30x40 becomes 24x32.
  ASSERT_EQ(RunCli({"-q", "-o", out, "--resize", "24x", in}).status, 0);
  EXPECT_EQ(QImage(out + "/wide.png").size(), QSize(24, 16));
  EXPECT_EQ(QImage(out + "/tall.png").size(), QSize(24, 32));
  const QString out2 = tmp.path() + "/out2";
  // x20: wide becomes 48*20/32=30 by 20, and tall becomes 30*20/40=15 by 20.
  ASSERT_EQ(RunCli({"-q", "-o", out2, "--resize", "x20", in}).status, 0);
  EXPECT_EQ(QImage(out2 + "/wide.png").size(), QSize(30, 20));
  EXPECT_EQ(QImage(out2 + "/tall.png").size(), QSize(15, 20));
  // With --no-enlarge the given side alone decides whether an image would grow.
  const QString out3 = tmp.path() + "/out3";
  // Wide shrinks from 48 to 36, giving 36x24. Tall would grow from 30 to 36, so it keeps 30x40.
  ASSERT_EQ(RunCli({"-q", "-o", out3, "--resize", "36x", "--no-enlarge", in}).status, 0);
  EXPECT_EQ(QImage(out3 + "/wide.png").size(), QSize(36, 24));
  EXPECT_EQ(QImage(out3 + "/tall.png").size(), QSize(30, 40));
}

TEST_F(ShorthandTest, BadValuesAreUsageErrorsNamingTheArgument) {
  struct Case {
    QStringList args;
    QString message;
  };
  // Some cases expect the quoted bad value. Others expect part of the list of accepted names that
  // the error prints, such as LZW, Lanczos3, BottomRight, Nearest or TopLeft.
  const std::vector<Case> cases = {
      {{"--resize", "0x0"}, "bad --resize '0x0'"},
      {{"--resize", "-5%"}, "bad --resize '-5%'"},
      {{"--resize", "0%"}, "bad --resize '0%'"},
      {{"--resize", "1001%"}, "bad --resize '1001%'"},
      {{"--resize", "1e9x1"}, "bad --resize '1e9x1'"},
      {{"--resize", "99999999999999x1"}, "bad --resize '99999999999999x1'"},
      {{"--resize", "x"}, "bad --resize 'x'"},
      {{"--resize", "6x4in@0"}, "bad --resize '6x4in@0'"},
      {{"--resize", "1000x1in@300"}, "bad --resize '1000x1in@300'"},
      {{"--resize", "6x4mm@300"}, "bad --resize '6x4mm@300'"},
      {{"--quality", "101"}, "bad --quality '101'"},
      {{"--quality", "-1"}, "bad --quality '-1'"},
      {{"--format", "psd"}, "bad --format 'psd'"},
      {{"--compression", "10"}, "LZW"},
      {{"--compression", "zip"}, "bad --compression 'zip'"},
      {{"--rotate", "45"}, "bad --rotate '45'"},
      {{"--flip", "d"}, "bad --flip 'd'"},
      {{"--crop", "5,5,2,2"}, "bad --crop '5,5,2,2'"},
      {{"--crop", "1,2,3"}, "bad --crop '1,2,3'"},
      {{"--round", "8"}, "bad --round '8'"},
      {{"--rename", ""}, "bad --rename ''"},
      {{"--filter", "sharp", "--resize", "50%"}, "Lanczos3"},
      {{"--watermark-position", "middle", "--shadow"}, "BottomRight"},
      {{"--stretch=1", "--shadow"}, "'--stretch' takes no value"},
      {{"--resize"}, "'--resize' needs a value"},
      {{"-t", "resize", "--set", "Resize.Filter=sharp"}, "Nearest"},
      {{"-t", "convert", "--set", "Convert.Format=psd"},
       "JPEG, JPG, PNG, BMP, GIF, TIFF, TIF, WebP, AVIF, HEIC, JXL"},
      {{"-t", "watermark", "--set", "Watermark.TextPosition=Middle"}, "TopLeft"},
  };
  for (const Case& c : cases) {
    const CliRun r = RunCli(QStringList{"-o", tmp.path() + "/out", in} + c.args);
    // Each case must be refused with the usage status.
    EXPECT_EQ(r.status, BatchCliExit::Usage) << c.args.join(' ').toStdString();
    EXPECT_TRUE(r.err.contains(c.message)) << c.args.join(' ').toStdString() << ": " << r.err.toStdString();
  }
  // The output folder, shared by every case, must never have been created.
  EXPECT_FALSE(QFileInfo::exists(tmp.path() + "/out"));
}
