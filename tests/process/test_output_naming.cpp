/*
 * Checks the output-naming helpers against tables of expected strings. SequenceNumber turns a
 * 0-based index into a 1-based number padded to the digit count of the run size. OutputName builds
 * a target file name from the source name, the rename template, the folder prefix, the convert
 * format and the extension case. The path helpers build target folders and paths. Each failing
 * case prints its inputs so the row can be found.
 */
#include <gtest/gtest.h>

#include "process/OutputNaming.h"
#include "tasks/TaskSettings.h"

TEST(OutputNaming, SequenceWidthFollowsRunSize) {
  struct Case {
    int64_t index, count;
    const char* text;
  };
  // The index is 0-based and printed plus one, with as many digits as the count: 0 of 10 gives
  // "01", and 999 of 1000 gives "1000".
  const Case cases[] = {{0, 1, "1"},     {8, 9, "9"},       {0, 10, "01"},     {9, 10, "10"},
                        {98, 99, "99"},  {0, 100, "001"},   {99, 100, "100"},  {998, 1000, "999"},
                        {999, 1000, "1000"}, {40000, 50000, "40001"}};
  for (const Case& c : cases)
    EXPECT_EQ(SequenceNumber(c.index, c.count).toStdString(), c.text) << c.index << "/" << c.count;
}

TEST(OutputNaming, NameTable) {
  struct Case {
    const char* name;
    const char* path;
    int64_t index, count;
    bool rename, convert, copyRun;
    const char* renameName;
    bool prefix;
    int format, extCase;
    const char* expected;
  };
  // Format numbers as the rows show them: 0 jpg, 1 png, 3 gif, 4 tif, 5 webp, 6 avif, 7 heic, 8
  // jxl. Out-of-range 9 and -1 keep the source extension. Extension case 1 lowers and 2 raises
  // ASCII letters only, as the Ä rows show. An empty or whitespace-only template falls back to the
  // source name, and the prefix is the last folder name or nothing at root.
  const Case cases[] = {
      // No rename, no convert: the source name.
      {"photo.JPG", "/p/", 0, 5, false, false, false, "Image_", false, 0, 0, "photo.JPG"},
      {"photo.JPG", "/p/", 0, 5, false, true, false, "Image_", false, 1, 0, "photo.png"},
      {"photo.JPG", "/p/", 0, 5, false, true, false, "Image_", false, 1, 2, "photo.PNG"},
      {"photo.JPG", "/p/", 0, 5, false, true, false, "Image_", false, 0, 1, "photo.jpg"},
      {"photo.jpeg", "/p/", 0, 5, false, true, false, "Image_", false, 0, 0, "photo.jpg"},
      {"photo.JPG", "/p/", 0, 5, false, true, false, "Image_", false, 9, 0, "photo.JPG"},
      {"photo.JPG", "/p/", 0, 5, false, true, false, "Image_", false, -1, 0, "photo.JPG"},
      {"photo.JPG", "/p/", 0, 5, false, true, false, "Image_", false, 5, 0, "photo.webp"},
      {"photo.JPG", "/p/", 0, 5, false, true, false, "Image_", false, 6, 2, "photo.AVIF"},
      {"photo.JPG", "/p/", 0, 5, false, true, false, "Image_", false, 7, 0, "photo.heic"},
      {"photo.JPG", "/p/", 0, 5, false, true, false, "Image_", false, 8, 0, "photo.jxl"},
      // Convert takes no part in a copy run.
      {"photo.JPG", "/p/", 0, 5, true, true, true, "Image_", false, 1, 0, "Image_1.JPG"},
      {"a.jpg", "/p/", 4, 12, true, false, false, "Image_", false, 0, 0, "Image_05.jpg"},
      {"a.jpg", "/p/", 2, 3, true, false, false, "Trip ", false, 0, 0, "Trip 3.jpg"},
      {"a.jpg", "/p/", 2, 3, true, false, false, "", false, 0, 0, "a.jpg"},
      {"a.jpg", "/p/", 2, 3, true, false, false, " \t", false, 0, 0, "a.jpg"},
      {"a.jpg", "/Photos/Paris/", 0, 9, true, false, false, "Image_", true, 0, 0, "ParisImage_1.jpg"},
      {"a.jpg", "/Photos/Paris/", 0, 9, true, false, false, "", true, 0, 0, "Paris1.jpg"},
      {"a.jpg", "/", 0, 9, true, false, false, "X", true, 0, 0, "X1.jpg"},
      {"noext", "/p/", 0, 1, true, true, false, "Image_", false, 3, 0, "Image_1.gif"},
      {"archive.tar.GZ", "/p/", 0, 1, false, false, false, "", false, 0, 1, "archive.tar.gz"},
      {"bild.JPÄG", "/p/", 0, 1, false, false, false, "", false, 0, 1, "bild.jpÄg"},
      {"Bild.jpäg", "/p/", 0, 1, false, false, false, "", false, 0, 2, "Bild.JPäG"},
      {".hidden", "/p/", 0, 1, false, true, false, "", false, 4, 0, ".tif"},
  };
  // Each row gets a fresh TaskSettings, so a value set for one row cannot leak into the next.
  // Extension holds the case mode.
  for (const Case& c : cases) {
    TaskSettings s;
    s.RenameName = QString::fromUtf8(c.renameName);
    s.Prefix = c.prefix;
    s.Format = c.format;
    s.Extension = c.extCase;
    OutputNameInput in{QString::fromUtf8(c.name), QString::fromUtf8(c.path), c.index, c.count,
                       c.rename, c.convert, c.copyRun};
    EXPECT_EQ(OutputName(in, s).toStdString(), c.expected) << c.name << " " << c.renameName;
  }
}

// Without the flag the folder collapses to "/". With it, ".." past the root is clamped
// ("/a/../../etc/" gives "/etc/"). TargetPath joins with one slash whether or not the output
// folder ends in one, and a dot in a folder name is no extension.
TEST(OutputNaming, TargetPaths) {
  EXPECT_EQ(RelativeFolder("/home/u/Photos/2015/", false), "/");
  EXPECT_EQ(RelativeFolder("/home/u/Photos/2015/", true), "/home/u/Photos/2015/");
  EXPECT_EQ(RelativeFolder("/a/../../etc/", true), "/etc/");
  EXPECT_EQ(RelativeFolder("/", true), "/");
  EXPECT_EQ(TargetPath("/out", "/", "a.jpg"), "/out/a.jpg");
  EXPECT_EQ(TargetPath("/out/", "/home/u/", "a.jpg"), "/out/home/u/a.jpg");
  EXPECT_EQ(TargetPath("/", "/", "a.jpg"), "/a.jpg");
  EXPECT_EQ(FolderPrefix("/Photos/Paris/"), "Paris");
  EXPECT_EQ(FolderPrefix("/"), "");
  EXPECT_EQ(ExtensionOf("dir.d/name"), "");
}
