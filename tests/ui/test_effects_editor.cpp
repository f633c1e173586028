// The Effects editor: opened for one kind with that tab alone visible, stored values shown
// (clamped when outside a field's range), OK storing only the visible tab's fields and
// adding its one entry, the two saturations kept apart, Cancel storing nothing, and the
// values of every tab reaching the engine exactly as the command line's --set values do.
#include <QAccessible>
#include <QComboBox>
#include <QLabel>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QtTest>

#include "editor_checks.h"
#include "tasks/TaskKind.h"
#include "tasks/TaskList.h"
#include "tasks/TaskSettings.h"
#include "ui/unit_Effects.h"

using namespace editortest;

namespace {

// Tests the Effects dialog Tfrm_Effects, which edits a TaskSettings and a TaskList that the caller
// holds and later reads. Built for one TaskKind, the dialog shows only that kind's tab among six.
// btn_OKClick writes only that tab's fields into the settings, clamped to their ranges, and adds
// or replaces the kind's single list entry; btn_CancelClick writes nothing. Stored gives every
// effect field its own non-initial value, so any stray write shows up; With states expectations as
// Stored plus --set strings, and Edit drives controls by object name. The last test runs the
// engine on the dialog's result and compares the output with runs from the same --set values.
TaskKind Kind(const QString& keyword) { return *TaskKindFromKeyword(keyword); }

// Every effect field away from its initial value, each with its own number.
TaskSettings Stored() {
  TaskSettings s;
  // Rotate 1 is the middle choice: the unchanged-rotate row's caption reads 180 degrees, while
  // chk_90 stores 0 and chk_270 stores 2.
  s.Rotate = 1;
  s.Hue = 10;
  s.ColorizeSaturation = 50;
  s.Luminosity = 3;
  s.Brightness = -5;
  s.Contrast = 6;
  s.AdjustSaturation = 200;
  s.CropX1 = 1;
  s.CropY1 = 2;
  s.CropX2 = 3;
  s.CropY2 = 4;
  s.EffectFilter = 2;
  s.RoundWidth = 7;
  s.RoundHeight = 8;
  return s;
}

// Each "Effects.Field=value" string is applied over the copy s. A test can then list only the
// fields a tab should change and expect everything else to equal Stored.
TaskSettings With(TaskSettings s, const QStringList& sets) {
  return editortest::SettingsFromSets(sets, std::move(s));
}

// Edits written as "control" (a radio button to click) or "control=value" (text typed into
// a numeric field, or the item index of a list).
void Edit(Tfrm_Effects& dlg, const QStringList& edits) {
  // For "txt_Hue=400", the name is "txt_Hue" and the text is "400". A bare "chk_270" has no '=',
  // so the whole string is the name.
  for (const QString& edit : edits) {
    const QString name = edit.section('=', 0, 0);
    QWidget* w = dlg.findChild<QWidget*>(name);
    QVERIFY2(w, qPrintable(name));
    // Any control that is neither a radio button nor a combo box is treated as a line edit and
    // typed into key by key, so the field's filter applies.
    if (auto* radio = qobject_cast<QRadioButton*>(w))
      radio->click();
    else if (auto* list = qobject_cast<QComboBox*>(w))
      list->setCurrentIndex(edit.section('=', 1).toInt());
    else
      Type(static_cast<QLineEdit*>(w), edit.section('=', 1));
  }
}

// The object names of pgc_Main's pages, in the order the dialog must create them.
const char* const kTabs[] = {"tab_Rotate", "tab_Colorize", "tab_Adjustment", "tab_Crop", "tab_Filter", "tab_Round"};

// isTabVisible reports the tab's own hidden flag, so this works before the dialog is shown.
QStringList VisibleTabs(Tfrm_Effects& dlg) {
  QStringList shown;
  QTabWidget* pages = Find<QTabWidget>(dlg, "pgc_Main");
  for (int i = 0; i < pages->count(); ++i)
    if (pages->isTabVisible(i)) shown << pages->widget(i)->objectName();
  return shown;
}

}  // namespace

class TestEffectsEditor : public QObject {
  Q_OBJECT
 private slots:
  void opensWithTheTabOfItsKindAlone_data() {
    QTest::addColumn<QString>("keyword");
    QTest::addColumn<QString>("tab");
    QTest::addColumn<QString>("title");
    QTest::newRow("rotate") << "rotate" << "tab_Rotate" << "Rotate";
    QTest::newRow("colorize") << "colorize" << "tab_Colorize" << "Colorize";
    QTest::newRow("adjustment") << "adjustment" << "tab_Adjustment" << "Adjustment";
    QTest::newRow("crop") << "crop" << "tab_Crop" << "Crop";
    QTest::newRow("filter") << "filter" << "tab_Filter" << "Filter";
    QTest::newRow("round") << "round" << "tab_Round" << "Round";
  }
  // All six pages exist whatever the kind, in kTabs order. Only the kind's tab is visible, and it
  // is also the current tab.
  void opensWithTheTabOfItsKindAlone() {
    QFETCH(QString, keyword);
    QFETCH(QString, tab);
    QFETCH(QString, title);
    TaskSettings s;
    TaskList tasks;
    Tfrm_Effects dlg(s, tasks, Kind(keyword));
    QCOMPARE(dlg.windowTitle(), QStringLiteral("Effects"));
    QTabWidget* pages = Find<QTabWidget>(dlg, "pgc_Main");
    QCOMPARE(pages->count(), 6);
    for (int i = 0; i < 6; ++i) QCOMPARE(pages->widget(i)->objectName(), QString::fromLatin1(kTabs[i]));
    QCOMPARE(VisibleTabs(dlg), QStringList{tab});
    QCOMPARE(pages->currentWidget()->objectName(), tab);
    QCOMPARE(pages->tabText(pages->currentIndex()), title);
    QVERIFY(dlg.IsTabVisible(Kind(keyword)));
    dlg.show();
    // The current page becomes visible once the dialog is shown, not just marked visible in the
    // tab bar.
    QVERIFY(pages->currentWidget()->isVisible());
  }

  // A kind without a tab opens with none, and OK adds and stores nothing.
  void kindWithoutTabAddsNothing() {
    // Shadow has no tab, so OK is still accepted but changes neither the settings nor the task
    // list.
    QVERIFY(!Tfrm_Effects::HasTab(TaskKind::Shadow));
    TaskSettings s = Stored();
    TaskList tasks;
    Tfrm_Effects dlg(s, tasks, TaskKind::Shadow);
    QVERIFY(VisibleTabs(dlg).isEmpty());
    dlg.btn_OKClick();
    QCOMPARE(dlg.result(), int(QDialog::Accepted));
    QCOMPARE(s, Stored());
    QVERIFY(tasks.IsEmpty());
  }

  // The tab's fields are stored (typed values clamped to their ranges), every other field
  // keeps its value, and the one entry of the kind is added or replaced.
  void okStoresTheTabAndAddsItsEntry_data() {
    QTest::addColumn<QString>("keyword");
    QTest::addColumn<QStringList>("edits");
    QTest::addColumn<QStringList>("stored");
    QTest::addColumn<QString>("caption");
    // With no edits, the caption is built from the stored Rotate of 1.
    QTest::newRow("rotate unchanged") << "rotate" << QStringList{} << QStringList{}
                                      << "Effects: Rotate (180 degrees)";
    QTest::newRow("rotate 270") << "rotate" << QStringList{"chk_270"} << QStringList{"Effects.Rotate=2"}
                                << "Effects: Rotate (270 degrees)";
    QTest::newRow("rotate 90") << "rotate" << QStringList{"chk_90"} << QStringList{"Effects.Rotate=0"}
                               << "Effects: Rotate (90 degrees)";
    // Typed values clamp when OK is pressed: a hue of 400 becomes 359, saturation 120 becomes 99
    // and luminosity 0 becomes 1. The caption shows the clamped values.
    QTest::newRow("colorize clamped")
        << "colorize" << QStringList{"txt_Hue=400", "txt_Saturation=120", "txt_Luminosity=0"}
        << QStringList{"Effects.Hue=359", "Effects.ColorizeSaturation=99", "Effects.Luminosity=1"}
        << "Effects: Colorize (H:359, S:99, L:1)";
    // Only saturation is typed, so the caption takes H:10 and L:3 from Stored.
    QTest::newRow("colorize saturation only")
        << "colorize" << QStringList{"txt_Saturation=75"} << QStringList{"Effects.ColorizeSaturation=75"}
        << "Effects: Colorize (H:10, S:75, L:3)";
    // Contrast -150 is clamped to -100, but saturation 300 stays within this tab's own saturation
    // range.
    QTest::newRow("adjustment lowest")
        << "adjustment" << QStringList{"txt_Brightness=-100", "txt_Contrast=-150", "txt_Saturation2=300"}
        << QStringList{"Effects.Brightness=-100", "Effects.Contrast=-100", "Effects.Saturation=300"}
        << "Effects: Adjustment (B:-100, C:-100, S:300)";
    QTest::newRow("adjustment highest")
        << "adjustment" << QStringList{"txt_Brightness=600", "txt_Contrast=101", "txt_Saturation2=513"}
        << QStringList{"Effects.Brightness=512", "Effects.Contrast=100", "Effects.Saturation=512"}
        << "Effects: Adjustment (B:512, C:100, S:512)";
    QTest::newRow("crop") << "crop" << QStringList{"txt_X1=10", "txt_Y1=20", "txt_X2=300", "txt_Y2=10000"}
                          << QStringList{"Effects.CropX1=10", "Effects.CropY1=20", "Effects.CropX2=300",
                                         "Effects.CropY2=9999"}
                          << "Effects: Crop (10, 20, 300, 9999)";
    // The filter caption names the chosen list item: index 0 is None, 3 is Emboss and 8 is
    // LowPass2.
    QTest::newRow("filter emboss") << "filter" << QStringList{"cb_Filter=3"} << QStringList{"Effects.Filter=3"}
                                   << "Effects: Filter (Emboss)";
    QTest::newRow("filter none") << "filter" << QStringList{"cb_Filter=0"} << QStringList{"Effects.Filter=0"}
                                 << "Effects: Filter (None)";
    QTest::newRow("filter last") << "filter" << QStringList{"cb_Filter=8"} << QStringList{"Effects.Filter=8"}
                                 << "Effects: Filter (LowPass2)";
    QTest::newRow("round") << "round" << QStringList{"txt_RoundWidth=0", "txt_RoundHeight=12000"}
                           << QStringList{"Effects.RoundWidth=0", "Effects.RoundHeight=9999"}
                           << "Effects: Round (0, 9999)";
  }
  // The list starts with an unchecked entry of the same keyword and a shadow entry. OK must
  // replace the first entry in place, with the new caption and checked, so the count stays 2.
  void okStoresTheTabAndAddsItsEntry() {
    QFETCH(QString, keyword);
    QFETCH(QStringList, edits);
    QFETCH(QStringList, stored);
    QFETCH(QString, caption);
    TaskSettings s = Stored();
    TaskList tasks;
    tasks.AddTaskEntry(keyword, QStringLiteral("Effects: old entry"));
    tasks.SetChecked(0, false);
    tasks.AddTaskEntry(QStringLiteral("shadow"), QStringLiteral("Effects: Shadow"));
    Tfrm_Effects dlg(s, tasks, Kind(keyword));
    Edit(dlg, edits);
    dlg.btn_OKClick();
    QCOMPARE(dlg.result(), int(QDialog::Accepted));
    QCOMPARE(s, With(Stored(), stored));
    QCOMPARE(tasks.Count(), 2);
    const int row = tasks.IndexOf(keyword);
    QVERIFY(row >= 0);
    QCOMPARE(tasks.At(row), (TaskEntry{caption, keyword, true}));
  }

  // Fields edited on a hidden tab are not stored.
  void hiddenTabsAreNotStored() {
    // The other tabs' controls exist and take edits even though they are hidden. Only the crop
    // field, which is on the visible tab, is stored, and only a crop entry is added.
    TaskSettings s = Stored();
    TaskList tasks;
    Tfrm_Effects dlg(s, tasks, TaskKind::Crop);
    Edit(dlg, {"txt_Hue=100", "txt_Saturation2=10", "chk_270", "cb_Filter=5", "txt_RoundWidth=1", "txt_X1=9"});
    dlg.btn_OKClick();
    QCOMPARE(s, With(Stored(), {"Effects.CropX1=9"}));
    QCOMPARE(tasks.Count(), 1);
    QCOMPARE(tasks.At(0).keyword, QStringLiteral("crop"));
  }

  // Each saturation field shows and sets its own value.
  void saturationsStayApart() {
    // txt_Saturation is tied to ColorizeSaturation and txt_Saturation2 to AdjustSaturation. Each
    // block destroys its dialog before the next one reads s, and the two OKs leave two entries.
    TaskSettings s;
    s.ColorizeSaturation = 50;
    s.AdjustSaturation = 200;
    TaskList tasks;
    {
      Tfrm_Effects dlg(s, tasks, TaskKind::Colorize);
      QCOMPARE(Find<QLineEdit>(dlg, "txt_Saturation")->text(), QStringLiteral("50"));
    }
    {
      Tfrm_Effects dlg(s, tasks, TaskKind::Adjustment);
      QCOMPARE(Find<QLineEdit>(dlg, "txt_Saturation2")->text(), QStringLiteral("200"));
      Type(Find<QLineEdit>(dlg, "txt_Saturation2"), QStringLiteral("300"));
      dlg.btn_OKClick();
    }
    QCOMPARE(s.AdjustSaturation, 300);
    QCOMPARE(s.ColorizeSaturation, 50);
    {
      Tfrm_Effects dlg(s, tasks, TaskKind::Colorize);
      Type(Find<QLineEdit>(dlg, "txt_Saturation"), QStringLiteral("7"));
      dlg.btn_OKClick();
    }
    QCOMPARE(s.AdjustSaturation, 300);
    QCOMPARE(s.ColorizeSaturation, 7);
    QCOMPARE(tasks.Count(), 2);
  }

  // Values from a settings file are taken as they stand: the tabs show them in range, and
  // OK on each tab stores what it shows.
  void storedValuesOutsideTheirRangesAreShownClamped() {
    // Unset fields keep their defaults. Rotate 7 and filter 9 match no choice, so the dialogs show
    // chk_90 and None, and OK stores 0 for both. RoundHeight at the int maximum is shown as 9999.
    TaskSettings s;
    s.Rotate = 7;
    s.Hue = 1000;
    s.ColorizeSaturation = -4;
    s.Luminosity = 0;
    s.Brightness = -500;
    s.Contrast = 101;
    s.AdjustSaturation = 513;
    s.CropX1 = -1;
    s.CropY2 = 10000;
    s.EffectFilter = 9;
    s.RoundWidth = -16;
    s.RoundHeight = 2147483647;
    const struct {
      const char* field;
      const char* shown;
    } expected[] = {{"txt_Hue", "359"},          {"txt_Saturation", "0"},   {"txt_Luminosity", "1"},
                    {"txt_Brightness", "-100"},  {"txt_Contrast", "100"},   {"txt_Saturation2", "512"},
                    {"txt_X1", "0"},             {"txt_Y2", "9999"},        {"txt_RoundWidth", "0"},
                    {"txt_RoundHeight", "9999"}};
    TaskList tasks;
    for (TaskKind kind : {TaskKind::Rotate, TaskKind::Colorize, TaskKind::Adjustment, TaskKind::Crop,
                          TaskKind::Filter, TaskKind::Round}) {
      Tfrm_Effects dlg(s, tasks, kind);
      // All tabs are built whatever the kind, so the first dialog can check every field's shown
      // text.
      if (kind == TaskKind::Rotate) {
        QVERIFY(Find<QRadioButton>(dlg, "chk_90")->isChecked());
        QCOMPARE(dlg.findChildren<QRadioButton*>().size(), 3);
        for (QRadioButton* b : dlg.findChildren<QRadioButton*>()) QCOMPARE(b->isChecked(), b->objectName() == "chk_90");
        QCOMPARE(Find<QComboBox>(dlg, "cb_Filter")->currentText(), QStringLiteral("None"));
        for (const auto& e : expected) QCOMPARE(Find<QLineEdit>(dlg, e.field)->text(), QString::fromLatin1(e.shown));
      }
      // Each dialog's OK stores only its own tab. After all six kinds, every effect field holds
      // its clamped value, and the list holds six entries.
      dlg.btn_OKClick();
    }
    TaskSettings clamped;
    clamped.Rotate = 0;
    clamped.Hue = 359;
    clamped.ColorizeSaturation = 0;
    clamped.Luminosity = 1;
    clamped.Brightness = -100;
    clamped.Contrast = 100;
    clamped.AdjustSaturation = 512;
    clamped.CropX1 = 0;
    clamped.CropY2 = 9999;
    clamped.EffectFilter = 0;
    clamped.RoundWidth = 0;
    clamped.RoundHeight = 9999;
    QCOMPARE(s, clamped);
    QCOMPARE(tasks.Count(), 6);
  }

  // A minus sign can be typed only where the range reaches below zero; text that is not a
  // number shows the conversion error when the field is left and keeps the value.
  void typedText_data() {
    QTest::addColumn<QString>("keyword");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QStringList>("errors");
    QTest::newRow("brightness minus") << "adjustment" << "txt_Brightness" << "-45" << "-45" << QStringList{};
    QTest::newRow("contrast minus") << "adjustment" << "txt_Contrast" << "-7" << "-7" << QStringList{};
    QTest::newRow("brightness lone minus")
        << "adjustment" << "txt_Brightness" << "-" << "-" << QStringList{"''-'' is not a valid integer value"};
    QTest::newRow("saturation refuses minus") << "adjustment" << "txt_Saturation2" << "-45" << "45" << QStringList{};
    QTest::newRow("hue refuses minus") << "colorize" << "txt_Hue" << "-3" << "3" << QStringList{};
    QTest::newRow("crop refuses minus") << "crop" << "txt_X1" << "-1" << "1" << QStringList{};
    QTest::newRow("round empty") << "round" << "txt_RoundWidth" << "" << ""
                                 << QStringList{"'''' is not a valid integer value"};
    QTest::newRow("hue letters refused") << "colorize" << "txt_Hue" << "1x2" << "12" << QStringList{};
  }
  // The error rows show that a failed leave keeps the pre-edit value. For example, an empty
  // RoundWidth keeps 7, so OK leaves s equal to Stored.
  void typedText() {
    QFETCH(QString, keyword);
    QFETCH(QString, field);
    QFETCH(QString, typed);
    QFETCH(QString, shown);
    QFETCH(QStringList, errors);
    TaskSettings s = Stored();
    TaskList tasks;
    Tfrm_Effects dlg(s, tasks, Kind(keyword));
    auto* edit = Find<QLineEdit>(dlg, qPrintable(field));
    Type(edit, typed);
    QCOMPARE(edit->text(), shown);
    const Boxes boxes = AnswerBoxes([&] { Leave(edit); });
    QCOMPARE(boxes.texts, errors);
    if (!errors.isEmpty()) {
      // The value before the edit stays and is what OK stores.
      dlg.btn_OKClick();
      QCOMPARE(s, Stored());
    }
  }

  // Edits followed by Cancel must leave both the settings and the list entries exactly as they
  // were before the dialog opened.
  void cancelStoresNothing() {
    TaskSettings s = Stored();
    TaskList tasks;
    tasks.AddTaskEntry(QStringLiteral("crop"), QStringLiteral("Effects: Crop (1, 2, 3, 4)"));
    const std::vector<TaskEntry> before = tasks.Entries();
    Tfrm_Effects dlg(s, tasks, TaskKind::Crop);
    Edit(dlg, {"txt_X1=50", "txt_Y2=60"});
    dlg.btn_CancelClick();
    QCOMPARE(dlg.result(), int(QDialog::Rejected));
    QCOMPARE(s, Stored());
    QCOMPARE(tasks.Entries(), before);
  }

  // Tab walks the page control, the visible tab from the top, then the buttons.
  void tabOrderFollowsTheTab_data() {
    QTest::addColumn<QString>("keyword");
    QTest::addColumn<QStringList>("fields");
    QTest::newRow("rotate") << "rotate" << QStringList{"chk_90", "chk_180", "chk_270"};
    QTest::newRow("colorize") << "colorize" << QStringList{"txt_Hue", "txt_Saturation", "txt_Luminosity"};
    QTest::newRow("adjustment") << "adjustment" << QStringList{"txt_Brightness", "txt_Contrast", "txt_Saturation2"};
    QTest::newRow("crop") << "crop" << QStringList{"txt_X1", "txt_Y1", "txt_X2", "txt_Y2"};
    QTest::newRow("filter") << "filter" << QStringList{"cb_Filter"};
    QTest::newRow("round") << "round" << QStringList{"txt_RoundWidth", "txt_RoundHeight"};
  }
  // The expected order is pgc_Main, then only the visible tab's fields from top to bottom, then
  // the three buttons.
  void tabOrderFollowsTheTab() {
    QFETCH(QString, keyword);
    QFETCH(QStringList, fields);
    TaskSettings s;
    TaskList tasks;
    Tfrm_Effects dlg(s, tasks, Kind(keyword));
    QCOMPARE(TabStops(dlg).join(" "), ("pgc_Main " + fields.join(" ") + " btn_OK btn_Cancel btn_Help"));
  }

  // Every numeric field and the list have a label naming them.
  void everyFieldHasItsLabel() {
    // The dialog is opened on Rotate, but fields on hidden tabs are children too and are counted.
    // The total is 13: three colorize, three adjustment, four crop, the filter list and two round
    // fields. Radio buttons are not counted.
    TaskSettings s;
    TaskList tasks;
    Tfrm_Effects dlg(s, tasks, TaskKind::Rotate);
    QSet<QWidget*> labelled;
    for (QLabel* label : dlg.findChildren<QLabel*>())
      if (label->buddy()) labelled.insert(label->buddy());
    int fields = 0;
    for (QWidget* w : dlg.findChildren<QWidget*>()) {
      if (!qobject_cast<QComboBox*>(w) && !qobject_cast<IntField*>(w)) continue;
      ++fields;
      QVERIFY2(labelled.contains(w), qPrintable(w->objectName()));
      QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
      // A field must have both a label whose buddy it is and a non-empty accessible name.
      QVERIFY2(a && !a->text(QAccessible::Name).isEmpty(), qPrintable(w->objectName()));
    }
    QCOMPARE(fields, 13);
  }

  // The values set on each tab reach the engine: a run with the dialog's TaskSettings and
  // entry writes the same files as one with settings built from the same --set values, and
  // as the command-line program given them.
  void editedValuesReachTheEngine_data() {
    QTest::addColumn<QString>("keyword");
    QTest::addColumn<QStringList>("edits");
    QTest::addColumn<QStringList>("sets");
    QTest::newRow("rotate") << "rotate" << QStringList{"chk_270"} << QStringList{"Effects.Rotate=2"};
    QTest::newRow("colorize") << "colorize" << QStringList{"txt_Hue=200", "txt_Saturation=60", "txt_Luminosity=2"}
                              << QStringList{"Effects.Hue=200", "Effects.ColorizeSaturation=60",
                                             "Effects.Luminosity=2"};
    QTest::newRow("adjustment") << "adjustment"
                                << QStringList{"txt_Brightness=-30", "txt_Contrast=-40", "txt_Saturation2=150"}
                                << QStringList{"Effects.Brightness=-30", "Effects.Contrast=-40",
                                               "Effects.Saturation=150"};
    QTest::newRow("crop") << "crop" << QStringList{"txt_X1=4", "txt_Y1=3", "txt_X2=40", "txt_Y2=28"}
                          << QStringList{"Effects.CropX1=4", "Effects.CropY1=3", "Effects.CropX2=40",
                                         "Effects.CropY2=28"};
    QTest::newRow("filter") << "filter" << QStringList{"cb_Filter=3"} << QStringList{"Effects.Filter=3"};
    QTest::newRow("round") << "round" << QStringList{"txt_RoundWidth=12", "txt_RoundHeight=9"}
                           << QStringList{"Effects.RoundWidth=12", "Effects.RoundHeight=9"};
  }
  void editedValuesReachTheEngine() {
    QFETCH(QString, keyword);
    QFETCH(QStringList, edits);
    QFETCH(QStringList, sets);
    QTemporaryDir tmp;
    const QString in = tmp.filePath(QStringLiteral("in"));
    QVERIFY(QDir().mkpath(in));
    // A 48 by 32 picture is the single input for every run.
    QVERIFY(WritePicture(in + QStringLiteral("/photo.png"), 48, 32));

    TaskSettings s;
    TaskList tasks;
    Tfrm_Effects dlg(s, tasks, Kind(keyword));
    Edit(dlg, edits);
    dlg.btn_OKClick();
    // SettingsFromSets starts from default TaskSettings, just like s here, so every field the tab
    // does not set must also match.
    const TaskSettings fromSets = SettingsFromSets(sets);
    QCOMPARE(s, fromSets);
    TaskList cliTasks;
    // AddTask builds the entry the way the command line does. Its caption must equal the one the
    // dialog wrote.
    QVERIFY(cliTasks.AddTask(keyword, fromSets));
    QCOMPARE(tasks.Entries(), cliTasks.Entries());

    const Files window = RunEngine(s, tasks, in, tmp.filePath(QStringLiteral("window")));
    QCOMPARE(window.size(), size_t(1));
    // The output must differ from the input bytes, which shows the effect changed the picture.
    QVERIFY(window.begin()->second != ReadBytes(in + QStringLiteral("/photo.png")));
    QCOMPARE(window, RunEngine(fromSets, cliTasks, in, tmp.filePath(QStringLiteral("engine"))));

    Files cli;
    // If RunCli returns false, only the final comparison is skipped; the engine comparisons above
    // have already run.
    if (!RunCli(keyword, sets, in, tmp.filePath(QStringLiteral("cli")), cli)) QSKIP("pixmill-batch is not built");
    QCOMPARE(window, cli);
  }
};

QTEST_MAIN(TestEffectsEditor)
#include "test_effects_editor.moc"
