/*
 * Checks how the settings store moves AppOptions and TaskSettings between memory and an INI file,
 * using LoadSettings and SaveSettings for the whole set, ProfileFile for single-key edits,
 * SetTaskSetting for one task value given as section and key text, and DecodeText/EncodeText for
 * the byte encoding. Each test works in its own QTemporaryDir. It either saves and loads back, or
 * writes raw bytes with WriteFile and inspects them with ReadFile. That way both the loaded values
 * and the exact text on disk are pinned down: defaults, section and key order, value ranges, and
 * the tolerant reading of hand-edited files.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <sys/stat.h>
#include <unistd.h>

#include "file_test_util.h"
#include "services/ProfileFile.h"
#include "services/SettingsFile.h"
#include "services/TextDecoding.h"

namespace {
using testfile::ReadFile;
using testfile::WriteFile;
// Returns the section header lines in file order, so a test can compare which sections were
// written without caring about their keys; any line starting with '[' counts, trimmed so a CRLF
// ending or surrounding blanks do not matter.
QStringList SectionLines(const QByteArray& data) {
  QStringList out;
  for (const QByteArray& l : data.split('\n'))
    if (l.startsWith('[')) out << QString::fromLatin1(l.trimmed());
  return out;
}
}  // namespace

TEST(SettingsFile, MissingFileGivesDefaultsAndIsNotCreated) {
  QTemporaryDir dir;
  const QString path = dir.path() + "/pixmill.ini";
  // Width and Percent get non-default values first so the equality checks prove the load replaced
  // them with defaults rather than leaving them as they were.
  AppOptions o;
  o.Width = 1;
  TaskSettings s;
  s.Percent = 3;
  LoadSettings(path, o, s);
  EXPECT_EQ(o, AppOptions());
  EXPECT_EQ(s, TaskSettings());
  // Loading alone never creates the file, even though the folder exists and the values were reset.
  EXPECT_FALSE(QFile::exists(path));
}

TEST(SettingsFile, FastDecodeIsStoredAndOffInOlderFiles) {
  QTemporaryDir dir;
  const QString path = dir.path() + "/pixmill.ini";
  // The file holds only AutoOrient, so FastDecode must come out false even though it was set to
  // true before the load.
  WriteFile(path, "[Settings]\nAutoOrient=1\n");  // written before the key existed
  AppOptions o;
  o.FastDecode = true;
  TaskSettings s;
  LoadSettings(path, o, s);
  EXPECT_FALSE(o.FastDecode);
  EXPECT_TRUE(o.AutoOrient);
  for (const bool on : {true, false}) {
    o.FastDecode = on;
    SaveSettings(path, o, s);
    EXPECT_TRUE(ReadFile(path).contains(on ? "FastDecode=1" : "FastDecode=0"));
    AppOptions loaded;
    // The struct being loaded starts with the opposite value, so passing the equality shows the
    // value really came from the file.
    loaded.FastDecode = !on;
    LoadSettings(path, loaded, s);
    EXPECT_EQ(loaded, o);
  }
}

TEST(SettingsFile, SaveWritesTaskSectionsOnlyWhenRemembered) {
  QTemporaryDir dir;
  // The cfg subfolder does not exist yet, so the first save must create it for ReadFile below to
  // find anything.
  const QString path = dir.path() + "/cfg/pixmill.ini";
  AppOptions o;
  TaskSettings s;
  s.Percent = 75;
  SaveSettings(path, o, s);
  // With RememberTaskSettings at its default of off, only these three program sections are
  // written, in this order.
  EXPECT_EQ(SectionLines(ReadFile(path)), (QStringList{"[Settings]", "[View]", "[Form]"}));

  // With the option on, the task sections follow; Rename writes Name, Prefix, Extension.
  o.RememberTaskSettings = true;
  SaveSettings(path, o, s);
  const QByteArray data = ReadFile(path);
  EXPECT_EQ(SectionLines(data), (QStringList{"[Settings]", "[View]", "[Form]", "[Resize]",
                                             "[Watermark]", "[Convert]", "[Rename]", "[Effects]"}));
  EXPECT_TRUE(data.contains("[Rename]\nName=Image_\nPrefix=0\nExtension=0\n"));
  EXPECT_TRUE(data.contains("Percent=75\n"));

  // Off again: the stored task values stay and are what the next start loads.
  o.RememberTaskSettings = false;
  // Percent is changed to 10 before this save, so reading back 75 shows that a save with the
  // option off leaves the earlier [Resize] section untouched.
  s.Percent = 10;
  SaveSettings(path, o, s);
  AppOptions o2;
  TaskSettings s2;
  LoadSettings(path, o2, s2);
  EXPECT_EQ(s2.Percent, 75);
  EXPECT_FALSE(o2.RememberTaskSettings);
}

// Round-trips values that stress the writer: a negative brightness, a saturation of 300, an empty
// rename name, a text with outer blanks, CRLF, double quotes and backslashes, and a path holding a
// backslash. Every field, options included, must load equal to what was saved.
TEST(SettingsFile, TaskSettingsRoundTripIncludingAwkwardStrings) {
  QTemporaryDir dir;
  const QString path = dir.path() + "/pixmill.ini";
  TaskSettings s;
  s.ResizeType = 3;
  s.IsInInches = false;
  s.Brightness = -40;
  s.ColorizeSaturation = 12;
  s.AdjustSaturation = 300;
  s.WatermarkText = "  (c) 2015\r\nLine \"two\" \\ end ";
  s.WatermarkImagePath = "/home/u/wm\\x.png";
  s.RenameName = "";
  s.Prefix = true;
  s.JpegHuffman = false;
  s.NoEnlarge = true;
  s.WatermarkFont.Family = "DejaVu Serif";
  s.WatermarkFont.PixelHeight = 40;
  s.WatermarkFont.Color = 0x0080FF;
  s.WatermarkFont.Italic = true;
  s.WatermarkFont.StrikeOut = true;
  AppOptions o;
  o.RememberTaskSettings = true;
  o.PreserveFolderStructure = true;
  o.Col3Width = 321;
  SaveSettings(path, o, s);
  AppOptions o2;
  TaskSettings s2;
  LoadSettings(path, o2, s2);
  EXPECT_EQ(s2, s);
  EXPECT_EQ(o2, o);
  const QByteArray data = ReadFile(path);
  // Booleans are stored as 0 or 1, and NoEnlarge is written directly after IsInInches in [Resize].
  EXPECT_TRUE(data.contains("IsInInches=0\nNoEnlarge=1\n"));
  // The colour 0x0080FF is written in decimal as 33023. The style packs the font flags as bits;
  // Italic plus StrikeOut gives 10, which with Bold=1 and Underline=4 (from FontStyle=5 below) and
  // Italic=2 (from FontStyle=3 later) leaves 8 for strike-out.
  EXPECT_TRUE(data.contains("AsFilename=0\nFontName=DejaVu Serif\nFontSize=40\nFontColor=33023\nFontStyle=10\n"));
}

// Each case writes a lone [Watermark] section. An absent key or a value outside its range (size 1
// to 10000, colour 0 to 16777215, style 0 to 15, and no words or negative numbers) leaves that
// field at the initial font's value, replacing the "Other" family set before the load.
TEST(SettingsFile, FontKeysMissingOrOutOfRangeGiveTheInitialFont) {
  struct Case {
    const char* watermark;  // body of [Watermark]
    WatermarkFont expected;
  };
  const WatermarkFont initial;
  WatermarkFont bold = initial;
  bold.Bold = true;
  bold.Underline = true;
  WatermarkFont big = initial;
  big.PixelHeight = 10000;
  big.Color = 0;
  const Case cases[] = {
      {"Text=x\n", initial},  // a file from before the font keys
      {"FontName=\nFontSize=0\nFontColor=-1\nFontStyle=16\n", initial},
      {"FontSize=10001\nFontColor=16777216\nFontStyle=-1\n", initial},
      {"FontSize=-19\nFontColor=$FFFFFFFF\nFontStyle=bold\n", initial},
      {"FontStyle=5\n", bold},
      {"FontSize=10000\nFontColor=0\n", big},
  };
  QTemporaryDir dir;
  const QString path = dir.path() + "/pixmill.ini";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.watermark);
    ASSERT_TRUE(WriteFile(path, QByteArray("[Watermark]\n") + c.watermark));
    AppOptions o;
    TaskSettings s;
    s.WatermarkFont.Family = "Other";
    s.NoEnlarge = true;
    LoadSettings(path, o, s);
    EXPECT_EQ(s.WatermarkFont, c.expected);
    // NoEnlarge was set true before the load, but [Resize] is absent from the file, so it falls
    // back to its default instead of keeping the earlier value.
    EXPECT_FALSE(s.NoEnlarge);
  }
}

// A hand-edited file with CRLF endings, a comment line, lower-case section and key names, blanks
// around '=' and malformed numbers; each expectation shows how one of these is resolved.
TEST(SettingsFile, ReadingQuirks) {
  QTemporaryDir dir;
  const QString path = dir.path() + "/pixmill.ini";
  ASSERT_TRUE(WriteFile(path,
                        "; comment\r\n"
                        "[settings]\r\n"
                        "keepimagetimestamps = 0\r\n"
                        "PreserveFolderStructure=2\r\n"
                        "LoadEXIFThumbnails=yes\r\n"
                        "[Form]\r\nWidth=$400\r\nHeight=-5\r\nPWidth=99999999999\r\nPHeight= 12 \r\n"
                        "[Rename]\r\nName=\r\n"
                        "[Effects]\r\nSaturation=44\r\nHue=0x10\r\n"
                        "[Watermark]\r\nText=Caf\xe9 \x80\r\nImagePath='/q/a.png'\r\n"));
  AppOptions o;
  TaskSettings s;
  LoadSettings(path, o, s);
  EXPECT_FALSE(o.KeepImageTimestamps);
  EXPECT_TRUE(o.PreserveFolderStructure);   // any non-zero number is true
  EXPECT_TRUE(o.LoadEXIFThumbnails);        // a word gives the default
  // A leading '$' marks hexadecimal, so $400 gives 1024; Hue=0x10 below shows that a 0x prefix is
  // read as hex too, giving 16.
  EXPECT_EQ(o.Width, 1024);
  EXPECT_EQ(o.Height, -5);                  // taken as stored
  EXPECT_EQ(o.PWidth, 800);                 // beyond 32 bits: default
  // The blanks around 12 are ignored.
  EXPECT_EQ(o.PHeight, 12);
  EXPECT_EQ(s.RenameName, "");              // present but empty
  EXPECT_EQ(s.AdjustSaturation, 44);
  EXPECT_EQ(s.ColorizeSaturation, 44);      // shares the value without a key of its own
  EXPECT_EQ(s.Hue, 16);
  EXPECT_EQ(s.WatermarkText, QString::fromUtf8("Café €"));  // not UTF-8: Windows-1252
  // Single quotes around a value are removed.
  EXPECT_EQ(s.WatermarkImagePath, "/q/a.png");

  // A key-by-key write keeps the CRLF endings, comments and the other keys.
  ProfileFile f(path);
  // Replaces Width in place, so its CRLF ending and the following Height line survive. A section
  // that does not exist yet, such as New, is appended at the end with the file's CRLF endings.
  f.WriteInteger("Form", "Width", 640);
  f.WriteString("New", "Key", "v");
  const QByteArray data = ReadFile(path);
  EXPECT_TRUE(data.startsWith("; comment\r\n[settings]\r\n"));
  EXPECT_TRUE(data.contains("Width=640\r\nHeight=-5\r\n"));
  EXPECT_TRUE(data.endsWith("[New]\r\nKey=v\r\n"));
  // The rewrite saves the whole file again as UTF-8, so the text that was read as Windows-1252
  // comes back re-encoded even though only Form.Width and New.Key changed.
  EXPECT_TRUE(data.contains("Text=Caf\xc3\xa9 \xe2\x82\xac\r\n"));
}

TEST(SettingsFile, WriteFailureIsReported) {
  // A folder where the file should be cannot be replaced, whoever runs the test.
  QTemporaryDir dir;
  const QString path = dir.path() + "/pixmill.ini";
  // mkpath creates a directory at the file's own path, so any write there has to fail.
  QDir().mkpath(path);
  ProfileFile f(path);
  try {
    f.WriteInteger("Form", "Width", 1);
    // Reached only if WriteInteger returned without throwing.
    FAIL() << "no error";
  } catch (const ProfileWriteError& e) {
    EXPECT_EQ(std::string(e.what()), ("Unable to write to " + path).toStdString());
  }
}

// Section and key names match case-insensitively, and Filter names different fields in Resize and
// Effects. Booleans accept "1" and "true", and text keeps its blanks. A refused value returns
// false, fills err, and leaves the field as it was.
TEST(SettingsFile, SetTaskSettingByKey) {
  TaskSettings s;
  QString err;
  EXPECT_TRUE(SetTaskSetting(s, "resize", "filter", "3", err));
  EXPECT_EQ(s.ResizeFilter, 3);
  EXPECT_TRUE(SetTaskSetting(s, "Effects", "Filter", "2", err));
  EXPECT_EQ(s.EffectFilter, 2);
  EXPECT_TRUE(SetTaskSetting(s, "Rename", "Prefix", "true", err));
  EXPECT_TRUE(s.Prefix);
  EXPECT_TRUE(SetTaskSetting(s, "Watermark", "Text", " x ", err));
  EXPECT_EQ(s.WatermarkText, " x ");
  EXPECT_FALSE(SetTaskSetting(s, "Resize", "Percentage", "5", err));
  EXPECT_EQ(err, "unknown setting 'Resize.Percentage'");
  EXPECT_FALSE(SetTaskSetting(s, "Resize", "Percent", "half", err));
  EXPECT_FALSE(SetTaskSetting(s, "Resize", "Proportions", "maybe", err));
  // Percent still holds its initial 50 after "half" was refused.
  EXPECT_EQ(s.Percent, 50);
  EXPECT_TRUE(SetTaskSetting(s, "Resize", "NoEnlarge", "1", err));
  EXPECT_TRUE(s.NoEnlarge);
  EXPECT_TRUE(SetTaskSetting(s, "Watermark", "FontName", "DejaVu Sans", err));
  EXPECT_TRUE(SetTaskSetting(s, "Watermark", "FontSize", "64", err));
  EXPECT_TRUE(SetTaskSetting(s, "Watermark", "FontStyle", "3", err));
  // "$FF" is hexadecimal, giving 255, the same colour as f.Color below.
  EXPECT_TRUE(SetTaskSetting(s, "Watermark", "FontColor", "$FF", err));
  WatermarkFont f;
  f.Family = "DejaVu Sans";
  f.PixelHeight = 64;
  f.Bold = f.Italic = true;
  f.Color = 0xFF;
  EXPECT_EQ(s.WatermarkFont, f);
  EXPECT_FALSE(SetTaskSetting(s, "Watermark", "FontSize", "0", err));
  EXPECT_EQ(err, "0 is out of range for Watermark.FontSize (1 to 10000)");
  EXPECT_FALSE(SetTaskSetting(s, "Watermark", "FontStyle", "16", err));
  // The refused FontSize 0 and FontStyle 16 left the font exactly as the four accepted calls made
  // it.
  EXPECT_EQ(s.WatermarkFont, f);
}

// The output formats appended after TIFF, by number and by name, and the ranges of their
// options: a value outside a range is refused and the setting keeps its value.
TEST(SettingsFile, ModernFormatKeys) {
  const struct {
    const char* key;
    const char* value;
    bool ok;
    // A pointer to member picks which int field each case reads back; on a refused value, want
    // holds that field's initial value.
    int TaskSettings::*field;
    int want;
  } cases[] = {
      {"Format", "5", true, &TaskSettings::Format, 5},
      {"Format", "webp", true, &TaskSettings::Format, 5},
      {"Format", "AVIF", true, &TaskSettings::Format, 6},
      {"Format", "heic", true, &TaskSettings::Format, 7},
      {"Format", "JXL", true, &TaskSettings::Format, 8},
      {"WebPQuality", "0", true, &TaskSettings::WebPQuality, 0},
      {"WebPQuality", "101", false, &TaskSettings::WebPQuality, 90},
      {"AVIFQuality", "100", true, &TaskSettings::AVIFQuality, 100},
      {"AVIFQuality", "-1", false, &TaskSettings::AVIFQuality, 70},
      {"AVIFSpeed", "10", true, &TaskSettings::AVIFSpeed, 10},
      {"AVIFSpeed", "11", false, &TaskSettings::AVIFSpeed, 6},
      {"HEICQuality", "55", true, &TaskSettings::HEICQuality, 55},
      {"HEICQuality", "101", false, &TaskSettings::HEICQuality, 70},
      {"JXLDistance", "150", true, &TaskSettings::JXLDistance, 150},
      {"JXLDistance", "151", false, &TaskSettings::JXLDistance, 10},
      {"JXLEffort", "1", true, &TaskSettings::JXLEffort, 1},
      {"JXLEffort", "0", false, &TaskSettings::JXLEffort, 7},
      {"JXLEffort", "10", false, &TaskSettings::JXLEffort, 7},
  };
  for (const auto& c : cases) {
    TaskSettings s;
    QString err;
    // Every case starts from a fresh TaskSettings, so a refusal must leave the initial value shown
    // in want.
    EXPECT_EQ(SetTaskSetting(s, "Convert", c.key, c.value, err), c.ok) << c.key << "=" << c.value;
    EXPECT_EQ(s.*c.field, c.want) << c.key << "=" << c.value;
  }
  TaskSettings s;
  QString err;
  EXPECT_TRUE(SetTaskSetting(s, "Convert", "WebPLossless", "1", err));
  EXPECT_TRUE(SetTaskSetting(s, "Convert", "JXLLossless", "yes", err));
  EXPECT_TRUE(s.WebPLossless && s.JXLLossless);
  EXPECT_FALSE(SetTaskSetting(s, "Convert", "AVIFSpeed", "12", err));
  EXPECT_EQ(err, "12 is out of range for Convert.AVIFSpeed (0 to 10)");

  // Saved and read back; a file value out of range gives the initial value.
  QTemporaryDir dir;
  const QString path = dir.path() + "/pixmill.ini";
  TaskSettings t;
  t.Format = 8;
  t.WebPQuality = 12;
  t.WebPLossless = true;
  t.AVIFQuality = 34;
  t.AVIFSpeed = 0;
  t.HEICQuality = 56;
  t.JXLDistance = 0;
  t.JXLLossless = true;
  t.JXLEffort = 9;
  AppOptions o;
  o.RememberTaskSettings = true;
  SaveSettings(path, o, t);
  AppOptions o2;
  TaskSettings t2;
  LoadSettings(path, o2, t2);
  EXPECT_EQ(t2, t);
  QByteArray data = ReadFile(path);
  // The new keys follow TIFFCompression in [Convert], in this order.
  EXPECT_TRUE(data.contains("TIFFCompression=0\nWebPQuality=12\nWebPLossless=1\nAVIFQuality=34\n"
                            "AVIFSpeed=0\nHEICQuality=56\nJXLDistance=0\nJXLLossless=1\nJXLEffort=9\n"));
  // Rewrites the saved file with JXLEffort 99, outside the accepted 1 to 9. It loads as the
  // initial 7, not the previous 9, while HEICQuality keeps 56, so one bad key does not discard its
  // neighbours.
  data.replace("JXLEffort=9", "JXLEffort=99");
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(data);
  f.close();
  LoadSettings(path, o2, t2);
  EXPECT_EQ(t2.JXLEffort, 7);
  EXPECT_EQ(t2.HEICQuality, 56);
}

TEST(TextDecoding, BomsUtf8AndFallback) {
  TextEncoding e;
  EXPECT_EQ(DecodeText("\xEF\xBB\xBFh\xC3\xA9", &e), QString::fromUtf8("hé"));
  EXPECT_EQ(e, TextEncoding::Utf8Bom);
  EXPECT_EQ(DecodeText(QByteArray("\xFF\xFEh\0i\0", 6), &e), "hi");
  EXPECT_EQ(e, TextEncoding::Utf16LE);
  // A UTF-8 sequence cut off at the end makes the whole text Windows-1252, where byte 0xC3 becomes
  // U+00C3.
  EXPECT_EQ(DecodeText("ab\xC3", &e), QString("ab") + QChar(0xC3));  // cut UTF-8 sequence
  EXPECT_EQ(e, TextEncoding::Windows1252);
  EXPECT_EQ(DecodeText(QByteArray("\xFE\xFF\0h\0i", 6), &e), "hi");
  // Invalid UTF-8 again falls back to Windows-1252, where 0x9C maps to U+0153.
  EXPECT_EQ(DecodeText("h\xe9\x9c", &e), QString::fromUtf8("hé") + QChar(0x0153));
  EXPECT_EQ(e, TextEncoding::Windows1252);
  // The euro sign's single Windows-1252 byte is not valid UTF-8, so decoding the encoded text
  // falls back to Windows-1252 and returns the original string.
  EXPECT_EQ(DecodeText(EncodeText(QString::fromUtf8("€x"), TextEncoding::Windows1252)),
            QString::fromUtf8("€x"));
}
