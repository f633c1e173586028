// The Convert editor: opening on stored values (in range or not), the one visible option
// panel, numeric fields clamped when left and when read on OK, OK storing every option of
// every panel and adding the one "convert" entry, Cancel storing nothing, and an edited
// format reaching the engine exactly as the command line's --set values do.
#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "editor_checks.h"
#include "tasks/TaskList.h"
#include "tasks/TaskSettings.h"
#include "ui/unit_Convert.h"

using namespace editortest;

namespace {

// Panel object names in format index order: index 0 is JPEG through index 8 JPEG XL, matching the
// rows of panelOfTheFormat_data; VisiblePanels reports names in this order.
const char* const kPanels[] = {"pnl_JPEG", "pnl_PNG",  "pnl_BMP",  "pnl_Gif", "pnl_TIF",
                               "pnl_WebP", "pnl_AVIF", "pnl_HEIC", "pnl_JXL"};

// Every option away from its initial value.
TaskSettings Changed() {
  // Every field differs from a default TaskSettings, so whole-struct comparisons prove each option
  // was read into the form and written back. For example, Format 4 shows "TIFF Format (*.tif)",
  // JpegColorSpace 4 shows "YCbCrK", JpegDTC 2 shows "Float", PNGFilter 5 shows "All" and
  // TIFFCompression 7 shows "RLE".
  TaskSettings s;
  s.Format = 4;
  s.JpegQuality = 37;
  s.JpegColorSpace = 4;
  s.JpegHuffman = false;
  s.JpegProgressive = true;
  s.JpegSmooth = 12;
  s.JpegDTC = 2;
  s.PNGFilter = 5;
  s.PNGCompression = 3;
  s.PNGInterlaced = true;
  s.BMPCompression = 1;
  s.GIFInterlaced = true;
  s.TIFFCompression = 7;
  s.WebPQuality = 33;
  s.WebPLossless = true;
  s.AVIFQuality = 44;
  s.AVIFSpeed = 2;
  s.HEICQuality = 55;
  s.JXLDistance = 25;
  s.JXLLossless = true;
  s.JXLEffort = 3;
  return s;
}

// Uses isHidden rather than isVisible because the dialogs in these tests are never shown, so
// isVisible would be false for every panel; isHidden reports only the panels that were hidden
// explicitly.
QStringList VisiblePanels(Tfrm_Convert& dlg) {
  QStringList shown;
  for (const char* name : kPanels)
    if (!Find<QWidget>(dlg, name)->isHidden()) shown << QString::fromLatin1(name);
  return shown;
}

}  // namespace

class TestConvertEditor : public QObject {
  Q_OBJECT
 private slots:
  // The dialog opens on the Changed values. Every widget must show them, and OK with no edits must
  // return the same struct and add one checked "convert" entry.
  void opensOnStoredValuesAndOkStoresThemUnchanged() {
    TaskSettings s = Changed();
    TaskList tasks;
    Tfrm_Convert dlg(s, tasks);
    QCOMPARE(dlg.windowTitle(), QStringLiteral("Convert"));
    QCOMPARE(Find<QComboBox>(dlg, "cb_Format")->currentText(), QStringLiteral("TIFF Format (*.tif)"));
    QCOMPARE(Find<QLineEdit>(dlg, "txt_Quality")->text(), QStringLiteral("37"));
    QCOMPARE(Find<QComboBox>(dlg, "cb_ColorSpace")->currentText(), QStringLiteral("YCbCrK"));
    QVERIFY(!Find<QCheckBox>(dlg, "chk_Huffman")->isChecked());
    QVERIFY(Find<QCheckBox>(dlg, "chk_progressive")->isChecked());
    QCOMPARE(Find<QLineEdit>(dlg, "txt_Smooth")->text(), QStringLiteral("12"));
    QCOMPARE(Find<QComboBox>(dlg, "cb_DCT")->currentText(), QStringLiteral("Float"));
    QCOMPARE(Find<QComboBox>(dlg, "cb_PNGFilter")->currentText(), QStringLiteral("All"));
    QCOMPARE(Find<QLineEdit>(dlg, "txt_PNGCompression")->text(), QStringLiteral("3"));
    QVERIFY(Find<QCheckBox>(dlg, "chk_PNGInterlaced")->isChecked());
    QCOMPARE(Find<QComboBox>(dlg, "cb_BMPCompression")->currentText(), QStringLiteral("RLE"));
    QVERIFY(Find<QCheckBox>(dlg, "chk_GIFInterlaced")->isChecked());
    QCOMPARE(Find<QComboBox>(dlg, "cb_TIFCompression")->currentText(), QStringLiteral("RLE"));
    QCOMPARE(Find<QLineEdit>(dlg, "txt_WebPQuality")->text(), QStringLiteral("33"));
    QVERIFY(Find<QCheckBox>(dlg, "chk_WebPLossless")->isChecked());
    QCOMPARE(Find<QLineEdit>(dlg, "txt_AVIFQuality")->text(), QStringLiteral("44"));
    QCOMPARE(Find<QLineEdit>(dlg, "txt_AVIFSpeed")->text(), QStringLiteral("2"));
    QCOMPARE(Find<QLineEdit>(dlg, "txt_HEICQuality")->text(), QStringLiteral("55"));
    QCOMPARE(Find<QLineEdit>(dlg, "txt_JXLDistance")->text(), QStringLiteral("25"));
    QVERIFY(Find<QCheckBox>(dlg, "chk_JXLLossless")->isChecked());
    QCOMPARE(Find<QLineEdit>(dlg, "txt_JXLEffort")->text(), QStringLiteral("3"));

    dlg.btn_OKClick();
    QCOMPARE(dlg.result(), int(QDialog::Accepted));
    // Equality with Changed() also covers the options of the eight hidden panels, so OK stores
    // them as well as the visible JPEG-free TIFF panel.
    QCOMPARE(s, Changed());
    QCOMPARE(tasks.Count(), 1);
    // The caption is built from the chosen format's short name, here TIFF for index 4.
    QCOMPARE(tasks.At(0), (TaskEntry{QStringLiteral("Convert (TIFF)"), QStringLiteral("convert"), true}));
  }

  // A default TaskSettings must show the form's initial values, e.g. quality 90, PNG compression
  // 9, AVIF speed 6, JPEG XL effort 7.
  void initialSettingsShowTheFormsInitialValues() {
    TaskSettings s;
    TaskList tasks;
    Tfrm_Convert dlg(s, tasks);
    QCOMPARE(Find<QComboBox>(dlg, "cb_Format")->currentIndex(), 0);
    QCOMPARE(Find<QLineEdit>(dlg, "txt_Quality")->text(), QStringLiteral("90"));
    QCOMPARE(Find<QComboBox>(dlg, "cb_ColorSpace")->currentText(), QStringLiteral("YCbCr"));
    QVERIFY(Find<QCheckBox>(dlg, "chk_Huffman")->isChecked());
    QCOMPARE(Find<QLineEdit>(dlg, "txt_PNGCompression")->text(), QStringLiteral("9"));
    QCOMPARE(Find<QComboBox>(dlg, "cb_TIFCompression")->currentText(), QStringLiteral("Uncompressed"));
    QCOMPARE(Find<QLineEdit>(dlg, "txt_WebPQuality")->text(), QStringLiteral("90"));
    QVERIFY(!Find<QCheckBox>(dlg, "chk_WebPLossless")->isChecked());
    QCOMPARE(Find<QLineEdit>(dlg, "txt_AVIFQuality")->text(), QStringLiteral("70"));
    QCOMPARE(Find<QLineEdit>(dlg, "txt_AVIFSpeed")->text(), QStringLiteral("6"));
    QCOMPARE(Find<QLineEdit>(dlg, "txt_HEICQuality")->text(), QStringLiteral("70"));
    QCOMPARE(Find<QLineEdit>(dlg, "txt_JXLDistance")->text(), QStringLiteral("10"));
    // The distance field is enabled because JXLLossless defaults to false;
    // jxlDistanceFollowsLossless covers the other state.
    QVERIFY(Find<QLineEdit>(dlg, "txt_JXLDistance")->isEnabled());
    QCOMPARE(Find<QLineEdit>(dlg, "txt_JXLEffort")->text(), QStringLiteral("7"));
  }

  // The JPEG XL distance has no meaning in lossless mode: its field follows the check box.
  void jxlDistanceFollowsLossless() {
    // The field is disabled on opening because lossless is stored, and it is enabled again when
    // the box is unchecked. OK then stores lossless off and keeps the untouched default distance
    // of 10.
    TaskSettings s;
    s.Format = 8;
    s.JXLLossless = true;
    TaskList tasks;
    Tfrm_Convert dlg(s, tasks);
    auto* distance = Find<QLineEdit>(dlg, "txt_JXLDistance");
    QVERIFY(!distance->isEnabled());
    Find<QCheckBox>(dlg, "chk_JXLLossless")->setChecked(false);
    QVERIFY(distance->isEnabled());
    dlg.btn_OKClick();
    QVERIFY(!s.JXLLossless);
    QCOMPARE(s.JXLDistance, 10);
  }

  // Exactly the panel of the chosen format is visible, on opening and on every choice.
  void panelOfTheFormat_data() {
    // Each row gives the stored format, the only panel expected on opening, a format chosen
    // afterwards and its panel.
    QTest::addColumn<int>("stored");
    QTest::addColumn<QString>("openPanel");
    QTest::addColumn<int>("chosen");
    QTest::addColumn<QString>("chosenPanel");
    QTest::newRow("JPEG then GIF") << 0 << "pnl_JPEG" << 3 << "pnl_Gif";
    QTest::newRow("PNG then BMP") << 1 << "pnl_PNG" << 2 << "pnl_BMP";
    QTest::newRow("BMP then TIFF") << 2 << "pnl_BMP" << 4 << "pnl_TIF";
    QTest::newRow("GIF then PNG") << 3 << "pnl_Gif" << 1 << "pnl_PNG";
    QTest::newRow("TIFF then JPEG") << 4 << "pnl_TIF" << 0 << "pnl_JPEG";
    QTest::newRow("WebP then AVIF") << 5 << "pnl_WebP" << 6 << "pnl_AVIF";
    QTest::newRow("AVIF then HEIC") << 6 << "pnl_AVIF" << 7 << "pnl_HEIC";
    QTest::newRow("HEIC then JPEG XL") << 7 << "pnl_HEIC" << 8 << "pnl_JXL";
    QTest::newRow("JPEG XL then WebP") << 8 << "pnl_JXL" << 5 << "pnl_WebP";
    // Stored values outside 0..8, here 9 and -1, open with no panel visible and no format
    // selected.
    QTest::newRow("stored 9: none, then JPEG") << 9 << "" << 0 << "pnl_JPEG";
    QTest::newRow("stored -1: none, then TIFF") << -1 << "" << 4 << "pnl_TIF";
  }
  void panelOfTheFormat() {
    QFETCH(int, stored);
    QFETCH(QString, openPanel);
    QFETCH(int, chosen);
    QFETCH(QString, chosenPanel);
    TaskSettings s;
    s.Format = stored;
    TaskList tasks;
    Tfrm_Convert dlg(s, tasks);
    const QStringList none;
    // An empty expected panel name means no panel is visible at all, not a list holding one empty
    // name.
    QCOMPARE(VisiblePanels(dlg), openPanel.isEmpty() ? none : QStringList{openPanel});
    // An index of -1 is checked only for the out-of-range rows, where the combo box must show no
    // choice.
    if (openPanel.isEmpty()) QCOMPARE(Find<QComboBox>(dlg, "cb_Format")->currentIndex(), -1);
    Find<QComboBox>(dlg, "cb_Format")->setCurrentIndex(chosen);
    // Choosing a format after opening must hide whichever panel was shown before and show only the
    // new one.
    QCOMPARE(VisiblePanels(dlg), QStringList{chosenPanel});
  }

  // findChildren searches recursively, so a count of one rules out nested labels or containers
  // inside the GIF panel as well.
  void gifPanelHoldsOnlyItsCheckBox() {
    TaskSettings s;
    s.Format = 3;
    TaskList tasks;
    Tfrm_Convert dlg(s, tasks);
    QWidget* gif = Find<QWidget>(dlg, "pnl_Gif");
    const QList<QWidget*> controls = gif->findChildren<QWidget*>();
    QCOMPARE(controls.size(), 1);
    QCOMPARE(controls[0]->objectName(), QStringLiteral("chk_GIFInterlaced"));
    QCOMPARE(static_cast<QCheckBox*>(controls[0])->text(), QStringLiteral("Interlaced"));
  }

  // Options of hidden panels are stored too: the caption follows the format alone.
  void okStoresHiddenPanelsAndCaptionFollowsFormat_data() {
    // Each row gives the format index and the caption expected on the single "convert" entry.
    QTest::addColumn<int>("format");
    QTest::addColumn<QString>("caption");
    QTest::newRow("JPEG") << 0 << "Convert (JPEG)";
    QTest::newRow("PNG") << 1 << "Convert (PNG)";
    QTest::newRow("BMP") << 2 << "Convert (BMP)";
    QTest::newRow("GIF") << 3 << "Convert (GIF)";
    QTest::newRow("TIFF") << 4 << "Convert (TIFF)";
    QTest::newRow("WebP") << 5 << "Convert (WebP)";
    QTest::newRow("AVIF") << 6 << "Convert (AVIF)";
    QTest::newRow("HEIC") << 7 << "Convert (HEIC)";
    QTest::newRow("JPEG XL") << 8 << "Convert (JPEG XL)";
  }
  // The list starts with an unchecked "convert" entry and a "shadow" entry. After OK the first is
  // replaced in place by one checked entry with the new caption, the count stays 2 and "shadow"
  // keeps index 1.
  void okStoresHiddenPanelsAndCaptionFollowsFormat() {
    QFETCH(int, format);
    QFETCH(QString, caption);
    TaskSettings s;
    TaskList tasks;
    tasks.AddTaskEntry(QStringLiteral("convert"), QStringLiteral("Convert (JPEG)"));
    tasks.SetChecked(0, false);
    tasks.AddTaskEntry(QStringLiteral("shadow"), QStringLiteral("Effects: Shadow"));
    Tfrm_Convert dlg(s, tasks);
    // The JPEG quality is changed first, then the format.
    Type(Find<QLineEdit>(dlg, "txt_Quality"), QStringLiteral("55"));
    // These two options are set while the default JPEG panel is showing, so in most rows they
    // belong to panels that stay hidden when OK is pressed.
    Find<QComboBox>(dlg, "cb_TIFCompression")->setCurrentIndex(5);
    Find<QCheckBox>(dlg, "chk_PNGInterlaced")->setChecked(true);
    Find<QComboBox>(dlg, "cb_Format")->setCurrentIndex(format);
    dlg.btn_OKClick();

    // The expected struct starts from defaults, so any option that OK changed beyond the four
    // edited ones fails the comparison.
    TaskSettings expected;
    expected.Format = format;
    expected.JpegQuality = 55;
    expected.TIFFCompression = 5;
    expected.PNGInterlaced = true;
    QCOMPARE(s, expected);
    // The earlier, unchecked entry is replaced by one checked entry.
    QCOMPARE(tasks.Count(), 2);
    QCOMPARE(tasks.At(0), (TaskEntry{caption, QStringLiteral("convert"), true}));
    QCOMPARE(tasks.At(1).keyword, QStringLiteral("shadow"));
  }

  // Typed text is clamped when the field is left and when OK reads a field never left; a
  // field that is not a number shows the conversion error and keeps the stored value.
  void numericFields_data() {
    // Each row gives the field's object name, the typed text, the text shown after leaving, the
    // expected message and the value OK must store.
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("shownAfterLeaving");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("stored");
    QTest::newRow("quality 150") << "txt_Quality" << "150" << "100" << "" << 100;
    QTest::newRow("quality 0") << "txt_Quality" << "0" << "0" << "" << 0;
    // Leading zeros are dropped when the field is left: "007" shows "7" and stores 7.
    QTest::newRow("quality 007") << "txt_Quality" << "007" << "7" << "" << 7;
    // A number beyond int range still clamps to the field's maximum, 100, instead of failing as
    // not a number.
    QTest::newRow("quality huge") << "txt_Quality" << "99999999999999999999" << "100" << "" << 100;
    // The minus sign is not accepted by the field, so typing "-5" leaves "5", which is in range.
    QTest::newRow("quality minus refused") << "txt_Quality" << "-5" << "5" << "" << 5;
    // Empty or refused text shows one message box on leaving, and OK then keeps the default of 90
    // rather than storing 0.
    QTest::newRow("quality empty") << "txt_Quality" << "" << "" << "'''' is not a valid integer value" << 90;
    QTest::newRow("quality letters refused") << "txt_Quality" << "abc" << "" << "'''' is not a valid integer value"
                                             << 90;
    QTest::newRow("smooth 101") << "txt_Smooth" << "101" << "100" << "" << 100;
    QTest::newRow("png compression 12") << "txt_PNGCompression" << "12" << "9" << "" << 9;
    QTest::newRow("png compression 0") << "txt_PNGCompression" << "0" << "0" << "" << 0;
    QTest::newRow("webp quality 101") << "txt_WebPQuality" << "101" << "100" << "" << 100;
    QTest::newRow("avif quality 250") << "txt_AVIFQuality" << "250" << "100" << "" << 100;
    QTest::newRow("avif speed 11") << "txt_AVIFSpeed" << "11" << "10" << "" << 10;
    QTest::newRow("heic quality 0") << "txt_HEICQuality" << "0" << "0" << "" << 0;
    QTest::newRow("jxl distance 151") << "txt_JXLDistance" << "151" << "150" << "" << 150;
    // The JPEG XL effort range is 1..9, so 0 is raised to 1 and 12 lowered to 9.
    QTest::newRow("jxl effort 0") << "txt_JXLEffort" << "0" << "1" << "" << 1;
    QTest::newRow("jxl effort 12") << "txt_JXLEffort" << "12" << "9" << "" << 9;
  }
  void numericFields() {
    QFETCH(QString, field);
    QFETCH(QString, typed);
    QFETCH(QString, shownAfterLeaving);
    QFETCH(QString, error);
    QFETCH(int, stored);
    // Maps a field's object name to the settings member it fills. An unknown name returns -1,
    // which no row's stored value equals, so a misspelt name fails the comparison.
    const auto storedField = [&](const TaskSettings& t) {
      const std::pair<const char*, int> fields[] = {
          {"txt_Quality", t.JpegQuality},         {"txt_Smooth", t.JpegSmooth},
          {"txt_PNGCompression", t.PNGCompression}, {"txt_WebPQuality", t.WebPQuality},
          {"txt_AVIFQuality", t.AVIFQuality},     {"txt_AVIFSpeed", t.AVIFSpeed},
          {"txt_HEICQuality", t.HEICQuality},     {"txt_JXLDistance", t.JXLDistance},
          {"txt_JXLEffort", t.JXLEffort}};
      for (const auto& [name, value] : fields)
        if (field == QLatin1String(name)) return value;
      return -1;
    };
    {
      // Left, then OK.
      TaskSettings s;
      TaskList tasks;
      Tfrm_Convert dlg(s, tasks);
      auto* edit = Find<QLineEdit>(dlg, qPrintable(field));
      Type(edit, typed);
      // The message boxes raised while the field loses focus are collected, and their texts must
      // equal the row's error, or be none for rows without one.
      const Boxes boxes = AnswerBoxes([&] { Leave(edit); });
      QCOMPARE(boxes.texts, error.isEmpty() ? QStringList{} : QStringList{error});
      // The shown text is checked only in rows without an error, since error rows leave the text
      // as typed.
      if (error.isEmpty()) QCOMPARE(edit->text(), shownAfterLeaving);
      dlg.btn_OKClick();
      QCOMPARE(storedField(s), stored);
    }
    {
      // OK while the field still has the focus: read and clamped all the same.
      TaskSettings s;
      TaskList tasks;
      Tfrm_Convert dlg(s, tasks);
      Type(Find<QLineEdit>(dlg, qPrintable(field)), typed);
      dlg.btn_OKClick();
      QCOMPARE(storedField(s), stored);
      QCOMPARE(tasks.Count(), 1);
    }
  }

  // Values from a settings file are taken as they stand; the editor shows them in range
  // and OK stores what it shows.
  void storedValuesOutsideTheirRanges() {
    // Out-of-range text values are clamped for display: 500 shows 100, -3 shows 0, 10 shows 9, 11
    // shows 10 and 0 shows 1. Out-of-range list indexes such as color space 9 or DCT -1 show the
    // first choice.
    TaskSettings s;
    s.Format = 1;
    s.JpegQuality = 500;
    s.JpegSmooth = -3;
    s.PNGCompression = 10;
    s.JpegColorSpace = 9;
    s.JpegDTC = -1;
    s.PNGFilter = 6;
    s.BMPCompression = 2;
    s.TIFFCompression = 8;
    s.AVIFSpeed = 11;
    s.JXLEffort = 0;
    TaskList tasks;
    Tfrm_Convert dlg(s, tasks);
    QCOMPARE(Find<QLineEdit>(dlg, "txt_Quality")->text(), QStringLiteral("100"));
    QCOMPARE(Find<QLineEdit>(dlg, "txt_Smooth")->text(), QStringLiteral("0"));
    QCOMPARE(Find<QLineEdit>(dlg, "txt_PNGCompression")->text(), QStringLiteral("9"));
    QCOMPARE(Find<QComboBox>(dlg, "cb_ColorSpace")->currentText(), QStringLiteral("YCbCr"));
    QCOMPARE(Find<QComboBox>(dlg, "cb_DCT")->currentText(), QStringLiteral("Slow"));
    QCOMPARE(Find<QLineEdit>(dlg, "txt_AVIFSpeed")->text(), QStringLiteral("10"));
    QCOMPARE(Find<QLineEdit>(dlg, "txt_JXLEffort")->text(), QStringLiteral("1"));
    dlg.btn_OKClick();
    // Only the clamped fields differ from defaults. PNGCompression 10 becomes 9, which is already
    // the default, and the out-of-range list values come back as their defaults, so none of these
    // is set here.
    TaskSettings expected;
    expected.Format = 1;
    expected.JpegSmooth = 0;
    expected.JpegQuality = 100;
    expected.AVIFSpeed = 10;
    expected.JXLEffort = 1;
    QCOMPARE(s, expected);
  }

  // A stored format outside 0..8 opens with no format; OK then refuses (no entry, nothing
  // stored, the dialog stays open) until a format is chosen.
  void okWithoutFormatIsRefused() {
    // The stored quality of 40 is copied so the refused OK can be shown to leave the whole struct
    // untouched, even after 60 was typed.
    TaskSettings s;
    s.Format = 9;
    s.JpegQuality = 40;
    const TaskSettings before = s;
    TaskList tasks;
    Tfrm_Convert dlg(s, tasks);
    QSignalSpy accepted(&dlg, &QDialog::accepted);
    Type(Find<QLineEdit>(dlg, "txt_Quality"), QStringLiteral("60"));
    const Boxes boxes = AnswerBoxes([&] { dlg.btn_OKClick(); });
    // The refusal is one box titled "Warning" whose text is the dialog's own NoFormatText(), so
    // the test does not repeat that text.
    QCOMPARE(boxes.titles, QStringList{QStringLiteral("Warning")});
    QCOMPARE(boxes.texts, QStringList{Tfrm_Convert::NoFormatText()});
    QCOMPARE(accepted.count(), 0);
    QCOMPARE(s, before);
    QVERIFY(tasks.IsEmpty());

    // Choosing BMP (index 2) lets the second OK succeed. The 60 typed before the refusal is still
    // in the field and is stored now.
    Find<QComboBox>(dlg, "cb_Format")->setCurrentIndex(2);
    dlg.btn_OKClick();
    QCOMPARE(accepted.count(), 1);
    QCOMPARE(s.Format, 2);
    QCOMPARE(s.JpegQuality, 60);
    QCOMPARE(tasks.At(0).caption, QStringLiteral("Convert (BMP)"));
  }

  // The combo box, a text field and a check box are all edited before Cancel, so one test covers
  // each kind of control.
  void cancelStoresNothing() {
    TaskSettings s = Changed();
    TaskList tasks;
    tasks.AddTaskEntry(QStringLiteral("convert"), QStringLiteral("Convert (JPEG)"));
    // A copy taken before the dialog opens, so the entries can be compared after Cancel; the
    // dialog edits the list it is given.
    const TaskList listBefore = tasks;
    Tfrm_Convert dlg(s, tasks);
    Find<QComboBox>(dlg, "cb_Format")->setCurrentIndex(1);
    Type(Find<QLineEdit>(dlg, "txt_Quality"), QStringLiteral("11"));
    Find<QCheckBox>(dlg, "chk_GIFInterlaced")->setChecked(false);
    dlg.btn_CancelClick();
    QCOMPARE(dlg.result(), int(QDialog::Rejected));
    QCOMPARE(s, Changed());
    QCOMPARE(tasks.Entries(), listBefore.Entries());
  }

  // Tab walks the page control, the page from the top, then the buttons; hidden panels
  // are skipped.
  void tabOrderFollowsThePage_data() {
    // Each row gives the format and the expected tab stops after the page control, which the test
    // prepends.
    QTest::addColumn<int>("format");
    QTest::addColumn<QStringList>("stops");
    QTest::newRow("JPEG") << 0
                          << QStringList{"cb_Format", "cb_ColorSpace", "cb_DCT",     "txt_Quality", "txt_Smooth",
                                         "chk_Huffman", "chk_progressive", "btn_OK", "btn_Cancel", "btn_Help"};
    QTest::newRow("PNG") << 1
                         << QStringList{"cb_Format", "cb_PNGFilter", "txt_PNGCompression", "chk_PNGInterlaced",
                                        "btn_OK", "btn_Cancel", "btn_Help"};
    QTest::newRow("GIF") << 3
                         << QStringList{"cb_Format", "chk_GIFInterlaced", "btn_OK", "btn_Cancel", "btn_Help"};
    QTest::newRow("TIFF") << 4
                          << QStringList{"cb_Format", "cb_TIFCompression", "btn_OK", "btn_Cancel", "btn_Help"};
    QTest::newRow("WebP") << 5
                          << QStringList{"cb_Format", "txt_WebPQuality", "chk_WebPLossless", "btn_OK",
                                         "btn_Cancel", "btn_Help"};
    QTest::newRow("AVIF") << 6
                          << QStringList{"cb_Format", "txt_AVIFQuality", "txt_AVIFSpeed", "btn_OK",
                                         "btn_Cancel", "btn_Help"};
    QTest::newRow("HEIC") << 7
                          << QStringList{"cb_Format", "txt_HEICQuality", "btn_OK", "btn_Cancel", "btn_Help"};
    QTest::newRow("JPEG XL") << 8
                             << QStringList{"cb_Format", "txt_JXLDistance", "chk_JXLLossless",
                                            "txt_JXLEffort", "btn_OK", "btn_Cancel", "btn_Help"};
  }
  void tabOrderFollowsThePage() {
    QFETCH(int, format);
    QFETCH(QStringList, stops);
    TaskSettings s;
    s.Format = format;
    TaskList tasks;
    Tfrm_Convert dlg(s, tasks);
    // The lists are joined with blanks so a mismatch prints both orders in full, e.g. "pgc_Main
    // cb_Format chk_GIFInterlaced btn_OK btn_Cancel btn_Help" for GIF.
    QCOMPARE(TabStops(dlg).join(" "), "pgc_Main " + stops.join(" "));
  }

  // Every field and list has a label naming it (screen readers read the label).
  void everyFieldHasItsLabel() {
    // Labels are collected by buddy, then every combo box and IntField in the dialog must be a
    // buddy and have a non-empty accessible name. Check boxes are not checked here.
    TaskSettings s;
    TaskList tasks;
    Tfrm_Convert dlg(s, tasks);
    QSet<QWidget*> labelled;
    for (QLabel* label : dlg.findChildren<QLabel*>())
      if (label->buddy()) labelled.insert(label->buddy());
    for (QWidget* w : dlg.findChildren<QWidget*>()) {
      if (!qobject_cast<QComboBox*>(w) && !qobject_cast<IntField*>(w)) continue;
      QVERIFY2(labelled.contains(w), qPrintable(w->objectName()));
      QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
      QVERIFY2(a && !a->text(QAccessible::Name).isEmpty(), qPrintable(w->objectName()));
    }
  }

  // Edited in the dialog, the options reach the engine: the run with the dialog's
  // TaskSettings writes the same files as one with settings built from the same --set
  // values, and as the command-line program given them.
  void editedOptionsReachTheEngine() {
    // Two source pictures of different sizes, 48 x 32 and 20 x 30, go into one input folder so
    // each run converts both files.
    QTemporaryDir tmp;
    const QString in = tmp.filePath(QStringLiteral("in"));
    QVERIFY(QDir().mkpath(in));
    QVERIFY(WritePicture(in + QStringLiteral("/photo.png"), 48, 32));
    QVERIFY(WritePicture(in + QStringLiteral("/other.png"), 20, 30));

    TaskSettings s;
    TaskList tasks;
    Tfrm_Convert dlg(s, tasks);
    Find<QComboBox>(dlg, "cb_Format")->setCurrentIndex(0);
    // Index 1 in each list, quality 55, smooth 10, Huffman off and progressive on correspond one
    // to one with the --set values below.
    Find<QComboBox>(dlg, "cb_ColorSpace")->setCurrentIndex(1);
    Find<QComboBox>(dlg, "cb_DCT")->setCurrentIndex(1);
    Type(Find<QLineEdit>(dlg, "txt_Quality"), QStringLiteral("55"));
    Type(Find<QLineEdit>(dlg, "txt_Smooth"), QStringLiteral("10"));
    Find<QCheckBox>(dlg, "chk_Huffman")->setChecked(false);
    Find<QCheckBox>(dlg, "chk_progressive")->setChecked(true);
    dlg.btn_OKClick();
    QCOMPARE(tasks.At(0).caption, QStringLiteral("Convert (JPEG)"));

    const QStringList sets = {"Convert.Format=0",       "Convert.JpegColorSpace=1", "Convert.JpegDTC=1",
                              "Convert.JpegQuality=55", "Convert.JpegSmooth=10",    "Convert.JpegHuffman=0",
                              "Convert.JpegProgressive=1"};
    const TaskSettings fromSets = SettingsFromSets(sets);
    // Settings parsed from the --set strings must equal the dialog's result field for field before
    // any files are written.
    QCOMPARE(s, fromSets);
    TaskList cliTasks;
    QVERIFY(cliTasks.AddTask(QStringLiteral("convert"), fromSets));

    // The window run uses the dialog's own task list; the second run uses a list built by AddTask
    // from the parsed settings.
    const Files window = RunEngine(s, tasks, in, tmp.filePath(QStringLiteral("window")));
    // Both inputs give one output each, and the JPEG format gives photo.png the .jpg extension.
    QCOMPARE(window.size(), size_t(2));
    QVERIFY(window.count(QStringLiteral("photo.jpg")));
    // Each run writes to its own output folder, so the comparison is of the two sets of results,
    // not one folder read twice.
    QCOMPARE(window, RunEngine(fromSets, cliTasks, in, tmp.filePath(QStringLiteral("engine"))));

    Files cli;
    // RunCli returns false when the command-line program is not available, and the comparison is
    // then skipped rather than failed.
    if (!RunCli(QStringLiteral("convert"), sets, in, tmp.filePath(QStringLiteral("cli")), cli))
      QSKIP("pixmill-batch is not built");
    QCOMPARE(window, cli);
  }
};

QTEST_MAIN(TestConvertEditor)
#include "test_convert_editor.moc"
