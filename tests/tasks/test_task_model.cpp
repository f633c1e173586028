/*
 * Tests the task catalogue and the task list: lookup by keyword, captions built from TaskSettings,
 * and how a TaskList stores, orders, checks and removes its entries. TaskCaption turns a keyword
 * and its settings into the caption shown, or refuses with no value; TaskList keeps one entry per
 * keyword, sorted by caption, and AddTask adds nothing when the caption is refused. Indices passed
 * to SetChecked and RemoveSelected refer to that sorted order, so the tests find positions with
 * IndexOf or by reading the captions.
 */
#include <gtest/gtest.h>

#include "tasks/TaskKind.h"
#include "tasks/TaskList.h"
#include "tasks/TaskSettings.h"

// Every listed kind's keyword must map back to that kind, and lookup is exact: a capitalized
// keyword or one with a trailing space finds nothing.
TEST(TaskKind, KeywordsRoundTripAndAreCaseSensitive) {
  // The keyword count is pinned at 15, so a kind added to the catalogue without this test being
  // updated fails here.
  ASSERT_EQ(AllTaskKeywords().size(), 15);
  for (const TaskKindInfo& info : AllTaskKinds()) {
    auto kind = TaskKindFromKeyword(QString::fromLatin1(info.keyword));
    ASSERT_TRUE(kind.has_value());
    EXPECT_EQ(*kind, info.kind);
  }
  EXPECT_FALSE(TaskKindFromKeyword("Resize").has_value());
  EXPECT_FALSE(TaskKindFromKeyword("resize ").has_value());
  EXPECT_EQ(TaskDisplayName(TaskKind::RemoveExif), "Remove EXIF");
}

TEST(TaskCaption, Table) {
  // This object stays at its defaults and is used only for the refusal checks after the table.
  TaskSettings s;
  struct Case {
    const char* keyword;
    void (*setup)(TaskSettings&);
    const char* caption;
  };
  // Each case changes only the fields its caption reads; an empty setup shows the defaults, such
  // as the rename name "Image_", the 6x4 inch resize size and the round radii 16, 16. A watermark
  // counts as text even when the text is a single space, and AsFilename alone also gives "(Text)".
  const Case cases[] = {
      {"resize", [](TaskSettings& t) { t.ResizeType = 1; }, "Resize (50%)"},
      {"resize", [](TaskSettings& t) { t.ResizeType = 2; }, "Resize (1280x1024)"},
      {"resize", [](TaskSettings& t) { t.ResizeType = 3; }, "Resize (6x4 inches)"},
      {"resize", [](TaskSettings& t) { t.ResizeType = 3; t.IsInInches = false; }, "Resize (6x4 cm)"},
      {"convert", [](TaskSettings& t) { t.Format = 0; }, "Convert (JPEG)"},
      {"convert", [](TaskSettings& t) { t.Format = 4; }, "Convert (TIFF)"},
      {"rename", [](TaskSettings&) {}, "Rename (\"Image_\")"},
      {"rename", [](TaskSettings& t) { t.Prefix = true; }, "Rename (prefix+\"Image_\")"},
      {"rename", [](TaskSettings& t) { t.RenameName.clear(); }, "Rename (\"\")"},
      {"removeinfo", [](TaskSettings&) {}, "Remove Info"},
      {"removeexif", [](TaskSettings&) {}, "Remove EXIF"},
      {"flipvertical", [](TaskSettings&) {}, "Effects: Flip Vertical"},
      {"fliphorizontal", [](TaskSettings&) {}, "Effects: Flip Horizontal"},
      {"rotate", [](TaskSettings& t) { t.Rotate = 2; }, "Effects: Rotate (270 degrees)"},
      {"colorize", [](TaskSettings& t) { t.Hue = 120; t.ColorizeSaturation = 40; t.Luminosity = 3; },
       "Effects: Colorize (H:120, S:40, L:3)"},
      {"adjustment", [](TaskSettings& t) { t.Brightness = -20; t.Contrast = 5; t.AdjustSaturation = 300; },
       "Effects: Adjustment (B:-20, C:5, S:300)"},
      {"crop", [](TaskSettings& t) { t.CropX1 = 1; t.CropY1 = 2; t.CropX2 = 300; t.CropY2 = 400; },
       "Effects: Crop (1, 2, 300, 400)"},
      {"filter", [](TaskSettings& t) { t.EffectFilter = 1; }, "Effects: Filter (Blur)"},
      {"round", [](TaskSettings&) {}, "Effects: Round (16, 16)"},
      {"shadow", [](TaskSettings&) {}, "Effects: Shadow"},
      {"watermark", [](TaskSettings& t) { t.WatermarkImagePath = "/a.png"; t.WatermarkText = "x"; },
       "Watermark (Image, Text)"},
      {"watermark", [](TaskSettings& t) { t.WatermarkImagePath = "/a.png"; }, "Watermark (Image)"},
      {"watermark", [](TaskSettings& t) { t.WatermarkText = " "; }, "Watermark (Text)"},
      {"watermark", [](TaskSettings& t) { t.AsFilename = true; }, "Watermark (Text)"},
  };
  // A fresh TaskSettings for each case keeps one case's setup from leaking into the next.
  for (const Case& c : cases) {
    TaskSettings t;
    c.setup(t);
    auto caption = TaskCaption(c.keyword, t);
    ASSERT_TRUE(caption.has_value()) << c.keyword;
    EXPECT_EQ(caption->toStdString(), c.caption);
  }
  // Neither image nor text nor file name: refused.
  EXPECT_FALSE(TaskCaption("watermark", s).has_value());
  // WatermarkCaption gives no caption for the same default settings either.
  EXPECT_FALSE(WatermarkCaption(s).has_value());
  // An unknown keyword has no caption at all.
  EXPECT_FALSE(TaskCaption("nosuchtask", s).has_value());
}

// Adding a keyword already in the list replaces its entry instead of adding a second one, and the
// new entry comes back checked even though the old one had been unchecked.
TEST(TaskList, AddReplacesSameKeywordAndKeepsCaptionOrder) {
  TaskList list;
  list.AddTaskEntry("resize", "Resize (50%)");
  list.SetChecked(0, false);
  list.AddTaskEntry("resize", "Resize (800x600)");
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(list.At(0).caption, "Resize (800x600)");
  EXPECT_TRUE(list.At(0).checked);

  TaskList order;
  order.AddTaskEntry("watermark", "Watermark (Image)");
  order.AddTaskEntry("resize", "Resize (50%)");
  order.AddTaskEntry("convert", "Convert (JPEG)");
  order.AddTaskEntry("shadow", "Effects: Shadow");
  order.AddTaskEntry("removeexif", "Remove EXIF");
  QStringList captions;
  // The captions are read in list order, which is alphabetical by caption, not the order of
  // adding.
  for (const TaskEntry& e : order.Entries()) captions << e.caption;
  EXPECT_EQ(captions, (QStringList{"Convert (JPEG)", "Effects: Shadow", "Remove EXIF",
                                   "Resize (50%)", "Watermark (Image)"}));
}

TEST(TaskList, CheckedStateAndRemoval) {
  TaskList list;
  TaskSettings s;
  // All five have captions with default settings, so each is added and starts checked.
  for (const char* k : {"rename", "shadow", "removeinfo", "convert", "crop"})
    ASSERT_TRUE(list.AddTask(k, s));
  EXPECT_FALSE(list.AddTask("watermark", s));  // refused: nothing changes
  EXPECT_EQ(list.Count(), 5);
  EXPECT_EQ(list.CheckedTaskCount(), 5);

  // IndexOf finds the entry's position by keyword; the checked state is then changed by position.
  list.SetChecked(list.IndexOf("shadow"), false);
  EXPECT_FALSE(list.IsTaskChecked("shadow"));
  EXPECT_TRUE(list.IsTaskChecked("rename"));
  // Keyword matching is case-sensitive, and a keyword that is not in the list reports unchecked.
  EXPECT_FALSE(list.IsTaskChecked("Rename"));
  EXPECT_FALSE(list.IsTaskChecked("resize"));
  EXPECT_EQ(list.CheckedTaskCount(), 4);

  // Order: Convert, Effects: Crop, Effects: Shadow, Remove Info, Rename.
  list.RemoveSelected({3, 1, 3, 99, -1});
  // Of the sorted positions, 3 (Remove Info) and 1 (Effects: Crop) are removed once each; the
  // repeated 3, the 99 past the end and the -1 are ignored, leaving Convert, Effects: Shadow and
  // Rename.
  ASSERT_EQ(list.Count(), 3);
  EXPECT_EQ(list.At(0).keyword, "convert");
  EXPECT_EQ(list.At(1).keyword, "shadow");
  EXPECT_EQ(list.At(2).keyword, "rename");
  // Clear empties the list, so the checked count drops to zero as well.
  list.Clear();
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_EQ(list.CheckedTaskCount(), 0);
}
