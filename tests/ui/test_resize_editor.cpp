// The Resize editor driven by objectName, offscreen: opening with stored values (clamped,
// unknown modes and filters), the enabling of each mode, the unit labels, leaving a field,
// the preset menus and their re-open guard, what OK stores and the entry it adds, Cancel,
// and a batch after editing compared with the command-line program given the same values.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <climits>

#include "editor_checks.h"
#include "tasks/TaskList.h"
#include "tasks/TaskSettings.h"
#include "ui/IntField.h"
#include "ui/unit_Resize.h"

using namespace editortest;

// Registers TaskSettings as a Qt meta-type, which QTest::addColumn<TaskSettings> and QFETCH need
// to carry whole settings through the data rows of openingShowsTheStoredValues.
Q_DECLARE_METATYPE(TaskSettings)

namespace {

// This order fixes the output of FieldTexts: percentage, width, height, width in inches, height in
// inches, DPI. The defaults therefore read "50 1280 1024 6 4 300".
const char* const kFields[] = {"txt_Percent",     "txt_Width",        "txt_Height",
                               "txt_WidthInches", "txt_HeightInches", "txt_DPI"};

// The six field texts, joined by blanks.
QString FieldTexts(QDialog& d) {
  QStringList texts;
  for (const char* f : kFields) texts << Find<IntField>(d, f)->text();
  return texts.join(' ');
}

QString CheckedMode(QDialog& d) {
  for (const char* r : {"chk_percent", "chk_Pixels", "chk_Inches"})
    if (Find<QRadioButton>(d, r)->isChecked()) return QLatin1String(r);
  return QStringLiteral("<none>");
}

// The names of the mode widgets that are enabled, in a fixed order.
QString EnabledControls(QDialog& d) {
  // The fixed list covers every label, field, preset button and the unit box of all three modes.
  // An exact string comparison thus catches both a control that should be off and one that should
  // be on.
  static const char* const kControls[] = {
      "lbl_Percent", "txt_Percent",      "btn_Percent",      "lbl_Width",        "txt_Width",
      "lbl_Height",  "txt_Height",       "btn_Size",         "lbl_WidthInches",  "txt_WidthInches",
      "lbl_HeightInches", "txt_HeightInches", "cb_Inches",   "lbl_DPI",          "txt_DPI"};
  QStringList on;
  for (const char* c : kControls)
    if (Find<QWidget>(d, c)->isEnabled()) on << QLatin1String(c);
  return on.join(' ');
}

// These are the expected EnabledControls results for each mode. Each is that mode's own slice of
// kControls in the same order, so percentage mode must yield exactly kPercentControls and nothing
// else.
const QString kPercentControls = "lbl_Percent txt_Percent btn_Percent";
const QString kPixelControls = "lbl_Width txt_Width lbl_Height txt_Height btn_Size";
const QString kInchControls =
    "lbl_WidthInches txt_WidthInches lbl_HeightInches txt_HeightInches cb_Inches lbl_DPI txt_DPI";

void Ok(QDialog& d) { Find<QPushButton>(d, "btn_OK")->click(); }

}  // namespace

class TestResizeEditor : public QObject {
  Q_OBJECT

 private slots:
  // Checks the title, the two tabs with Resize current on opening, the filter and unit list texts,
  // the label texts and buddies, and the field ranges.
  void captionPagesAndLists() {
    TaskSettings s;
    TaskList tasks;
    Tfrm_Resize d(s, tasks);
    QCOMPARE(d.windowTitle(), QStringLiteral("Resize"));
    auto* pages = Find<QTabWidget>(d, "pgc_Main");
    QCOMPARE(pages->count(), 2);
    QCOMPARE(pages->tabText(0), QStringLiteral("Resize"));
    QCOMPARE(pages->tabText(1), QStringLiteral("Settings"));
    QCOMPARE(pages->currentIndex(), 0);
    QStringList filters;
    auto* filter = Find<QComboBox>(d, "cb_Filter");
    // Item texts are collected in index order, so a position in this list is a ResizeFilter value:
    // 0 None, 7 Lanczos3, 8 Mitchell, 10 "Bilinear ", 11 Bicubic, as the later rows use. The texts
    // are compared exactly.
    for (int i = 0; i < filter->count(); ++i) filters << filter->itemText(i);
    QCOMPARE(filters, QStringList({"None", "Linear", "FastLinear", "Triangle", "Hermite", "Bell",
                                   "BSpline", "Lanczos3", "Mitchell", "Nearest", "Bilinear ",
                                   "Bicubic"}));
    // Unit index 0 is inches and 1 is cm; they are stored as IsInInches 1 and 0, as
    // okStoresEveryFieldAndAddsTheEntry checks.
    auto* unit = Find<QComboBox>(d, "cb_Inches");
    QCOMPARE(unit->count(), 2);
    QCOMPARE(unit->itemText(0), QStringLiteral("inches"));
    QCOMPARE(unit->itemText(1), QStringLiteral("cm"));
    // Every field is labelled, so that it has an accessible name.
    for (const char* label : {"lbl_Percent", "lbl_Width", "lbl_Height", "lbl_WidthInches",
                              "lbl_HeightInches", "lbl_DPI", "lbl_Filter"})
      QVERIFY2(Find<QLabel>(d, label)->buddy() != nullptr, label);
    QCOMPARE(Find<QLabel>(d, "lbl_Percent")->text(), QStringLiteral("Percentage (%):"));
    QCOMPARE(Find<QLabel>(d, "lbl_Width")->text(), QStringLiteral("Width (in pixels):"));
    QCOMPARE(Find<QLabel>(d, "lbl_Height")->text(), QStringLiteral("Height (in pixels):"));
    QCOMPARE(Find<QLabel>(d, "lbl_DPI")->text(), QStringLiteral("DPI"));
    QCOMPARE(Find<QCheckBox>(d, "chk_NoEnlarge")->text(), QStringLiteral("Do not enlarge smaller images"));
    // The clamping checks rely on these ranges: percentage 1 to 1000, every other field 1 to 9999.
    QCOMPARE(Find<IntField>(d, "txt_Percent")->Maximum(), 1000);
    for (const char* f : kFields) QCOMPARE(Find<IntField>(d, f)->Minimum(), 1);
    for (const char* f : {"txt_Width", "txt_Height", "txt_WidthInches", "txt_HeightInches", "txt_DPI"})
      QCOMPARE(Find<IntField>(d, f)->Maximum(), 9999);
  }

  // Each row gives whole stored settings and expects the checked mode radio, the six field texts
  // in kFields order, the filter text, the proportions box, the unit text and both inch labels.
  void openingShowsTheStoredValues_data() {
    QTest::addColumn<TaskSettings>("stored");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("fields");
    QTest::addColumn<QString>("filter");
    QTest::addColumn<bool>("proportions");
    QTest::addColumn<QString>("unit");
    QTest::addColumn<QString>("widthLabel");
    QTest::addColumn<QString>("heightLabel");

    // Default-constructed settings open in percentage mode, with Lanczos3, proportions on and
    // inches.
    const TaskSettings defaults;
    QTest::newRow("defaults: no mode chosen yet leaves percentage")
        << defaults << "chk_percent" << "50 1280 1024 6 4 300" << "Lanczos3" << true << "inches"
        << "Width (in inches)" << "Height (in inches)";

    TaskSettings cm = defaults;
    // IsInInches false shows cm in the unit box and renames both inch labels, while the numbers
    // stay at their defaults.
    cm.IsInInches = false;
    cm.ResizeType = 3;
    QTest::newRow("centimetres") << cm << "chk_Inches" << "50 1280 1024 6 4 300" << "Lanczos3"
                                 << true << "cm" << "Width (in cm)" << "Height (in cm)";

    TaskSettings pixels = defaults;
    pixels.ResizeType = 2;
    pixels.WidthPixels = 800;
    pixels.HeightPixels = 600;
    // Filter 10 is the eleventh list item, "Bilinear ".
    pixels.ResizeFilter = 10;
    pixels.Proportions = false;
    QTest::newRow("pixels") << pixels << "chk_Pixels" << "50 800 600 6 4 300" << "Bilinear "
                            << false << "inches" << "Width (in inches)" << "Height (in inches)";

    // Every field is out of range. 5000 becomes the percentage maximum 1000; 0, -4 and INT_MIN
    // become the minimum 1; 100000 and 10000 become 9999. Mode 7 falls back to percentage, and
    // filter 12, one past the last index 11, falls back to Lanczos3.
    TaskSettings outside = defaults;
    outside.ResizeType = 7;
    outside.Percent = 5000;
    outside.WidthPixels = 0;
    outside.HeightPixels = 100000;
    outside.WidthInches = -4;
    outside.HeightInches = 10000;
    outside.DPI = INT_MIN;
    outside.ResizeFilter = 12;
    QTest::newRow("values outside the ranges are clamped, unknown mode and filter")
        << outside << "chk_percent" << "1000 1 9999 1 9999 1" << "Lanczos3" << true << "inches"
        << "Width (in inches)" << "Height (in inches)";

    // A negative mode and filter fall back the same way, and an INT_MAX percentage shows as 1000.
    TaskSettings negativeFilter = defaults;
    negativeFilter.ResizeType = -1;
    negativeFilter.ResizeFilter = -1;
    negativeFilter.Percent = INT_MAX;
    QTest::newRow("negative mode and filter")
        << negativeFilter << "chk_percent" << "1000 1280 1024 6 4 300" << "Lanczos3" << true
        << "inches" << "Width (in inches)" << "Height (in inches)";
  }

  void openingShowsTheStoredValues() {
    QFETCH(TaskSettings, stored);
    TaskSettings s = stored;
    TaskList tasks;
    Tfrm_Resize d(s, tasks);
    QFETCH(QString, mode);
    QCOMPARE(CheckedMode(d), mode);
    QFETCH(QString, fields);
    QCOMPARE(FieldTexts(d), fields);
    QFETCH(QString, filter);
    QCOMPARE(Find<QComboBox>(d, "cb_Filter")->currentText(), filter);
    QFETCH(bool, proportions);
    QCOMPARE(Find<QCheckBox>(d, "chk_Proportions")->isChecked(), proportions);
    QFETCH(QString, unit);
    QCOMPARE(Find<QComboBox>(d, "cb_Inches")->currentText(), unit);
    QFETCH(QString, widthLabel);
    QCOMPARE(Find<QLabel>(d, "lbl_WidthInches")->text(), widthLabel);
    QFETCH(QString, heightLabel);
    QCOMPARE(Find<QLabel>(d, "lbl_HeightInches")->text(), heightLabel);
    QVERIFY(s == stored);  // opening changes nothing
    QVERIFY(tasks.IsEmpty());
  }

  // Types 1, 2 and 3 open in percentage, pixels and inches. A row with a clicked radio switches
  // mode after opening; in every case only the new mode's controls end up enabled, and the old
  // mode's are turned off.
  void eachModeEnablesOnlyItsControls_data() {
    QTest::addColumn<int>("storedType");
    QTest::addColumn<QString>("clicked");
    QTest::addColumn<QString>("enabled");
    QTest::newRow("opened in percentage") << 1 << "" << kPercentControls;
    QTest::newRow("opened in pixels") << 2 << "" << kPixelControls;
    QTest::newRow("opened in inches") << 3 << "" << kInchControls;
    QTest::newRow("percentage -> pixels") << 1 << "chk_Pixels" << kPixelControls;
    QTest::newRow("percentage -> inches") << 1 << "chk_Inches" << kInchControls;
    QTest::newRow("inches -> percentage") << 3 << "chk_percent" << kPercentControls;
    QTest::newRow("pixels -> inches") << 2 << "chk_Inches" << kInchControls;
  }

  void eachModeEnablesOnlyItsControls() {
    QFETCH(int, storedType);
    QFETCH(QString, clicked);
    TaskSettings s;
    s.ResizeType = storedType;
    TaskList tasks;
    Tfrm_Resize d(s, tasks);
    // An empty clicked column means the mode checked on opening is the one examined.
    if (!clicked.isEmpty()) Find<QRadioButton>(d, clicked.toLatin1().constData())->click();
    QFETCH(QString, enabled);
    QCOMPARE(EnabledControls(d), enabled);
  }

  // The unit only renames the labels; the numbers stay.
  void unitChangeKeepsTheNumbers() {
    TaskSettings s;
    // Type 3 opens in inch mode, so the unit box is enabled and its changes can be observed.
    s.ResizeType = 3;
    TaskList tasks;
    Tfrm_Resize d(s, tasks);
    auto* unit = Find<QComboBox>(d, "cb_Inches");
    // Index 1 is cm.
    unit->setCurrentIndex(1);
    QCOMPARE(Find<QLabel>(d, "lbl_WidthInches")->text(), QStringLiteral("Width (in cm)"));
    QCOMPARE(Find<QLabel>(d, "lbl_HeightInches")->text(), QStringLiteral("Height (in cm)"));
    QCOMPARE(FieldTexts(d), QStringLiteral("50 1280 1024 6 4 300"));
    unit->setCurrentIndex(0);
    QCOMPARE(Find<QLabel>(d, "lbl_WidthInches")->text(), QStringLiteral("Width (in inches)"));
    QCOMPARE(FieldTexts(d), QStringLiteral("50 1280 1024 6 4 300"));
  }

  // Typed text is clamped when focus leaves: 5000 becomes 1000, 0 becomes 1 and 0768 drops its
  // leading zero. A number too large even for an int still shows the maximum 9999.
  void leavingAFieldClampsIt_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("shown");
    QTest::newRow("percentage above its range") << "txt_Percent" << "5000" << "1000";
    QTest::newRow("percentage zero") << "txt_Percent" << "0" << "1";
    QTest::newRow("width within") << "txt_Width" << "1920" << "1920";
    QTest::newRow("height with leading zeros") << "txt_Height" << "0768" << "768";
    QTest::newRow("DPI huge") << "txt_DPI" << "99999999999999" << "9999";
  }

  void leavingAFieldClampsIt() {
    QFETCH(QString, field);
    TaskSettings s;
    TaskList tasks;
    Tfrm_Resize d(s, tasks);
    auto* f = Find<IntField>(d, field.toLatin1().constData());
    // Fields outside the checked mode are disabled, so the field is enabled first, letting it take
    // typing whichever mode it belongs to.
    f->setEnabled(true);
    QFETCH(QString, typed);
    Type(f, typed);
    Leave(f);
    QFETCH(QString, shown);
    QCOMPARE(f->text(), shown);
  }

  // An empty field raises the conversion error; the value stays the previous one, and OK
  // stores that.
  void emptyFieldShowsTheErrorAndKeepsTheValue() {
    TaskSettings s;
    TaskList tasks;
    Tfrm_Resize d(s, tasks);
    auto* f = Find<IntField>(d, "txt_Percent");
    // Leaving after 75 commits it, so 75 is the earlier value that the later empty text must fall
    // back to.
    Type(f, "75");
    Leave(f);
    Type(f, "");
    // The box raised when leaving the now-empty field is captured, and its text is matched
    // exactly.
    const Boxes seen = AnswerBoxes([&] { Leave(f); });
    QCOMPARE(seen.texts, QStringList{"'''' is not a valid integer value"});
    Ok(d);
    // OK stores the earlier 75, not the empty text, and the caption shows Resize (75%).
    QCOMPARE(s.Percent, 75);
    QCOMPARE(tasks.At(0).caption, QStringLiteral("Resize (75%)"));
  }

  // Fields are typed without leaving them, so OK itself must read and clamp them. The stored
  // column holds ten values in the order given by its comment: "2 50 800 600 …" means ResizeType 2
  // with the percentage left at its default 50.
  void okStoresEveryFieldAndAddsTheEntry_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QStringList>("typed");  // field=value, typed without leaving the field
    QTest::addColumn<int>("unit");
    QTest::addColumn<int>("filter");
    QTest::addColumn<bool>("proportions");
    QTest::addColumn<QString>("stored");  // type percent w h wi hi dpi filter prop inches
    QTest::addColumn<QString>("caption");

    // Choosing a mode does not reset the other modes' disabled fields; they keep their defaults
    // and are stored as they are.
    QTest::newRow("percentage keeps the disabled pixel and inch values")
        << "chk_percent" << QStringList{"txt_Percent=25"} << 0 << 7 << true
        << "1 25 1280 1024 6 4 300 7 1 1" << "Resize (25%)";
    QTest::newRow("pixels") << "chk_Pixels" << QStringList{"txt_Width=800", "txt_Height=600"} << 0
                            << 11 << false << "2 50 800 600 6 4 300 11 0 1" << "Resize (800x600)";
    QTest::newRow("inches") << "chk_Inches" << QStringList{"txt_WidthInches=8", "txt_DPI=150"} << 0
                            << 0 << true << "3 50 1280 1024 8 4 150 0 1 1" << "Resize (8x4 inches)";
    QTest::newRow("centimetres") << "chk_Inches" << QStringList{"txt_HeightInches=13"} << 1 << 10
                                 << true << "3 50 1280 1024 6 13 300 10 1 0" << "Resize (6x13 cm)";
    // OK clamps as leaving would: width 123456 to 9999, height 0 to 1, percentage 5000 to 1000.
    // The caption uses the clamped pixel size, Resize (9999x1).
    QTest::newRow("typed values beyond the range are clamped on OK")
        << "chk_Pixels" << QStringList{"txt_Width=123456", "txt_Height=0", "txt_Percent=5000"} << 0
        << 7 << true << "2 1000 9999 1 6 4 300 7 1 1" << "Resize (9999x1)";
  }

  void okStoresEveryFieldAndAddsTheEntry() {
    QFETCH(QString, mode);
    QFETCH(QStringList, typed);
    TaskSettings s;
    TaskList tasks;
    tasks.AddTaskEntry("rename", "Rename (\"Image_\")");
    // The list holds a rename entry and an unchecked Resize (10%) entry, so the checks below can
    // see OK replace that entry rather than add another one.
    tasks.AddTaskEntry("resize", "Resize (10%)");
    tasks.SetChecked(tasks.IndexOf("resize"), false);
    Tfrm_Resize d(s, tasks);
    Find<QRadioButton>(d, mode.toLatin1().constData())->click();
    for (const QString& t : typed) {
      const QStringList kv = t.split('=');
      auto* f = Find<IntField>(d, kv[0].toLatin1().constData());
      f->setEnabled(true);  // typed while its mode was on
      Type(f, kv[1]);
    }
    QFETCH(int, unit);
    // Unit index 0 is inches and 1 is cm; the last stored value is IsInInches as 1 or 0
    // accordingly.
    Find<QComboBox>(d, "cb_Inches")->setCurrentIndex(unit);
    QFETCH(int, filter);
    Find<QComboBox>(d, "cb_Filter")->setCurrentIndex(filter);
    QFETCH(bool, proportions);
    Find<QCheckBox>(d, "chk_Proportions")->setChecked(proportions);
    Ok(d);
    QCOMPARE(d.result(), int(QDialog::Accepted));
    // Builds a string in the same order and form as the stored column, with the booleans written
    // as 0 or 1.
    const QString got = QStringLiteral("%1 %2 %3 %4 %5 %6 %7 %8 %9 %10")
                               .arg(s.ResizeType)
                               .arg(s.Percent)
                               .arg(s.WidthPixels)
                               .arg(s.HeightPixels)
                               .arg(s.WidthInches)
                               .arg(s.HeightInches)
                               .arg(s.DPI)
                               .arg(s.ResizeFilter)
                               .arg(int(s.Proportions))
                               .arg(int(s.IsInInches));
    QFETCH(QString, stored);
    QCOMPARE(got, stored);
    // The one resize entry is replaced by a checked one; the other entry stays.
    QCOMPARE(tasks.Count(), 2);
    const int row = tasks.IndexOf("resize");
    QFETCH(QString, caption);
    QCOMPARE(tasks.At(row).caption, caption);
    QVERIFY(tasks.At(row).checked);
    QCOMPARE(tasks.At(tasks.IndexOf("rename")).caption, QStringLiteral("Rename (\"Image_\")"));
    // Nothing outside the editor's fields changed.
    TaskSettings others = s;
    // Every field the editor may write, NoEnlarge included, is reset to its fresh value. The
    // equality therefore compares only the remaining fields, and any of them changed by OK would
    // differ from fresh.
    const TaskSettings fresh;
    others.ResizeType = fresh.ResizeType;
    others.Percent = fresh.Percent;
    others.WidthPixels = fresh.WidthPixels;
    others.HeightPixels = fresh.HeightPixels;
    others.WidthInches = fresh.WidthInches;
    others.HeightInches = fresh.HeightInches;
    others.DPI = fresh.DPI;
    others.ResizeFilter = fresh.ResizeFilter;
    others.Proportions = fresh.Proportions;
    others.IsInInches = fresh.IsInInches;
    others.NoEnlarge = fresh.NoEnlarge;
    QVERIFY(others == fresh);
  }

  // The four rows cover both stored states, each either kept or clicked once.
  void noEnlargeIsOpenedAndStored_data() {
    QTest::addColumn<bool>("stored");
    QTest::addColumn<bool>("toggle");
    QTest::newRow("off, kept") << false << false;
    QTest::newRow("off, turned on") << false << true;
    QTest::newRow("on, kept") << true << false;
    QTest::newRow("on, turned off") << true << true;
  }

  void noEnlargeIsOpenedAndStored() {
    QFETCH(bool, stored);
    QFETCH(bool, toggle);
    TaskSettings s;
    s.NoEnlarge = stored;
    TaskList tasks;
    Tfrm_Resize d(s, tasks);
    auto* box = Find<QCheckBox>(d, "chk_NoEnlarge");
    QCOMPARE(box->isChecked(), stored);
    if (toggle) box->click();
    Ok(d);
    // The stored value is the opened one flipped by a click: stored != toggle is true for "off,
    // turned on" and "on, kept", and false for the other two rows.
    QCOMPARE(s.NoEnlarge, stored != toggle);
  }

  void cancelStoresNothing_data() {
    QTest::addColumn<bool>("byEscape");
    QTest::newRow("Cancel button") << false;
    QTest::newRow("Esc") << true;
  }

  void cancelStoresNothing() {
    QFETCH(bool, byEscape);
    TaskSettings s;
    // The dialog opens in percentage mode. Then pixels is chosen, a width typed, filter None
    // picked and NoEnlarge turned on, all of which Cancel must discard.
    s.ResizeType = 1;
    const TaskSettings before = s;
    TaskList tasks;
    tasks.AddTaskEntry("resize", "Resize (50%)");
    tasks.SetChecked(0, false);
    Tfrm_Resize d(s, tasks);
    Find<QRadioButton>(d, "chk_Pixels")->click();
    Type(Find<IntField>(d, "txt_Width"), "640");
    Find<QComboBox>(d, "cb_Filter")->setCurrentIndex(0);
    Find<QCheckBox>(d, "chk_NoEnlarge")->setChecked(true);
    if (byEscape) {
      d.show();
      QVERIFY(QTest::qWaitForWindowExposed(&d));
      QTest::keyClick(&d, Qt::Key_Escape);
    } else {
      Find<QPushButton>(d, "btn_Cancel")->click();
    }
    QCOMPARE(d.result(), int(QDialog::Rejected));
    QVERIFY(s == before);
    // The unchecked resize entry is still the only one, with its caption and unchecked state
    // unchanged.
    QCOMPARE(tasks.Count(), 1);
    QCOMPARE(tasks.At(0).caption, QStringLiteral("Resize (50%)"));
    QVERIFY(!tasks.At(0).checked);
  }

  // Each row lists a menu's action texts in order, with the field texts each action must leave:
  // Size presets fill width and height, Percent presets fill the percentage.
  void presetMenusSetTheirValues_data() {
    QTest::addColumn<QString>("menu");
    QTest::addColumn<QStringList>("items");
    QTest::addColumn<QStringList>("values");  // the fields after each item
    QTest::newRow("Size...") << "mnu_Size"
                             << QStringList{"320 x 240",   "640 x 480",   "800 x 600",  "1024 x 768",
                                            "1280 x 800",  "1280 x 1024", "1366 x 768", "1440 x 900",
                                            "1600 x 1200", "1920 x 1080"}
                             << QStringList{"320 240",   "640 480",   "800 600",  "1024 768",
                                            "1280 800",  "1280 1024", "1366 768", "1440 900",
                                            "1600 1200", "1920 1080"};
    QTest::newRow("Percent...") << "mnu_Percent"
                                << QStringList{"10%", "25%", "50% (Half size)", "75%", "100%", "150%",
                                               "200% (Double size)"}
                                << QStringList{"10", "25", "50", "75", "100", "150", "200"};
  }

  void presetMenusSetTheirValues() {
    QFETCH(QString, menu);
    QFETCH(QStringList, items);
    QFETCH(QStringList, values);
    TaskSettings s;
    TaskList tasks;
    Tfrm_Resize d(s, tasks);
    const QList<QAction*> actions = Find<QMenu>(d, menu.toLatin1().constData())->actions();
    QCOMPARE(actions.size(), items.size());
    for (int i = 0; i < actions.size(); ++i) {
      QCOMPARE(actions[i]->text(), items[i]);
      // Triggering runs the action as choosing it would, without opening the menu.
      actions[i]->trigger();
      const QString shown = menu == "mnu_Size"
                                ? Find<IntField>(d, "txt_Width")->text() + " " + Find<IntField>(d, "txt_Height")->text()
                                : Find<IntField>(d, "txt_Percent")->text();
      QCOMPARE(shown, values[i]);
    }
    // The preset is what OK stores.
    d.findChild<QRadioButton*>(menu == "mnu_Size" ? "chk_Pixels" : "chk_percent")->click();
    Ok(d);
    QCOMPARE(tasks.At(0).caption, menu == "mnu_Size" ? QStringLiteral("Resize (1920x1080)")
                                                     : QStringLiteral("Resize (200%)"));
  }

  // A click opens the menu under the button's bottom-left corner; the press that closed it
  // (arriving at once) does not open it again, a later one does.
  void presetButtonsOpenBelowAndDoNotReopenAtOnce_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("menu");
    QTest::addColumn<QString>("mode");
    QTest::newRow("Size...") << "btn_Size" << "mnu_Size" << "chk_Pixels";
    QTest::newRow("Percent...") << "btn_Percent" << "mnu_Percent" << "chk_percent";
  }

  void presetButtonsOpenBelowAndDoNotReopenAtOnce() {
    QFETCH(QString, button);
    QFETCH(QString, menu);
    TaskSettings s;
    TaskList tasks;
    Tfrm_Resize d(s, tasks);
    // The dialog is shown and exposed so the button can open a real popup at a screen position.
    d.show();
    QVERIFY(QTest::qWaitForWindowExposed(&d));
    QFETCH(QString, mode);
    Find<QRadioButton>(d, mode.toLatin1().constData())->click();
    auto* btn = Find<QPushButton>(d, button.toLatin1().constData());
    auto* mnu = Find<QMenu>(d, menu.toLatin1().constData());

    int opened = 0;
    QPoint where;
    QElapsedTimer sinceClose;
    // The timer polls every 5 ms. Whenever the menu is the active popup, it counts an opening,
    // records the menu's position, closes it and restarts sinceClose, which then measures how soon
    // the next press follows the closing.
    QTimer closer;
    closer.setInterval(5);
    connect(&closer, &QTimer::timeout, [&] {
      if (QApplication::activePopupWidget() != mnu) return;
      ++opened;
      where = mnu->pos();
      mnu->close();
      sinceClose.start();
    });
    closer.start();

    QTest::mouseClick(btn, Qt::LeftButton);
    QCOMPARE(opened, 1);
    // The menu's top-left corner must sit at the button's bottom-left corner, in global
    // coordinates.
    QCOMPARE(where, btn->mapToGlobal(QPoint(0, btn->height())));
    // The closing click arrives again at once: swallowed.
    QTest::mousePress(btn, Qt::LeftButton);
    // The time from the close to this press, read between press and release.
    const qint64 pressedAfter = sinceClose.elapsed();
    QTest::mouseRelease(btn, Qt::LeftButton);
    // The swallowed-press checks run only when the press came at least 20 ms inside the guard, so
    // a slow run whose press arrived near or after the guard's end does not fail. The button must
    // also not be left shown as pressed.
    if (pressedAfter < Tfrm_Resize::kReopenGuardMs - 20) {
      QCOMPARE(opened, 1);
      QVERIFY(!btn->isDown());
    }
    // Later a click opens it again.
    QTest::qWait(Tfrm_Resize::kReopenGuardMs + 50);
    QTest::mouseClick(btn, Qt::LeftButton);
    // The expected count is 2 when the quick press was swallowed (the first opening plus this
    // one), and 3 when it came too late for the guard and opened the menu itself.
    QCOMPARE(opened, pressedAfter < Tfrm_Resize::kReopenGuardMs - 20 ? 2 : 3);
    closer.stop();
  }

  // Edit values as a user would, OK, run a batch on a small picture: the same files as the
  // command-line program given the typed values with --set.
  void batchAfterEditingMatchesTheCommandLine_data() {
    // Every row starts from one 80x60 picture and expects a fixed output size. The sets column
    // gives the command-line program the same values as Resize.* keys; rows that keep filter 7,
    // Lanczos3, which default settings open with, leave Resize.Filter out.
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QStringList>("typed");
    QTest::addColumn<int>("unit");
    QTest::addColumn<int>("filter");
    QTest::addColumn<bool>("noEnlarge");
    QTest::addColumn<QStringList>("sets");
    QTest::addColumn<QSize>("size");
    // 25% of 80x60 is 20x15.
    QTest::newRow("percentage, Bicubic")
        << "chk_percent" << QStringList{"txt_Percent=25"} << 0 << 11 << false
        << QStringList{"Resize.ResizeType=1", "Resize.Percent=25", "Resize.Filter=11"} << QSize(20, 15);
    // In a 100 by 9999 box with proportions kept, the width limits: 100 / 80 = 1.25, so the height
    // becomes 60 × 1.25 = 75.
    QTest::newRow("pixels, Mitchell")
        << "chk_Pixels" << QStringList{"txt_Width=100", "txt_Height=9999"} << 0 << 8 << false
        << QStringList{"Resize.ResizeType=2", "Resize.WidthPixels=100", "Resize.HeightPixels=9999",
                       "Resize.Filter=8"}
        << QSize(100, 75);
    // 2 cm at 50 DPI is 2 / 2.54 × 50 ≈ 39.4 pixels, giving a width of 39. The height follows the
    // proportions: 60 × 39 / 80 = 29.25, giving 29.
    QTest::newRow("centimetres at 50 DPI")
        << "chk_Inches" << QStringList{"txt_WidthInches=2", "txt_DPI=50"} << 1 << 7 << false
        << QStringList{"Resize.ResizeType=3", "Resize.WidthInches=2", "Resize.DPI=50",
                       "Resize.IsInInches=0"}
        << QSize(39, 29);
    // The 200-pixel width exceeds the 80-pixel picture and NoEnlarge is on, so the output keeps
    // 80x60.
    QTest::newRow("pixels larger than the picture, not enlarged")
        << "chk_Pixels" << QStringList{"txt_Width=200"} << 0 << 7 << true
        << QStringList{"Resize.ResizeType=2", "Resize.WidthPixels=200", "Resize.NoEnlarge=1"}
        << QSize(80, 60);
  }

  void batchAfterEditingMatchesTheCommandLine() {
    QFETCH(QString, mode);
    QFETCH(QStringList, typed);
    QFETCH(QStringList, sets);
    QTemporaryDir tmp;
    const QString in = tmp.filePath("in");
    QVERIFY(QDir().mkpath(in));
    QVERIFY(WritePicture(in + "/photo.png", 80, 60));

    TaskSettings s;
    TaskList tasks;
    Tfrm_Resize d(s, tasks);
    Find<QRadioButton>(d, mode.toLatin1().constData())->click();
    for (const QString& t : typed) {
      const QStringList kv = t.split('=');
      auto* f = Find<IntField>(d, kv[0].toLatin1().constData());
      Type(f, kv[1]);
      // Each field is left after typing, which commits the value as tabbing out would.
      Leave(f);
    }
    QFETCH(int, unit);
    Find<QComboBox>(d, "cb_Inches")->setCurrentIndex(unit);
    QFETCH(int, filter);
    Find<QComboBox>(d, "cb_Filter")->setCurrentIndex(filter);
    QFETCH(bool, noEnlarge);
    // Switches to the Settings tab before the NoEnlarge mouse click, as a user would have to.
    Find<QTabWidget>(d, "pgc_Main")->setCurrentIndex(1);
    if (noEnlarge) QTest::mouseClick(Find<QCheckBox>(d, "chk_NoEnlarge"), Qt::LeftButton);
    Ok(d);
    // The engine runs with the settings and task list the dialog stored; it must write exactly one
    // file, photo.png, whose size is then checked.
    const Files window = RunEngine(s, tasks, in, tmp.filePath("window"));
    QCOMPARE(int(window.size()), 1);
    const QImage out(tmp.filePath("window/photo.png"));
    QFETCH(QSize, size);
    QCOMPARE(out.size(), size);

    Files cli;
    // When the command-line program cannot be run, the test is skipped rather than failed;
    // otherwise its files must equal the engine's in names and bytes.
    if (!RunCli("resize", sets, in, tmp.filePath("cli"), cli)) QSKIP("pixmill-batch is not built");
    QVERIFY(window == cli);
  }
};

QTEST_MAIN(TestResizeEditor)
#include "test_resize_editor.moc"
