// The Tasks dialog driven by objectName, offscreen: its catalogue, the Add enabling, the
// choice by Add, Enter and double click with and without "Multiple Task Selection", the
// editors it opens, and Help.
#include <QApplication>
#include <QFile>
#include <QListView>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <functional>

#include "tasks/TaskKind.h"
#include "tasks/TaskSettings.h"
#include "ui/EditorFrame.h"
#include "ui/HelpLauncher.h"
#include "ui/TaskListModel.h"
#include "ui/unit_Task.h"
#include "modal_answer.h"

namespace {

// Looks up a descendant widget of type T by objectName. A missing control stops the whole run with
// qFatal instead of returning null, so callers can use the result directly.
template <typename T>
T* Find(QWidget& parent, const char* name) {
  T* w = parent.findChild<T*>(QString::fromLatin1(name));
  if (!w) qFatal("no control %s", name);
  return w;
}

using modaltest::Seen;

// Runs the action through modaltest::AnswerEditors and passes ok along. These tests treat false as
// cancelling the editor (see the "cancelled" check below). The returned Seen lists what appeared:
// its dialogs and tabsVisible are read later.
Seen Answer(const std::function<void()>& action, bool ok = true) { return modaltest::AnswerEditors(action, ok); }

// Gathers the caption of each entry in list order, so a whole task list can be checked with one
// QCOMPARE.
QStringList Captions(const TaskListModel& m) {
  QStringList out;
  for (const TaskEntry& e : m.List().Entries()) out << e.caption;
  return out;
}

// Each test builds its own Fixture, so settings, task list and dialog start fresh. Members are
// built in declaration order, so settings and tasks exist before dialog takes them.
struct Fixture {
  TaskSettings settings;
  TaskListModel tasks;
  bool multiple = true;
  // The dialog reads the multiple rule through this lambda rather than a copied value. A test can
  // therefore change multiple after construction, as the table-driven test does, and the dialog
  // sees the new value.
  Tfrm_Task dialog{settings, tasks, [this] { return multiple; }};
  // The dialog is shown so that isVisible() can later tell whether choosing closed it, and so item
  // rectangles are laid out.
  Fixture() { dialog.show(); }
};

}  // namespace

class TestTaskDialog : public QObject {
  Q_OBJECT
 private slots:
  void catalogueInGroupsWithIcons() {
    Fixture f;
    QCOMPARE(f.dialog.windowTitle(), QStringLiteral("Tasks"));
    auto* list = Find<QListView>(f.dialog, "lw_Tasks");
    QStringList rows;
    for (int r = 0; r < list->model()->rowCount(); ++r) {
      const QModelIndex i = list->model()->index(r, 0);
      rows << i.data().toString();
      // Group headings are the rows that cannot be selected. A heading must have no icon and every
      // task row must have one.
      const bool heading = !(i.flags() & Qt::ItemIsSelectable);
      QCOMPARE(i.data(Qt::DecorationRole).value<QIcon>().isNull(), heading);
    }
    QCOMPARE(rows, QStringList({"General", "Resize", "Watermark", "Convert", "Rename", "Remove Info",
                                "Remove EXIF", "Effects", "Flip Vertical", "Flip Horizontal", "Rotate",
                                "Colorize", "Adjustment", "Crop", "Filter", "Round", "Shadow"}));
    // Every item is in view without scrolling, the General items ahead of the Effects ones.
    for (const TaskKindInfo& k : AllTaskKinds()) {
      // ItemRect gives the item's rectangle in viewport coordinates, which is why it is compared
      // with the viewport's own rect.
      const QRect r = f.dialog.ItemRect(k.kind);
      QVERIFY2(list->viewport()->rect().contains(r), k.displayName);
      // Each Effects item must start below the bottom of RemoveExif, the last General item.
      if (k.group == TaskGroup::Effects) QVERIFY(r.top() > f.dialog.ItemRect(TaskKind::RemoveExif).bottom());
    }
    // The dialog's OK and Cancel buttons carry the labels Add and Done.
    QCOMPARE(Find<QPushButton>(f.dialog, "btn_OK")->text(), QStringLiteral("Add"));
    QCOMPARE(Find<QPushButton>(f.dialog, "btn_Cancel")->text(), QStringLiteral("Done"));
  }

  void addIsEnabledExactlyWithASelection() {
    Fixture f;
    auto* add = Find<QPushButton>(f.dialog, "btn_OK");
    QVERIFY(!add->isEnabled());
    f.dialog.SelectKind(TaskKind::Crop);
    QVERIFY(add->isEnabled());
    QCOMPARE(f.dialog.SelectedKind(), std::optional<TaskKind>(TaskKind::Crop));
    // Passing nullopt clears the selection, which must disable Add again.
    f.dialog.SelectKind(std::nullopt);
    QVERIFY(!add->isEnabled());
    // A click selects; the keyboard steps over the group headings.
    auto* list = Find<QListView>(f.dialog, "lw_Tasks");
    // The click goes to the viewport, where items are painted, at the centre of the RemoveExif
    // item.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, f.dialog.ItemRect(TaskKind::RemoveExif).center());
    QCOMPARE(f.dialog.SelectedKind(), std::optional<TaskKind>(TaskKind::RemoveExif));
    // From RemoveExif, Right skips the unselectable "Effects" heading and lands on FlipVertical.
    // Left steps back over it the same way.
    QTest::keyClick(list, Qt::Key_Right);
    QCOMPARE(f.dialog.SelectedKind(), std::optional<TaskKind>(TaskKind::FlipVertical));
    QTest::keyClick(list, Qt::Key_Left);
    QCOMPARE(f.dialog.SelectedKind(), std::optional<TaskKind>(TaskKind::RemoveExif));
    QVERIFY(add->isEnabled());
  }

  void choosingAddsOrOpensAndClosesByTheMultipleRule() {
    enum class How { Add, Enter, DoubleClick };
    // One case gives the selection, the way of choosing, the "Multiple Task Selection" value, and
    // whether the editor is accepted. It also lists the editors and boxes expected to appear
    // (message boxes prefixed "box: ") and the resulting captions. For example, an accepted
    // Watermark editor with empty settings still raises the warning box and adds nothing.
    struct Case {
      std::optional<TaskKind> kind;
      How how;
      bool multiple;
      bool editorOk;
      QStringList dialogs;
      QStringList captions;
    } cases[] = {
        {TaskKind::Shadow, How::Add, true, true, {}, {"Effects: Shadow"}},
        {TaskKind::FlipVertical, How::Add, false, true, {}, {"Effects: Flip Vertical"}},
        {TaskKind::RemoveInfo, How::Enter, true, true, {}, {"Remove Info"}},
        {TaskKind::RemoveExif, How::DoubleClick, false, true, {}, {"Remove EXIF"}},
        {TaskKind::Convert, How::Add, true, true, {"frm_Convert"}, {"Convert (JPEG)"}},
        {TaskKind::Convert, How::DoubleClick, false, false, {"frm_Convert"}, {}},
        {TaskKind::Round, How::Enter, true, true, {"frm_Effects"}, {"Effects: Round (16, 16)"}},
        {TaskKind::Watermark, How::Add, false, true,
         {"frm_Watermark", "box: Please specify watermark image or text."}, {}},
        // no selection: nothing is added; the dialog closes unless the rule keeps it open
        {std::nullopt, How::Enter, true, true, {}, {}},
        {std::nullopt, How::Enter, false, true, {}, {}},
        {std::nullopt, How::DoubleClick, false, true, {}, {}},
    };
    for (const Case& c : cases) {
      Fixture f;
      f.multiple = c.multiple;
      // SelectKind takes an optional, so the no-selection cases pass nullopt here.
      f.dialog.SelectKind(c.kind);
      auto* list = Find<QListView>(f.dialog, "lw_Tasks");
      const Seen seen = Answer(
          [&] {
            switch (c.how) {
              case How::Add:
                Find<QPushButton>(f.dialog, "btn_OK")->click();
                break;
              case How::Enter:
                QTest::keyClick(list, Qt::Key_Return);
                break;
              case How::DoubleClick: {
                // Without a selection, the double click goes 3 pixels in from the viewport's
                // bottom-right corner, aimed away from the items.
                const QPoint at = c.kind ? f.dialog.ItemRect(*c.kind).center()
                                         : QPoint(list->viewport()->width() - 3, list->viewport()->height() - 3);
                QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, at);
                break;
              }
            }
          },
          c.editorOk);
      QCOMPARE(seen.dialogs, c.dialogs);
      QCOMPARE(Captions(f.tasks), c.captions);
      // The dialog stays open exactly when multiple is true, whether the choice added, was
      // cancelled or had nothing selected.
      QCOMPARE(f.dialog.isVisible(), c.multiple);
      // When kept open, the selection is left as it was, including no selection at all.
      if (c.multiple) QCOMPARE(f.dialog.SelectedKind(), c.kind);
    }
  }

  void resizeThenShadowWithTheDialogKeptOpen() {
    Fixture f;
    // These stored Resize settings are what the accepted editor turns into the "Resize (800x600)"
    // caption.
    f.settings.ResizeType = 2;
    f.settings.WidthPixels = 800;
    f.settings.HeightPixels = 600;
    f.dialog.SelectKind(TaskKind::Resize);
    // Calls the slot directly instead of clicking. The default multiple of true keeps the dialog
    // open for the following choices.
    const Seen seen = Answer([&] { f.dialog.btn_OKClick(); });
    QCOMPARE(seen.dialogs, QStringList{"frm_Resize"});
    QCOMPARE(Captions(f.tasks), QStringList{"Resize (800x600)"});
    QVERIFY(f.dialog.isVisible());
    QCOMPARE(f.dialog.SelectedKind(), std::optional<TaskKind>(TaskKind::Resize));
    f.dialog.SelectKind(TaskKind::Shadow);
    QVERIFY(Answer([&] { f.dialog.btn_OKClick(); }).dialogs.isEmpty());
    // Shadow is listed ahead of the earlier Resize entry, so the list order is not the order of
    // adding.
    QCOMPARE(Captions(f.tasks), QStringList({"Effects: Shadow", "Resize (800x600)"}));
    // Rename has its editor too.
    f.dialog.SelectKind(TaskKind::Rename);
    // Cancelling the Rename editor leaves both existing entries untouched.
    QCOMPARE(Answer([&] { f.dialog.btn_OKClick(); }, false).dialogs, QStringList{"frm_Rename"});
    QCOMPARE(f.tasks.rowCount(), 2);
  }

  void effectsOpenWithTheKindsTabOnly() {
    const TaskKind kinds[] = {TaskKind::Rotate, TaskKind::Colorize, TaskKind::Adjustment,
                              TaskKind::Crop,   TaskKind::Filter,   TaskKind::Round};
    // Index i in kinds matches the i-th tab of frm_Effects, and only that tab may be visible when
    // that kind's editor opens.
    for (int i = 0; i < 6; ++i) {
      Fixture f;
      f.dialog.SelectKind(kinds[i]);
      const Seen seen = Answer([&] { f.dialog.btn_OKClick(); }, false);
      QCOMPARE(seen.dialogs, QStringList{"frm_Effects"});
      QList<bool> expected(6, false);
      expected[i] = true;
      QCOMPARE(seen.tabsVisible, expected);
      QCOMPARE(f.tasks.rowCount(), 0);  // cancelled
    }
  }

  void choosingAKindAgainReplacesItsEntry() {
    Fixture f;
    // Preloads a Convert entry and unchecks it, to see what choosing Convert again does to it.
    f.tasks.AddTaskEntry(QStringLiteral("convert"), QStringLiteral("Convert (PNG)"));
    f.tasks.SetChecked(0, false);
    f.settings.Format = 4;
    f.dialog.SelectKind(TaskKind::Convert);
    Answer([&] { f.dialog.btn_OKClick(); });
    // Choosing Convert replaces the old entry rather than adding a second one.
    QCOMPARE(Captions(f.tasks), QStringList{"Convert (TIFF)"});
    // The replacement is checked again; the old entry's unchecked state does not carry over.
    QVERIFY(f.tasks.List().At(0).checked);
  }

  void doneAndEscCloseWithoutAdding() {
    for (bool esc : {false, true}) {
      Fixture f;
      f.dialog.SelectKind(TaskKind::Shadow);
      // Escape is sent to the list view yet closes the whole dialog. Both ways leave the selected
      // Shadow unadded.
      if (esc)
        QTest::keyClick(Find<QListView>(f.dialog, "lw_Tasks"), Qt::Key_Escape);
      else
        Find<QPushButton>(f.dialog, "btn_Cancel")->click();
      QVERIFY(!f.dialog.isVisible());
      QCOMPARE(f.tasks.rowCount(), 0);
    }
  }

  void helpWithoutTheManualWarns() {
    QTemporaryDir empty;
    // Points the help lookup at an empty temporary folder, so HelpFilePath cannot name an existing
    // file.
    SetHelpFoldersForTesting({empty.path()});
    QVERIFY(!QFile::exists(HelpFilePath()));
    Fixture f;
    const Seen seen = Answer([&] { Find<QPushButton>(f.dialog, "btn_Help")->click(); });
    QCOMPARE(seen.dialogs,
             QStringList{"box: The help file is not found. Please re-install the program."});
    // The warning box does not close the dialog.
    QVERIFY(f.dialog.isVisible());
    // Restores the default help folders so later tests see the normal lookup.
    SetHelpFoldersForTesting({});
  }
};

// QTEST_MAIN creates the QApplication and runs each private slot in turn. The moc include supplies
// the Q_OBJECT code for this class, which is declared only in the .cpp.
QTEST_MAIN(TestTaskDialog)
#include "test_task_dialog.moc"
