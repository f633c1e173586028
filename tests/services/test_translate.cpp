// Translation lookup: the INI rules, the choice of the language file, its encodings, files
// changed while the program runs, hostile files, and the shipped German translation.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <sys/stat.h>

#include "services/TextDecoding.h"
#include "services/Translate.h"

namespace {

// The ASSERTs here end only this helper on failure, not the calling test.
void WriteBytes(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  ASSERT_EQ(f.write(bytes), bytes.size());
}

class TranslateTest : public ::testing::Test {
 protected:
  // Makes the language search cover just these two empty folders, the program folder first and the
  // data folder second; TearDown clears the list so no other test sees them.
  void SetUp() override {
    ASSERT_TRUE(exeDir.isValid() && dataDir.isValid());
    SetLanguageFoldersForTesting({exeDir.path(), dataDir.path()});
  }
  void TearDown() override { SetLanguageFoldersForTesting({}); }
  QString Exe(const QString& name) const { return exeDir.filePath(name); }
  // Translates a key of the Pixmill section, with "image" as the English fallback unless another
  // default is given.
  static QString T(const char* key, const char* def = "image") {
    return Translate(QStringLiteral("Pixmill"), QString::fromLatin1(key), QString::fromLatin1(def));
  }
  QTemporaryDir exeDir, dataDir;
};

}  // namespace

// Exercises LookupLanguageText directly on INI text, without any file. A value longer than
// kMaxTranslatedText characters is cut to that length, and a value of exactly that length is kept
// whole.
TEST(LanguageTextLookup, FollowsTheIniRules) {
  const QString longText(3000, u'x');
  const QString cutText(kMaxTranslatedText, u'x');
  struct Case {
    const char* what;
    QString ini, section, key, expected;
  };
  const QString def = QStringLiteral("image");
  const Case cases[] = {
      {"no section", "92=Bild\n", "Pixmill", "92", def},
      {"plain key", "[Pixmill]\n92=Bild\n", "Pixmill", "92", "Bild"},
      {"other section", "[v2.7]\n92=Bild\n", "Pixmill", "92", def},
      {"missing key", "[Pixmill]\n93=Bilder\n", "Pixmill", "92", def},
      {"present and empty", "[Pixmill]\n92=\n", "Pixmill", "92", ""},
      {"case of section and key", "[PIXMILL]\n92=Bild\n", "pixmill", "92", "Bild"},
      {"blanks around", "  [ Pixmill ]  \r\n  92  =  Bild  \r\n", "Pixmill", "92", "Bild"},
      {"double quotes removed", "[Pixmill]\n92=\" Bild \"\n", "Pixmill", "92", " Bild "},
      {"single quotes removed", "[Pixmill]\n92='Bild'\n", "Pixmill", "92", "Bild"},
      {"unmatched quote kept", "[Pixmill]\n92=\"Bild\n", "Pixmill", "92", "\"Bild"},
      {"first duplicate wins", "[Pixmill]\n92=Eins\n92=Zwei\n", "Pixmill", "92", "Eins"},
      {"section met again", "[Pixmill]\n92=Eins\n[v2.7]\n[Pixmill]\n93=Zwei\n", "Pixmill", "93", "Zwei"},
      {"equals sign in text", "[Pixmill]\n92=a=b\n", "Pixmill", "92", "a=b"},
      {"comment line", "[Pixmill]\n;92=Kommentar\n", "Pixmill", "92", def},
      {"line without equals", "[Pixmill]\n92\n", "Pixmill", "92", def},
      {"old Mac line ends", "[Pixmill]\r92=Bild\r", "Pixmill", "92", "Bild"},
      {"unclosed section", "[Pixmill\n92=Bild\n", "Pixmill", "92", def},
      {"text of 3000 cut", "[Pixmill]\n92=" + longText + "\n", "Pixmill", "92", cutText},
      {"text of 2047 kept", "[Pixmill]\n92=" + cutText + "\n", "Pixmill", "92", cutText},
  };
  for (const Case& c : cases)
    EXPECT_EQ(LookupLanguageText(c.ini, c.section, c.key, def), c.expected) << c.what;
}

TEST_F(TranslateTest, WithoutALanguageFileEveryTextIsTheDefault) {
  EXPECT_EQ(T("92"), "image");
  // Only names ending in .lng are considered, so a readme with the same content is ignored.
  WriteBytes(Exe("readme.txt"), "[Pixmill]\n92=Bild\n");
  EXPECT_EQ(T("92"), "image");
}

TEST_F(TranslateTest, TheFirstNameInOrderIsTheOnlyFileUsed) {
  WriteBytes(Exe("b.lng"), "[Pixmill]\n92=Bild\n93=Bilder\n");
  WriteBytes(Exe("a.lng"), "[Pixmill]\n92=image-a\n");
  EXPECT_EQ(T("92"), "image-a");
  // Only the first file in name order is read, so a key absent there falls back to the default
  // rather than being looked up in b.lng.
  EXPECT_EQ(T("93", "images"), "images");  // not taken from b.lng
  // Any name ending in .lng, in any case, counts.
  WriteBytes(Exe("0.LNG"), "[Pixmill]\n92=zero\n");
  EXPECT_EQ(T("92"), "zero");
}

TEST_F(TranslateTest, AFolderNamedLikeALanguageFileGivesTheDefaults) {
  // When the first name in order is a directory, lookup gives the defaults and moves on neither to
  // b.lng nor to the data folder.
  ASSERT_TRUE(QDir(exeDir.path()).mkdir("a.lng"));
  WriteBytes(Exe("b.lng"), "[Pixmill]\n92=Bild\n");
  WriteBytes(dataDir.filePath("de.lng"), "[Pixmill]\n92=Bild\n");
  EXPECT_EQ(T("92"), "image");
}

TEST_F(TranslateTest, TheDataFolderIsSearchedOnlyWhenTheProgramFolderHasNoFile) {
  WriteBytes(dataDir.filePath("de.lng"), "[Pixmill]\n92=Bild\n93=Bilder\n");
  EXPECT_EQ(T("92"), "Bild");
  WriteBytes(Exe("x.lng"), "[Pixmill]\n92=Foto\n");
  // Once any .lng file exists in the program folder, de.lng in the data folder is ignored
  // entirely, so key 93 falls back to its default.
  EXPECT_EQ(T("92"), "Foto");
  EXPECT_EQ(T("93", "images"), "images");
}

TEST_F(TranslateTest, ReadsEveryEncoding) {
  const QString text = QStringLiteral("[Pixmill]\r\n92=Bild\u00e4\u20ac\r\n");
  struct Case {
    const char* what;
    QByteArray bytes;
  };
  const Case cases[] = {
      {"UTF-16 LE with mark", EncodeText(text, TextEncoding::Utf16LE)},
      {"UTF-16 BE with mark", EncodeText(text, TextEncoding::Utf16BE)},
      {"UTF-8 with mark", EncodeText(text, TextEncoding::Utf8Bom)},
      {"UTF-8", EncodeText(text, TextEncoding::Utf8)},
      {"Windows-1252", QByteArray("[Pixmill]\r\n92=Bild\xe4\x80\r\n")},
  };
  for (const Case& c : cases) {
    WriteBytes(Exe("de.lng"), c.bytes);
    EXPECT_EQ(T("92"), QStringLiteral("Bild\u00e4\u20ac")) << c.what;
  }
}

TEST_F(TranslateTest, AChangedFileIsReadAgain) {
  const QString path = Exe("de.lng");
  WriteBytes(path, "[Pixmill]\n92=Bild\n");
  EXPECT_EQ(T("92"), "Bild");
  WriteBytes(path, "[Pixmill]\n92=Foto\n");  // same size: only the time tells
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::ReadWrite));
  // The modification time is moved 5 seconds ahead because both writes usually fall in the same
  // second and leave the size unchanged, which would hide the change.
  ASSERT_TRUE(f.setFileTime(QDateTime::currentDateTime().addSecs(5), QFileDevice::FileModificationTime));
  f.close();
  EXPECT_EQ(T("92"), "Foto");
  WriteBytes(path, "[Pixmill]\n92=\n");
  // A present but empty value yields an empty text, not the default.
  EXPECT_EQ(T("92"), "");
  ASSERT_TRUE(QFile::remove(path));
  // After the file is removed, the cached translation is not used again.
  EXPECT_EQ(T("92"), "image");
}

TEST_F(TranslateTest, HostileFilesGiveTheDefaultsWithoutHanging) {
  const QString path = Exe("de.lng");
  // Binary noise.
  QByteArray noise(256 * 1024, '\0');
  // The fixed seed 15 makes the noise the same on every run.
  QRandomGenerator gen(15);
  for (char& c : noise) c = char(gen.generate() & 0xff);
  WriteBytes(path, noise);
  EXPECT_EQ(T("92"), "image");

  // UTF-16 without a byte-order mark is not read as UTF-16.
  WriteBytes(path, EncodeText(QStringLiteral("[Pixmill]\n92=Bild\n"), TextEncoding::Utf16LE).mid(2));
  EXPECT_EQ(T("92"), "image");

  // Over the size cap: ignored as a whole, even with the key at its start.
  QByteArray huge("[Pixmill]\n92=Bild\n");
  // The file exceeds kMaxLanguageFileBytes by the length of its first two lines, so the valid key
  // at its start is not used.
  huge.append(QByteArray(kMaxLanguageFileBytes, ';'));
  WriteBytes(path, huge);
  EXPECT_EQ(T("92"), "image");

  // 10,000 sections: read once, looked up quickly.
  QByteArray many;
  for (int i = 0; i < 10000; ++i) many += "[S" + QByteArray::number(i) + "]\n1=x\n2=y\n";
  many += "[Pixmill]\n92=Bild\n";
  WriteBytes(path, many);
  QElapsedTimer timer;
  timer.start();
  for (int i = 0; i < 50; ++i) EXPECT_EQ(T("92"), "Bild");
  EXPECT_LT(timer.elapsed(), 5000);

  // A pipe named like a language file is never opened (opening it would block).
  ASSERT_TRUE(QFile::remove(path));
  // The pipe takes the name a.lng, so it comes first in order. The default result shows that
  // lookup neither blocks on it nor falls back to b.lng.
  ASSERT_EQ(mkfifo(QFile::encodeName(Exe("a.lng")).constData(), 0600), 0);
  WriteBytes(Exe("b.lng"), "[Pixmill]\n92=Bild\n");
  EXPECT_EQ(T("92"), "image");
}

TEST_F(TranslateTest, TheGermanTranslationHoldsEveryKey) {
  // PIXMILL_TEST_DATA comes from the build; the shipped file is copied in as the only language
  // file in the program folder.
  const QString shipped = QStringLiteral(PIXMILL_TEST_DATA "/../../resources/translations/pixmill-de.lng");
  ASSERT_TRUE(QFile::copy(shipped, Exe("pixmill-de.lng")));
  struct Key {
    const char* section;
    const char* key;
    const char* english;
  };
  const Key keys[] = {
      {"Pixmill", "53", "Top Left"}, {"Pixmill", "54", "Top Center"}, {"Pixmill", "55", "Top Right"},
      {"Pixmill", "56", "Left"}, {"Pixmill", "57", "Center"}, {"Pixmill", "58", "Right"},
      {"Pixmill", "59", "Bottom Left"}, {"Pixmill", "60", "Bottom Center"}, {"Pixmill", "61", "Bottom Right"},
      {"Pixmill", "70", "Cancel"}, {"Pixmill", "83", "Abort"}, {"Pixmill", "84", "Searching for images..."},
      {"Pixmill", "85", "found"}, {"Pixmill", "86", "Adding images..."}, {"Pixmill", "87", "of"},
      {"Pixmill", "88", "selected"},
      {"Pixmill", "90", "The help file is not found. Please re-install the program."},
      {"Pixmill", "92", "image"}, {"Pixmill", "93", "images"},
      {"Pixmill", "97", "already exists. Would you like replace it?"}, {"Pixmill", "98", "Processing"},
      {"Pixmill", "125", "Source:"}, {"Pixmill", "126", "Output:"}, {"Pixmill", "127", "Processed:"},
      {"Pixmill", "128", "Errors:"}, {"Pixmill", "131", "Total:"}, {"Pixmill", "163", "Time elapsed:"},
      {"Pixmill", "164", "Applying effects..."},
      {"v2.7", "23", "About"}, {"v2.7", "25", "Version"}, {"v2.7", "28", "OK"},
  };
  // The leading control character keeps any real translation from equalling this marker, so a key
  // counts as present only if the result differs from it and is not empty.
  const QString missing = QStringLiteral("\x01missing");
  for (const Key& k : keys) {
    const QString text = Translate(QString::fromLatin1(k.section), QString::fromLatin1(k.key), missing);
    EXPECT_NE(text, missing) << k.section << " " << k.key;
    EXPECT_FALSE(text.isEmpty()) << k.section << " " << k.key;
  }
  EXPECT_EQ(T("92"), "Bild");
  EXPECT_EQ(Translate("v2.7", "23", "About"), QStringLiteral("\u00dcber"));
}
