// The Rename editor driven by objectName, offscreen: opening with stored values (an unknown
// extension case leaves "No change"), what OK stores (the name exactly as typed, of any
// length) and the caption it adds, Cancel, and a copy run after editing compared with the
// command-line program given the same values.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTemporaryDir>

#include "editor_checks.h"
#include "tasks/TaskList.h"
#include "tasks/TaskSettings.h"
#include "ui/unit_Rename.h"

using namespace editortest;

namespace {

QString CheckedCase(QDialog& d) {
  for (const char* r : {"chk_NoChange", "chk_Lowercase", "chk_Uppercase"})
    if (Find<QRadioButton>(d, r)->isChecked()) return QLatin1String(r);
  return QStringLiteral("<none>");
}

}  // namespace

class TestRenameEditor : public QObject {
  Q_OBJECT

 private slots:
  // Checks the fixed texts: the title, the single Name tab and the label and radio texts;
  // lbl_Name's buddy must be txt_Name, which ties the label to the line edit it names.
  void captionPageAndTexts() {
    TaskSettings s;
    TaskList tasks;
    Tfrm_Rename d(s, tasks);
    QCOMPARE(d.windowTitle(), QStringLiteral("Rename"));
    auto* pages = Find<QTabWidget>(d, "pgc_Main");
    QCOMPARE(pages->count(), 1);
    QCOMPARE(pages->tabText(0), QStringLiteral("Name"));
    QCOMPARE(Find<QLabel>(d, "lbl_Name")->text(), QStringLiteral("File name:"));
    QCOMPARE(Find<QLabel>(d, "lbl_Name")->buddy(), Find<QLineEdit>(d, "txt_Name"));
    QCOMPARE(Find<QLabel>(d, "lbl_Extension")->text(), QStringLiteral("Extension case:"));
    QCOMPARE(Find<QCheckBox>(d, "chk_Prefix")->text(), QStringLiteral("Add folder name as prefix"));
    QCOMPARE(Find<QRadioButton>(d, "chk_NoChange")->text(), QStringLiteral("No change"));
    QCOMPARE(Find<QRadioButton>(d, "chk_Lowercase")->text(), QStringLiteral("Lowercase (.jpg)"));
    QCOMPARE(Find<QRadioButton>(d, "chk_Uppercase")->text(), QStringLiteral("Uppercase (.JPG)"));
  }

  // Stored Extension values map to the radio that opens checked: 0 is No change, 1 Lowercase, 2
  // Uppercase, and any other value, such as 3 or -1 here, opens with No change. An empty name and
  // one with a trailing blank ("Holiday ") must come back unchanged.
  void openingShowsTheStoredValues_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("prefix");
    QTest::addColumn<int>("extension");
    QTest::addColumn<QString>("checked");
    QTest::newRow("defaults") << "Image_" << false << 0 << "chk_NoChange";
    QTest::newRow("lower case, prefix") << "Holiday " << true << 1 << "chk_Lowercase";
    QTest::newRow("upper case, empty name") << "" << false << 2 << "chk_Uppercase";
    QTest::newRow("unknown case 3") << "x" << false << 3 << "chk_NoChange";
    QTest::newRow("unknown case -1") << "x" << true << -1 << "chk_NoChange";
  }

  void openingShowsTheStoredValues() {
    QFETCH(QString, name);
    TaskSettings s;
    s.RenameName = name;
    QFETCH(bool, prefix);
    s.Prefix = prefix;
    QFETCH(int, extension);
    s.Extension = extension;
    // The copy is taken before the dialog is built, so the final equality proves that opening
    // writes nothing back into the settings.
    const TaskSettings before = s;
    TaskList tasks;
    Tfrm_Rename d(s, tasks);
    QCOMPARE(Find<QLineEdit>(d, "txt_Name")->text(), name);
    QCOMPARE(Find<QCheckBox>(d, "chk_Prefix")->isChecked(), s.Prefix);
    QFETCH(QString, checked);
    QCOMPARE(CheckedCase(d), checked);
    QVERIFY(s == before);
  }

  // Each row gives the typed name, the prefix state and the radio clicked, and expects Extension
  // 0, 1 or 2 for No change, Lowercase or Uppercase. The caption is Rename ("name"), with prefix+
  // before the quotes when the box is on. The name goes in verbatim, so quotes and slashes inside
  // it are not escaped, as the fifth row shows.
  void okStoresTheNameAsTypedAndAddsTheEntry_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("prefix");
    QTest::addColumn<QString>("clicked");
    QTest::addColumn<int>("extension");
    QTest::addColumn<QString>("caption");
    QTest::newRow("default name") << "Image_" << false << "chk_NoChange" << 0 << "Rename (\"Image_\")";
    QTest::newRow("prefix") << "Image_" << true << "chk_NoChange" << 0 << "Rename (prefix+\"Image_\")";
    QTest::newRow("empty name") << "" << false << "chk_Lowercase" << 1 << "Rename (\"\")";
    QTest::newRow("blanks kept") << "   " << false << "chk_Uppercase" << 2 << "Rename (\"   \")";
    QTest::newRow("quotes and slashes are not checked")
        << "a\"b/c\\d" << true << "chk_Lowercase" << 1 << "Rename (prefix+\"a\"b/c\\d\")";
    QTest::newRow("non-Latin") << QString::fromUtf8("Фото_日本") << false << "chk_NoChange" << 0
                               << QString::fromUtf8("Rename (\"Фото_日本\")");
  }

  void okStoresTheNameAsTypedAndAddsTheEntry() {
    QFETCH(QString, typed);
    TaskSettings s;
    // Extension is stored as 2 beforehand, so the rows that click No change or Lowercase show that
    // OK saves the clicked radio, not the value the dialog opened with.
    s.Extension = 2;
    TaskList tasks;
    // The list starts with an unchecked rename entry and a resize entry. After OK it must still
    // hold two, with the rename entry carrying the new caption and checked. OK therefore replaces
    // the existing entry instead of adding a second one, and leaves the resize entry alone.
    tasks.AddTaskEntry("rename", "Rename (\"old\")");
    tasks.SetChecked(0, false);
    tasks.AddTaskEntry("resize", "Resize (50%)");
    Tfrm_Rename d(s, tasks);
    // Text beyond ASCII arrives as an input method commits it (key events cannot carry it).
    auto* name = Find<QLineEdit>(d, "txt_Name");
    name->selectAll();
    name->del();
    name->insert(typed);
    QFETCH(bool, prefix);
    Find<QCheckBox>(d, "chk_Prefix")->setChecked(prefix);
    QFETCH(QString, clicked);
    // The row keeps the radio's objectName as a QString; converting it to Latin-1 gives a char
    // name like the string literals passed to Find elsewhere.
    Find<QRadioButton>(d, clicked.toLatin1().constData())->click();
    Find<QPushButton>(d, "btn_OK")->click();
    QCOMPARE(d.result(), int(QDialog::Accepted));
    QCOMPARE(s.RenameName, typed);
    QCOMPARE(s.Prefix, prefix);
    QFETCH(int, extension);
    QCOMPARE(s.Extension, extension);
    QCOMPARE(tasks.Count(), 2);
    const int row = tasks.IndexOf("rename");
    QFETCH(QString, caption);
    QCOMPARE(tasks.At(row).caption, caption);
    QVERIFY(tasks.At(row).checked);
    QCOMPARE(tasks.At(tasks.IndexOf("resize")).caption, QStringLiteral("Resize (50%)"));
  }

  // A name longer than a line edit holds by default comes back whole.
  void veryLongNameIsStoredWhole() {
    TaskSettings s;
    s.RenameName = QString(100000, QLatin1Char('n'));
    TaskList tasks;
    Tfrm_Rename d(s, tasks);
    // All 100000 stored characters reach the line edit on opening.
    QCOMPARE(Find<QLineEdit>(d, "txt_Name")->text().size(), 100000);
    // End moves the cursor past the last character, so the typed x is appended rather than
    // inserted at the start.
    QTest::keyClick(Find<QLineEdit>(d, "txt_Name"), Qt::Key_End);
    QTest::keyClicks(Find<QLineEdit>(d, "txt_Name"), "x");
    Find<QPushButton>(d, "btn_OK")->click();
    QCOMPARE(s.RenameName, QString(100000, QLatin1Char('n')) + "x");
    // The list started empty, so At(0) is the only entry. Its caption is the name plus the fixed
    // text: 100001 + strlen of Rename ("") = 100001 + 11 = 100012 characters.
    QCOMPARE(tasks.At(0).caption.size(), 100001 + int(strlen("Rename (\"\")")));
  }

  void cancelStoresNothing_data() {
    QTest::addColumn<bool>("byEscape");
    QTest::newRow("Cancel button") << false;
    QTest::newRow("Esc") << true;
  }

  // The name, prefix and case are all changed first. Leaving by either route must give Rejected,
  // keep the settings equal to the snapshot and add no entry.
  void cancelStoresNothing() {
    QFETCH(bool, byEscape);
    TaskSettings s;
    const TaskSettings before = s;
    TaskList tasks;
    Tfrm_Rename d(s, tasks);
    Type(Find<QLineEdit>(d, "txt_Name"), "changed");
    Find<QCheckBox>(d, "chk_Prefix")->setChecked(true);
    Find<QRadioButton>(d, "chk_Uppercase")->click();
    if (byEscape) {
      // For the Escape row the dialog is shown and waited on until it is exposed, so the key press
      // reaches a visible dialog as a user's would.
      d.show();
      QVERIFY(QTest::qWaitForWindowExposed(&d));
      QTest::keyClick(&d, Qt::Key_Escape);
    } else {
      Find<QPushButton>(d, "btn_Cancel")->click();
    }
    QCOMPARE(d.result(), int(QDialog::Rejected));
    QVERIFY(s == before);
    QVERIFY(tasks.IsEmpty());
  }

  // Edit the name, prefix and case, OK, copy run (rename alone): the same file names and
  // bytes as the command-line program given the same values.
  void copyRunAfterEditingMatchesTheCommandLine() {
    // The input folder is named Holiday so the prefix option has a folder name to add; the two
    // PNGs have different shapes.
    QTemporaryDir tmp;
    const QString in = tmp.filePath("Holiday");
    QVERIFY(QDir().mkpath(in));
    QVERIFY(WritePicture(in + "/beach.png", 24, 16));
    QVERIFY(WritePicture(in + "/dunes.png", 16, 24));

    TaskSettings s;
    TaskList tasks;
    Tfrm_Rename d(s, tasks);
    Type(Find<QLineEdit>(d, "txt_Name"), "Trip ");
    // A click toggles the prefix box from its default off state, which the defaults row of the
    // opening check shows, to on.
    Find<QCheckBox>(d, "chk_Prefix")->click();
    Find<QRadioButton>(d, "chk_Uppercase")->click();
    Find<QPushButton>(d, "btn_OK")->click();
    const Files window = RunEngine(s, tasks, in, tmp.filePath("window"));
    QCOMPARE(int(window.size()), 2);
    for (const auto& [name, bytes] : window) {
      // With the prefix on and Uppercase chosen, every output name must start with the folder name
      // Holiday and end in .PNG; the name is printed on failure.
      QVERIFY2(name.startsWith("Holiday") && name.endsWith(".PNG"), qPrintable(name));
      // Renaming leaves content as it is: each output's bytes equal those of one of the two
      // inputs.
      QVERIFY(bytes == ReadBytes(in + "/beach.png") || bytes == ReadBytes(in + "/dunes.png"));
    }

    Files cli;
    // The same values go to the command-line program as key=value settings: Prefix=1 for the
    // checked box and Extension=2 for Uppercase. When that program cannot be run, the test is
    // skipped rather than failed.
    if (!RunCli("rename", {"Rename.Name=Trip ", "Rename.Prefix=1", "Rename.Extension=2"}, in, tmp.filePath("cli"), cli))
      QSKIP("pixmill-batch is not built");
    // Both runs must produce the same file names with the same bytes.
    QVERIFY(window == cli);
  }
};

QTEST_MAIN(TestRenameEditor)
#include "test_rename_editor.moc"
