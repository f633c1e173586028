// The main window driven by objectName, offscreen: status text and enabling, the Del
// dispatch, the view switch, New, settings through a temporary XDG_CONFIG_HOME, Start's
// refusals, drops and paste, project files, and one run from adding files to the log.
#include <QAction>
#include <QActionGroup>
#include <QTextBlock>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QDropEvent>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QSplitter>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QTreeView>
#include <QUrl>
#include <QtTest>
#include <functional>
#include <memory>

#include "process/RunTexts.h"
#include "services/ProfileFile.h"
#include "services/SettingsFile.h"
#include "ui/HelpLauncher.h"
#include "ui/ImageListModel.h"
#include "ui/TaskListModel.h"
#include "ui/unit_About.h"
#include "ui/unit_Main.h"
#include "ui/unit_Task.h"
#include "modal_answer.h"
#include "window_checks.h"

namespace {

// Records what the first message box showed. When no box opened, shown stays false and the strings
// stay empty.
struct BoxSeen {
  bool shown = false;
  QString title;
  QString text;
  // NoIcon is kept when no box opened, so an icon comparison fails clearly.
  QMessageBox::Icon icon = QMessageBox::NoIcon;
};

// Runs `action`; the first message box that opens meanwhile is recorded and answered with
// `answer`.
BoxSeen AnswerBox(const std::function<void()>& action, QMessageBox::StandardButton answer = QMessageBox::Ok) {
  // seen lives on this stack frame, and the timer lambda captures it by reference while action
  // runs.
  BoxSeen seen;
  QTimer poll;
  // A 5 ms poll catches a box soon after its exec starts a nested event loop. The timer only fires
  // while some event loop runs.
  poll.setInterval(5);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    // Only the first box is recorded and answered. Later boxes are left to the code that opened
    // them.
    if (!box || seen.shown) return;
    seen.shown = true;
    seen.title = box->windowTitle();
    seen.text = box->text();
    seen.icon = box->icon();
    // done() ends the box's exec with answer, so the code that asked sees that button as the
    // user's choice.
    box->done(answer);
  });
  poll.start();
  // Runs synchronously. A box opened inside runs its own loop, and that loop lets this timer fire.
  action();
  poll.stop();
  return seen;
}

// Every entry shares the folder "/nowhere/" and the resolution text "Wx50", with WidthKey equal to
// width.
ImageEntry Entry(const QString& name, int width = 100) {
  ImageEntry e;
  e.Name = name;
  e.Resolution = QStringLiteral("%1x50").arg(width);
  e.Type = QStringLiteral("PNG image");
  e.Path = QStringLiteral("/nowhere/");
  e.WidthKey = width;
  return e;
}

using windowtest::Find;
using windowtest::WriteFile;

// A file that cannot be opened reads as an empty array, so it never equals real output.
QByteArray ReadFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

class TestMain : public QObject {
  Q_OBJECT

 private:
  // Serves as XDG_CONFIG_HOME for the whole run, so no test touches the user's real settings.
  QTemporaryDir config_;
  // Must be the path the window itself uses. initTestCase checks it against SettingsFilePath().
  QString SettingsPath() const { return config_.path() + QStringLiteral("/pixmill.ini"); }
  // A shown window (its first showing loads the settings).
  std::unique_ptr<Tfrm_Main> Shown() {
    auto w = std::make_unique<Tfrm_Main>();
    w->show();
    // qFatal stops the whole run, because later checks on an unexposed window would mean nothing.
    if (!QTest::qWaitForWindowExposed(w.get())) qFatal("window not exposed");
    // Flushes the events posted while showing, so checks see the state after the settings are
    // applied.
    QCoreApplication::processEvents();
    return w;
  }
  void Fill(Tfrm_Main& w, int n) {
    // Names run img00, img01 and so on. The zero padding keeps name order equal to append order,
    // so row i holds "img" plus i.
    for (int i = 0; i < n; ++i) w.Images().Append(Entry(QStringLiteral("img%1.png").arg(i, 2, 10, QLatin1Char('0'))));
    // Lets posted updates reach the widgets before the caller inspects them.
    QCoreApplication::processEvents();
  }
  void SelectListRows(Tfrm_Main& w, const QList<int>& rows) {
    auto* view = Find<QTreeView>(w, "lw_Files");
    // Clears first, so only the given rows end up selected. An empty list leaves no selection.
    view->selectionModel()->clear();
    for (int r : rows)
      view->selectionModel()->select(w.Images().index(r, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
  }

 private slots:
  void initTestCase() {
    QVERIFY(config_.isValid());
    // Set before any window exists, so every settings path resolves inside the temporary folder.
    qputenv("XDG_CONFIG_HOME", config_.path().toLocal8Bit());
    qputenv("XDG_CACHE_HOME", (config_.path() + QStringLiteral("/cache")).toLocal8Bit());  // thumbnails
    // Confirms the environment variable took effect before any test writes settings.
    QCOMPARE(SettingsFilePath(), SettingsPath());
  }
  // Runs before each test, so each one starts from the defaults unless it writes a file itself.
  void init() { QFile::remove(SettingsPath()); }

  void statusTextAndEnablingFollowTheSelection() {
    struct Case {
      // n images in the list, the first k of them selected.
      int n, k;
      const char* status;
    } cases[] = {
        {0, 0, ""},
        {1, 0, "1 image"},
        {1, 1, "1 image (1 selected)"},
        {2, 2, "2 images (2 selected)"},
        {12, 3, "12 images (3 selected)"},
    };
    for (const Case& c : cases) {
      // A fresh window per case keeps the enabling from earlier cases out of the result.
      Tfrm_Main w;
      Fill(w, c.n);
      QList<int> rows;
      for (int i = 0; i < c.k; ++i) rows << i;
      SelectListRows(w, rows);
      const QString label = QStringLiteral("n=%1 k=%2").arg(c.n).arg(c.k);
      QCOMPARE(Find<QLabel>(w, "sts_Text")->text(), QString::fromLatin1(c.status));
      // Remove is enabled for any selection, while the one-image actions below need exactly one
      // row.
      for (const char* name : {"RemoveImages1"})
        QVERIFY2(Find<QAction>(w, name)->isEnabled() == (c.k > 0), qPrintable(label + name));
      QVERIFY2(Find<QToolButton>(w, "btn_RemoveImages")->isEnabled() == (c.k > 0), qPrintable(label));
      for (const char* name : {"Preview1", "ImageProperties1", "RotateImageLeft1", "RotateImageRight1"})
        QVERIFY2(Find<QAction>(w, name)->isEnabled() == (c.k == 1), qPrintable(label + name));
      for (const char* name : {"btn_Preview", "btn_ImageProperties", "btn_RotateLeft", "btn_RotateRight"})
        QVERIFY2(Find<QToolButton>(w, name)->isEnabled() == (c.k == 1), qPrintable(label + name));
      // Runs the popup's handler directly, so the enabling of the "2" actions can be checked
      // without opening the menu.
      w.mnu_ListPopup();
      QCOMPARE(Find<QAction>(w, "RemoveImages2")->isEnabled(), c.k > 0);
      for (const char* name : {"Preview2", "ImageProperties2", "RotateImageLeft2", "RotateImageRight2"})
        QVERIFY2(Find<QAction>(w, name)->isEnabled() == (c.k == 1), qPrintable(label + name));
    }
  }

  void menuTreeHasItsShortcutsAndMarks() {
    Tfrm_Main w;
    struct Item {
      const char* name;
      const char* text;
      QKeySequence key;
    } items[] = {
        {"New1", "New", QKeySequence(Qt::CTRL | Qt::Key_N)},
        {"Open1", "Open...", QKeySequence(Qt::CTRL | Qt::Key_O)},
        {"Saveas1", "Save as...", QKeySequence(Qt::CTRL | Qt::Key_S)},
        {"StartProcess1", "Start Process", QKeySequence(Qt::Key_F9)},
        {"Paste1", "Paste", QKeySequence(Qt::CTRL | Qt::Key_V)},
        {"SelectAll1", "Select All", QKeySequence(Qt::CTRL | Qt::Key_A)},
        {"AddImages1", "Add Images...", QKeySequence(Qt::CTRL | Qt::Key_D)},
        {"RemoveImages1", "Remove Images", QKeySequence(Qt::Key_Delete)},
        {"Preview1", "Preview", QKeySequence(Qt::Key_F3)},
        {"ImageProperties1", "Image Properties", QKeySequence(Qt::Key_F4)},
        {"AddTasks1", "Add Tasks...", QKeySequence(Qt::Key_Insert)},
        {"RemoveTasks1", "Remove Tasks", QKeySequence(Qt::Key_Delete)},
        {"Help2", "Help", QKeySequence(Qt::Key_F1)},
    };
    for (const Item& i : items) {
      QAction* a = Find<QAction>(w, i.name);
      QCOMPARE(a->text(), QString::fromLatin1(i.text));
      QCOMPARE(a->shortcut(), i.key);
    }
    // Check marks and their state before the settings are read.
    struct Mark {
      const char* name;
      bool on;
    } marks[] = {{"FitImageinFullPreview1", true}, {"LoadEXIFThumbnails1", true},
                 {"KeepImageTimestamps1", true},   {"PreserveFolderStructure1", false},
                 {"RememberTaskSettings1", false}, {"MultipleTaskSelection1", false},
                 {"LogTab1", true},                {"CheckforUpdateonStartup1", true},
                 {"List1", true},                  {"Thumbnails1", false},
                 {"AutoRotatebyEXIFOrientation1", false}, {"FastDecode1", false}};
    for (const Mark& m : marks) {
      QAction* a = Find<QAction>(w, m.name);
      QVERIFY2(a->isCheckable(), m.name);
      QVERIFY2(a->isChecked() == m.on, m.name);
    }
    // List and Thumbnails sit in one exclusive group, so checking one unchecks the other.
    QVERIFY(Find<QAction>(w, "List1")->actionGroup()->isExclusive());
    // With no tasks in the list, both task-removal controls start disabled.
    QVERIFY(!Find<QToolButton>(w, "btn_RemoveTasks")->isEnabled());
    QVERIFY(!Find<QAction>(w, "RemoveTasks1")->isEnabled());
    // Separators where the menus have them.
    auto layout = [&](const char* menu) {
      QStringList out;
      // Separators are written as "-" and items as their text, joined with "|", so one string
      // compares the whole menu layout.
      for (QAction* a : Find<QMenu>(w, menu)->actions()) out << (a->isSeparator() ? QStringLiteral("-") : a->text());
      return out.join(QLatin1Char('|'));
    };
    QCOMPARE(layout("File1"), QStringLiteral("New|-|Open...|Save as...|-|Start Process|-|Exit"));
    QCOMPARE(layout("Images1"), QStringLiteral("Paste|Select All|-|Add Images...|Add Folder with Images...|-|"
                                               "Remove Images|-|Preview|Image Properties|-|Rotate Image Left|Rotate Image Right"));
    QCOMPARE(layout("View1"), QStringLiteral("List|Thumbnails|-|Log Tab"));
    QCOMPARE(layout("Help1"), QStringLiteral("Help|-|Check for Update...|Check for Update on Startup|-|About..."));
    QCOMPARE(layout("mnu_List"), QStringLiteral("Add Images...|Add Folder with Images...|-|Remove Images|-|"
                                                "Preview|Image Properties|-|Rotate Image Left|Rotate Image Right"));
  }

  void everyControlHasAnAccessibleName() {
    Tfrm_Main w;
    for (QWidget* widget : w.findChildren<QWidget*>()) {
      // Only these widget kinds are checked.
      const bool control = qobject_cast<QToolButton*>(widget) || qobject_cast<QAbstractItemView*>(widget) ||
                           qobject_cast<QPlainTextEdit*>(widget) || qobject_cast<QToolBar*>(widget);
      // Unnamed widgets and Qt's internal "qt_" children have no name to check against.
      if (!control || widget->objectName().isEmpty() || widget->objectName().startsWith(QLatin1String("qt_")))
        continue;
      QVERIFY2(!widget->accessibleName().isEmpty(), qPrintable(widget->objectName()));
    }
    QCOMPARE(Find<QToolButton>(w, "btn_AddImages")->accessibleName(), QStringLiteral("Add Images"));
    QCOMPARE(Find<QToolButton>(w, "btn_AddImages")->toolTip(), QStringLiteral("Add Images (Ctrl+D)"));
    // The leading space in the button text is part of the expected caption.
    QCOMPARE(Find<QToolButton>(w, "btn_Start")->text(), QStringLiteral(" Start"));
    QCOMPARE(Find<QToolButton>(w, "btn_Start")->toolTip(), QStringLiteral("Start Process (F9)"));
  }

  void delRemovesImagesEvenFromTheTaskList() {
    auto w = Shown();
    Fill(*w, 3);
    // One task, selected next, so the task-removal button has something to act on.
    w->Tasks().AddTaskEntry(QStringLiteral("removeinfo"), QStringLiteral("Remove Info"));
    auto* tasks = Find<QTreeView>(*w, "lw_Tasks");
    tasks->selectionModel()->select(w->Tasks().index(0), QItemSelectionModel::Select);
    QVERIFY(Find<QToolButton>(*w, "btn_RemoveTasks")->isEnabled());
    w->activateWindow();
    // Shortcuts reach only an active window, so the key clicks below need it.
    QVERIFY(QTest::qWaitForWindowActive(w.get()));

    // Nothing selected among the images: Del does nothing, the task stays.
    tasks->setFocus();
    QTest::keyClick(tasks, Qt::Key_Delete);
    QCOMPARE(w->Images().Count(), 3);
    QCOMPARE(w->Tasks().rowCount(), 1);

    SelectListRows(*w, {1});
    tasks->setFocus();
    // With image row 1 selected, Del removes img01.png even though the focus is in the task list,
    // and the task stays.
    QTest::keyClick(tasks, Qt::Key_Delete);
    QCOMPARE(w->Images().Count(), 2);
    QCOMPARE(w->Tasks().rowCount(), 1);
    QCOMPARE(w->Images().At(0).Name, QStringLiteral("img00.png"));
    QCOMPARE(w->Images().At(1).Name, QStringLiteral("img02.png"));

    // Ctrl+A belongs to the images too.
    tasks->setFocus();
    QTest::keyClick(tasks, Qt::Key_A, Qt::ControlModifier);
    // Ctrl+A with focus in the task list selects both remaining image rows.
    QCOMPARE(w->SelectedImageRows(), QList<int>({0, 1}));

    // The button removes tasks.
    Find<QToolButton>(*w, "btn_RemoveTasks")->click();
    QCOMPARE(w->Tasks().rowCount(), 0);
    // With no tasks left, the task-removal action is disabled again.
    QVERIFY(!Find<QAction>(*w, "RemoveTasks1")->isEnabled());
  }

  void removingKeepsTheOtherRowsInOrder() {
    Tfrm_Main w;
    Fill(w, 5);
    // Rows 1 and 3 are removed together, so removal must not shift the second index after the
    // first is gone.
    SelectListRows(w, {1, 3});
    w.btn_RemoveImagesClick();
    QStringList names;
    for (int i = 0; i < w.Images().Count(); ++i) names << w.Images().At(i).Name;
    QCOMPARE(names, QStringList({"img00.png", "img02.png", "img04.png"}));
    // Three rows remain and none is selected, so the status text has no selection part.
    QCOMPARE(w.StatusText(), QStringLiteral("3 images"));
  }

  void viewSwitchCarriesASingleSelection() {
    auto w = Shown();
    Fill(*w, 5);
    auto* grid = Find<QListView>(*w, "lw_Thumbs");
    auto* list = Find<QTreeView>(*w, "lw_Files");

    // One row selected: the same image is current and alone selected in the grid.
    SelectListRows(*w, {2});
    w->btn_ThumbsClick();
    // The thumbnail click switches the view, the checked buttons and the exclusive menu marks
    // together.
    QVERIFY(w->IsThumbnailView());
    QVERIFY(grid->isVisible() && !list->isVisible());
    QVERIFY(Find<QToolButton>(*w, "btn_Thumbs")->isChecked() && !Find<QToolButton>(*w, "btn_List")->isChecked());
    QVERIFY(Find<QAction>(*w, "Thumbnails1")->isChecked() && !Find<QAction>(*w, "List1")->isChecked());
    QCOMPARE(w->SelectedImageRows(), QList<int>({2}));
    QCOMPARE(grid->currentIndex().row(), 2);
    // The list's own selection is cleared once its row is carried to the grid.
    QVERIFY(!list->selectionModel()->hasSelection());
    QCOMPARE(w->StatusText(), QStringLiteral("5 images (1 selected)"));

    // Back to the list: the current thumbnail's row is selected; the grid is cleared.
    grid->selectionModel()->setCurrentIndex(w->Images().index(4, 0), QItemSelectionModel::ClearAndSelect);
    w->btn_ListClick();
    QVERIFY(list->isVisible() && !grid->isVisible());
    QCOMPARE(w->SelectedImageRows(), QList<int>({4}));
    QVERIFY(!grid->selectionModel()->hasSelection());

    // Two rows selected: nothing is selected in the grid.
    SelectListRows(*w, {0, 1});
    w->btn_ThumbsClick();
    // A selection of two rows is not carried, so the grid starts with nothing selected.
    QVERIFY(w->SelectedImageRows().isEmpty());
    QCOMPARE(w->StatusText(), QStringLiteral("5 images"));

    // Select All and Remove in the grid empty the list; Start then has no images.
    w->SelectAll1Click();
    QCOMPARE(w->StatusText(), QStringLiteral("5 images (5 selected)"));
    w->btn_RemoveImagesClick();
    w->btn_ListClick();
    QCOMPARE(w->Images().Count(), 0);
    // An empty list gives an empty status text.
    QCOMPARE(w->StatusText(), QString());
    w->Tasks().AddTaskEntry(QStringLiteral("removeinfo"), QStringLiteral("Remove Info"));
    // Even with a task present, Start refuses on an empty image list.
    const BoxSeen seen = AnswerBox([&] { w->btn_StartClick(); });
    QCOMPARE(seen.text, RunText::NoImages());
  }

  void columnClickSortsAndMovesTheArrow() {
    Tfrm_Main w;
    // a.png has width 300 and b.png width 100, so the name order and the width order disagree.
    w.Images().Append(Entry(QStringLiteral("a.png"), 300));
    w.Images().Append(Entry(QStringLiteral("b.png"), 100));
    QHeaderView* h = Find<QTreeView>(w, "lw_Files")->header();
    QCOMPARE(h->sortIndicatorSection(), 0);
    QCOMPARE(h->sortIndicatorOrder(), Qt::AscendingOrder);
    // Column 0 is already the sort column, so the click reverses it and b.png comes first.
    w.lw_FilesColumnClick(0);
    QCOMPARE(h->sortIndicatorOrder(), Qt::DescendingOrder);
    QCOMPARE(w.Images().At(0).Name, QStringLiteral("b.png"));
    // A new column starts ascending, so the smaller width (100) comes first and the arrow moves to
    // section 1.
    w.lw_FilesColumnClick(1);
    QCOMPARE(h->sortIndicatorSection(), 1);
    QCOMPARE(h->sortIndicatorOrder(), Qt::AscendingOrder);
    QCOMPARE(w.Images().At(0).WidthKey, 100);
  }

  void logKeepsLinesAndColours() {
    Tfrm_Main w;
    const std::vector<LogLine> lines = {{"Log...", LogColor::Black},
                                        {"", LogColor::Black},
                                        {"Output directory: ", LogColor::Green},
                                        {"Processing a.png... Error", LogColor::Red},
                                        {"Done. No errors.", LogColor::Blue}};
    // The first two lines are appended one at a time and the rest as a batch. LogLines must return
    // all five in order either way.
    for (size_t i = 0; i < 2; ++i) w.AppendLog(lines[i].text, lines[i].color);
    w.AppendLogLines({lines.begin() + 2, lines.end()});
    QCOMPARE(w.LogLines(), lines);
    // The colours reach the pane as the 0x00BBGGRR values say.
    auto* log = Find<QPlainTextEdit>(w, "mem_Log");
    QVERIFY(log->isReadOnly());
    // Block 3 is the error line, whose colour is red.
    const QTextBlock red = log->document()->findBlockByNumber(3);
    QCOMPARE(red.begin().fragment().charFormat().foreground().color(), QColor(255, 0, 0));
    const QTextBlock blue = log->document()->findBlockByNumber(4);
    QCOMPARE(blue.begin().fragment().charFormat().foreground().color(), QColor(0, 0, 255));
  }

  void newEmptiesImagesTasksAndLog() {
    auto w = Shown();
    // A shown window's log starts with one black "Log..." line.
    QCOMPARE(w->LogLines(), std::vector<LogLine>({{"Log...", LogColor::Black}}));
    QCOMPARE(w->windowTitle(), QStringLiteral("Pixmill"));
    Fill(*w, 4);
    w->Tasks().AddTaskEntry(QStringLiteral("shadow"), QStringLiteral("Effects: Shadow"));
    w->AppendLog(QStringLiteral("something"), LogColor::Green);
    // Set a task parameter, which New must leave alone.
    w->Settings().Percent = 77;
    w->btn_NewClick();
    // New empties the images, the tasks and the log back to its first line.
    QCOMPARE(w->Images().Count(), 0);
    QCOMPARE(w->Tasks().rowCount(), 0);
    QCOMPARE(w->LogLines(), std::vector<LogLine>({{"Log...", LogColor::Black}}));
    QCOMPARE(w->Settings().Percent, 77);  // task parameters stay
    QCOMPARE(w->StatusText(), QString());
  }

  void taskMenuItemsInOrder() {
    Tfrm_Main w;
    w.show();  // start-up hides Update EXIF...
    auto texts = [](QMenu* m) {
      QStringList out;
      for (QAction* a : m->actions())
        if (a->isVisible()) out << (a->isSeparator() ? QStringLiteral("-") : a->text());
      return out;
    };
    QMenu* menu = Find<QMenu>(w, "mnu_Tasks");
    QCOMPARE(texts(menu), QStringList({"Resize...", "Watermark...", "Convert...", "Rename...", "Remove Info",
                                       "Remove EXIF", "-", "Effects"}));
    QCOMPARE(texts(Find<QMenu>(w, "Effects1")),
             QStringList({"Flip Vertical", "Flip Horizontal", "Rotate...", "Colorize...", "Adjustment...",
                          "Crop...", "Filter...", "Round...", "Shadow"}));
    QVERIFY(!Find<QAction>(w, "UpdateEXIF1")->isVisible());
    // The Add Tasks button's drop-down is the same menu object as mnu_Tasks.
    QCOMPARE(Find<QToolButton>(w, "btn_AddTasks")->menu(), menu);
  }

  void taskMenuAddsAtOnceOrOpensTheEditor() {
    struct Case {
      const char* action;
      bool ok;
      // The objectNames of the modal dialogs seen in order. "box:" entries are message boxes with
      // their text.
      QStringList dialogs;
      QString caption;  // the entry added; empty: none
    } cases[] = {
        {"RemoveInfo1", true, {}, "Remove Info"},
        {"RemoveEXIF1", true, {}, "Remove EXIF"},
        {"FlipVertical1", true, {}, "Effects: Flip Vertical"},
        {"FlipHorizontal1", true, {}, "Effects: Flip Horizontal"},
        {"Shadow1", true, {}, "Effects: Shadow"},
        {"Resize1", true, {"frm_Resize"}, "Resize (50%)"},
        {"Rename1", true, {"frm_Rename"}, "Rename (\"Image_\")"},
        {"Rename1", false, {"frm_Rename"}, ""},
        {"Convert1", true, {"frm_Convert"}, "Convert (JPEG)"},
        {"Convert1", false, {"frm_Convert"}, ""},
        {"Watermark1", true, {"frm_Watermark", "box: Please specify watermark image or text."}, ""},
        {"Rotate1", true, {"frm_Effects"}, "Effects: Rotate (90 degrees)"},
        {"Colorize1", true, {"frm_Effects"}, "Effects: Colorize (H:0, S:0, L:1)"},
        {"Adjustment1", true, {"frm_Effects"}, "Effects: Adjustment (B:0, C:0, S:0)"},
        {"Crop1", true, {"frm_Effects"}, "Effects: Crop (0, 0, 0, 0)"},
        {"Filter1", true, {"frm_Effects"}, "Effects: Filter (None)"},
        {"Round1", true, {"frm_Effects"}, "Effects: Round (16, 16)"},
    };
    for (const Case& c : cases) {
      Tfrm_Main w;
      // ok decides whether each editor is confirmed or cancelled.
      const modaltest::Seen seen = modaltest::AnswerEditors([&] { Find<QAction>(w, c.action)->trigger(); }, c.ok);
      QCOMPARE(seen.dialogs, c.dialogs);
      if (c.caption.isEmpty()) {
        QCOMPARE(w.Tasks().rowCount(), 0);
        // A cancelled editor, or one refused as above, leaves the task list empty.
        continue;
      }
      QCOMPARE(w.Tasks().rowCount(), 1);
      QCOMPARE(w.Tasks().List().At(0).caption, c.caption);
      // The new entry is selected, so Remove Tasks is ready for it.
      QVERIFY(Find<QAction>(w, "RemoveTasks1")->isEnabled());
    }
  }

  void tasksListSortsByCaptionAndKeepsOneEntryPerKind() {
    Tfrm_Main w;
    for (const char* action : {"Shadow1", "RemoveEXIF1", "FlipVertical1"}) Find<QAction>(w, action)->trigger();
    // Format 1 makes the Convert caption "Convert (PNG)".
    w.Settings().Format = 1;
    modaltest::AnswerEditors([&] { Find<QAction>(w, "Convert1")->trigger(); });
    // Unchecks the shadow entry, so the next trigger meets an existing entry of that kind.
    w.Tasks().SetChecked(w.Tasks().List().IndexOf(QStringLiteral("shadow")), false);
    Find<QAction>(w, "Shadow1")->trigger();  // replaces the unchecked one with a checked one
    QStringList captions;
    for (const TaskEntry& e : w.Tasks().List().Entries()) captions << e.caption;
    // Captions sort alphabetically, so Convert comes before Effects and Effects before Remove.
    // There is one entry per kind.
    QCOMPARE(captions, QStringList({"Convert (PNG)", "Effects: Flip Vertical", "Effects: Shadow", "Remove EXIF"}));
    // The replacing Shadow entry is checked, so all four entries count.
    QCOMPARE(w.Tasks().List().CheckedTaskCount(), 4);
    // A check box is the one edit of the list.
    QVERIFY(w.Tasks().setData(w.Tasks().index(0), Qt::Unchecked, Qt::CheckStateRole));
    QCOMPARE(w.Tasks().List().CheckedTaskCount(), 3);
    QVERIFY(Find<QTreeView>(w, "lw_Tasks")->model()->flags(w.Tasks().index(0)) & Qt::ItemIsUserCheckable);
  }

  void doubleClickEditsTheFirstSelectedEntry() {
    struct Case {
      QStringList selected;  // captions
      QStringList dialogs;
      QString convertCaption;  // after OK
    } cases[] = {
        {{"Effects: Shadow"}, {}, "Convert (GIF)"},
        {{"Remove Info"}, {}, "Convert (GIF)"},
        {{}, {}, "Convert (GIF)"},
        {{"Convert (GIF)"}, {"frm_Convert"}, "Convert (TIFF)"},
        {{"Effects: Shadow", "Convert (GIF)"}, {"frm_Convert"}, "Convert (TIFF)"},  // first in list order
        {{"Effects: Crop (0, 0, 0, 0)"}, {"frm_Effects"}, "Convert (GIF)"},
        {{"Rename (\"x\")"}, {"frm_Rename"}, "Convert (GIF)"},
    };
    for (const Case& c : cases) {
      Tfrm_Main w;
      // Five entries of different kinds. The convert entry's caption shows whether its editor was
      // confirmed.
      w.Tasks().AddTaskEntry(QStringLiteral("convert"), QStringLiteral("Convert (GIF)"));
      w.Tasks().AddTaskEntry(QStringLiteral("shadow"), QStringLiteral("Effects: Shadow"));
      w.Tasks().AddTaskEntry(QStringLiteral("removeinfo"), QStringLiteral("Remove Info"));
      w.Tasks().AddTaskEntry(QStringLiteral("crop"), QStringLiteral("Effects: Crop (0, 0, 0, 0)"));
      w.Tasks().AddTaskEntry(QStringLiteral("rename"), QStringLiteral("Rename (\"x\")"));
      // Format 4 is what OK in the convert editor applies, giving "Convert (TIFF)".
      w.Settings().Format = 4;
      auto* view = Find<QTreeView>(w, "lw_Tasks");
      // Selects the entries named in the case by their captions, whatever row the sorted list put
      // them in.
      for (int row = 0; row < w.Tasks().rowCount(); ++row)
        if (c.selected.contains(w.Tasks().List().At(row).caption))
          view->selectionModel()->select(w.Tasks().index(row), QItemSelectionModel::Select);
      const modaltest::Seen seen = modaltest::AnswerEditors([&] { w.lw_TasksDblClick(); });
      QCOMPARE(seen.dialogs, c.dialogs);
      if (c.dialogs.value(0) == QLatin1String("frm_Effects"))
        QCOMPARE(seen.tabsVisible, QList<bool>({false, false, false, true, false, false}));
      // Finds the convert entry by kind, because its row depends on its caption.
      QCOMPARE(w.Tasks().List().At(w.Tasks().List().IndexOf(QStringLiteral("convert"))).caption, c.convertCaption);
      // Editing replaces an entry in place and never adds one.
      QCOMPARE(w.Tasks().rowCount(), 5);
    }
  }

  void addTasksOpensTheTasksDialog() {
    Tfrm_Main w;
    // The same window is used for both passes. The button and the Insert action must open the same
    // dialog.
    for (const bool byKey : {false, true}) {
      const modaltest::Seen seen = modaltest::AnswerModals(
          [&] {
            if (byKey)
              Find<QAction>(w, "AddTasks1")->trigger();
            else
              Find<QToolButton>(w, "btn_AddTasks")->click();
          },
          [](QDialog* d) {
            // Choose Shadow, then close with Done.
            auto* dialog = qobject_cast<Tfrm_Task*>(d);
            // A dialog that is not Tfrm_Task gets an empty name back and is left untouched.
            if (!dialog) return QString();
            dialog->SelectKind(TaskKind::Shadow);
            dialog->btn_OKClick();
            return QStringLiteral("btn_Cancel");
          });
      QCOMPARE(seen.dialogs, QStringList{"frm_Task"});
      // The second pass adds Shadow again, and the count stays 1 because the list keeps one entry
      // per kind.
      QCOMPARE(w.Tasks().rowCount(), 1);
      QCOMPARE(w.Tasks().List().At(0).caption, QStringLiteral("Effects: Shadow"));
    }
  }

  void startRefusesWithWarnings() {
    struct Case {
      int images;
      int tasks;
      bool checked;
      QString text;
    } cases[] = {
        {0, 0, true, RunText::NoImages()},
        {0, 1, true, RunText::NoImages()},
        {2, 0, true, RunText::NoTasks()},
        {2, 1, false, RunText::NoCheckedTask()},
    };
    for (const Case& c : cases) {
      Tfrm_Main w;
      Fill(w, c.images);
      if (c.tasks) w.Tasks().AddTaskEntry(QStringLiteral("removeinfo"), QStringLiteral("Remove Info"));
      // Unchecks the only task, so the list has tasks but none checked.
      if (!c.checked) w.Tasks().SetChecked(0, false);
      bool asked = false;
      // Records whether Start went on to ask for an output folder.
      w.SetOutputFolderChooser([&] {
        asked = true;
        return QString();
      });
      const BoxSeen seen = AnswerBox([&] { w.btn_StartClick(); });
      QCOMPARE(seen.text, c.text);
      QCOMPARE(seen.title, QStringLiteral("Warning"));
      QCOMPARE(seen.icon, QMessageBox::Warning);
      // Every refusal comes before the folder question.
      QVERIFY(!asked);
    }
    // A cancelled folder dialog logs nothing; an output folder that cannot be created says so.
    Tfrm_Main w;
    Fill(w, 1);
    w.Tasks().AddTaskEntry(QStringLiteral("removeinfo"), QStringLiteral("Remove Info"));
    // An empty folder name stands for a cancelled dialog. The run stops without logging.
    w.SetOutputFolderChooser([] { return QString(); });
    w.btn_StartClick();
    QVERIFY(w.LogLines().empty());
    QTemporaryDir tmp;
    // A plain file named "file" means "file/out" cannot be created as a folder.
    WriteFile(tmp.filePath(QStringLiteral("file")), "x");
    const QString impossible = tmp.filePath(QStringLiteral("file/out"));
    w.SetOutputFolderChooser([&] { return impossible; });
    const BoxSeen seen = AnswerBox([&] { w.btn_StartClick(); });
    QVERIFY2(seen.text.contains(impossible) && seen.text.contains(QLatin1String("cannot be created")),
             qPrintable(seen.text));
    QVERIFY(w.LogLines().empty());
  }

  void settingsRoundTripThroughTheConfigFolder() {
    // First start without a file: the defaults; the first close writes the option sections.
    {
      auto w = Shown();
      QVERIFY(!w->IsThumbnailView());
      QVERIFY(Find<QPlainTextEdit>(*w, "mem_Log")->isVisible());
      // Unlike the state before the settings are read, a start without a file checks Multiple Task
      // Selection.
      QVERIFY(Find<QAction>(*w, "MultipleTaskSelection1")->isChecked());
      QVERIFY(!Find<QAction>(*w, "UpdateEXIF1")->isVisible());
      // The default window size.
      QCOMPARE(w->size(), QSize(800, 619));
      w->close();
      ProfileFile f(SettingsPath());
      // The first close writes these three sections in this order and no task sections.
      QCOMPARE(f.Sections(), QStringList({"Settings", "View", "Form"}));
    }
    // Values of every kind, one of them garbage, plus a section this version does not know.
    WriteFile(SettingsPath(),
              "[View]\r\nList=0\r\nLog=0\r\n[Settings]\r\nLoadEXIFThumbnails=0\r\nKeepImageTimestamps=word\r\n"
              "PreserveFolderStructure=2\r\nCheckforUpdateonStartup=0\r\n[Form]\r\nWidth=900\r\nHeight=700\r\n"
              "ListWidth=400\r\nCol0Width=210\r\n[Resize]\r\nPercent=33\r\n[Extra]\r\nFoo=bar\r\n");
    {
      auto w = Shown();
      QVERIFY(w->IsThumbnailView());
      QVERIFY(!Find<QPlainTextEdit>(*w, "mem_Log")->isVisible());
      QVERIFY(!Find<QAction>(*w, "LoadEXIFThumbnails1")->isChecked());
      // "word" is not a number, so the default (checked) is kept.
      QVERIFY(Find<QAction>(*w, "KeepImageTimestamps1")->isChecked());      // "word": the default
      QVERIFY(Find<QAction>(*w, "PreserveFolderStructure1")->isChecked());  // 2: true
      // The saved form size is applied on showing.
      QCOMPARE(w->size(), QSize(900, 700));
      QCOMPARE(Find<QTreeView>(*w, "lw_Files")->header()->sectionSize(0), 210);
      QCOMPARE(w->CurrentOptions().ListWidth, 400);
      QCOMPARE(w->Settings().Percent, 33);  // task sections are read whatever is remembered
      w->Settings().Percent = 90;           // not remembered: the file keeps 33
      w->close();
    }
    ProfileFile f(SettingsPath());
    // A section the program does not use survives the rewrite on close.
    QCOMPARE(f.ReadString(QStringLiteral("Extra"), QStringLiteral("Foo"), {}), QStringLiteral("bar"));
    // The values read at start are written back unchanged.
    QCOMPARE(f.ReadInteger(QStringLiteral("View"), QStringLiteral("List"), -1), 0);
    QCOMPARE(f.ReadInteger(QStringLiteral("View"), QStringLiteral("Log"), -1), 0);
    QCOMPARE(f.ReadInteger(QStringLiteral("Form"), QStringLiteral("Width"), -1), 900);
    QCOMPARE(f.ReadInteger(QStringLiteral("Form"), QStringLiteral("ListWidth"), -1), 400);
    QCOMPARE(f.ReadInteger(QStringLiteral("Form"), QStringLiteral("Col0Width"), -1), 210);
    QCOMPARE(f.ReadInteger(QStringLiteral("Resize"), QStringLiteral("Percent"), -1), 33);

    // Restore Default Settings: No changes nothing, Yes gives every default.
    auto w = Shown();
    // The return value is still checked, so the question must have been asked.
    QVERIFY(AnswerBox([&] { w->LoadDefaultSettings1Click(); }, QMessageBox::No).shown);
    QVERIFY(w->IsThumbnailView());
    const BoxSeen q = AnswerBox([&] { w->LoadDefaultSettings1Click(); }, QMessageBox::Yes);
    QCOMPARE(q.title, QStringLiteral("Question"));
    QCOMPARE(q.text, QStringLiteral("Are you sure you want to restore default settings?"));
    // Yes resets the view, the log, the size, the task parameters and the column widths together.
    QVERIFY(!w->IsThumbnailView());
    QVERIFY(Find<QPlainTextEdit>(*w, "mem_Log")->isVisible());
    QCOMPARE(w->size(), QSize(800, 619));
    QCOMPARE(w->Settings().Percent, 50);
    AppOptions o = w->CurrentOptions();
    QCOMPARE(o.Col0Width, 150);
    QCOMPARE(o.ListWidth, 537);
    // Restoring defaults also deletes the settings file.
    QVERIFY(!QFile::exists(SettingsPath()));
  }

  void rememberedTaskSettingsKeepTheWatermarkFontAndNoEnlarge() {
    WatermarkFont font;
    font.Family = QStringLiteral("DejaVu Serif");
    font.PixelHeight = 33;
    font.Color = 0x112233;
    // Sets several font fields, so the comparison below covers more than the family.
    font.Bold = font.Underline = true;
    // Runs once without and once with remembering, each from an empty settings file.
    for (const bool remember : {false, true}) {
      QFile::remove(SettingsPath());
      {
        auto w = Shown();
        // Sets the remembering option of this session, which decides whether task settings are
        // written on close.
        Find<QAction>(*w, "RememberTaskSettings1")->setChecked(remember);
        w->Settings().WatermarkFont = font;
        w->Settings().NoEnlarge = true;
        w->close();
      }
      auto w = Shown();
      // The font comes back only when it was remembered.
      QCOMPARE(w->Settings().WatermarkFont == font, remember);
      QCOMPARE(w->Settings().NoEnlarge, remember);
      // Without remembering, the font is the default one, not some mixture.
      if (!remember) QCOMPARE(w->Settings().WatermarkFont, WatermarkFont());
    }
    QFile::remove(SettingsPath());
  }

  void sizesNoWindowCouldHaveAreBroughtIntoRange() {
    // Every Form size is out of range, negative or huge.
    WriteFile(SettingsPath(), "[Form]\nWidth=-5\nHeight=2000000000\nListWidth=-100\nLogHeight=0\n"
                              "Col0Width=-7\nCol1Width=99999999\n");
    auto w = Shown();
    // A width of -5 is raised to 640.
    QCOMPARE(w->width(), 640);
    // A height of 2000000000 is capped at 16384.
    QCOMPARE(w->height(), 16384);
    const AppOptions o = w->CurrentOptions();
    QVERIFY(o.ListWidth >= 100);
    QVERIFY(o.LogHeight >= 100);
    QVERIFY(o.Col0Width >= 0 && o.Col0Width < 100);  // the header's smallest section
    // Column widths are capped at 16384 as well.
    QCOMPARE(o.Col1Width, 16384);
  }

  void aFailedSettingsWriteIsReportedAndTheWindowCloses() {
    QVERIFY(QDir().mkpath(SettingsPath()));  // a folder where the file should be
    auto w = Shown();
    // Closing writes the settings. The write fails on the folder, and a box reports it.
    const BoxSeen seen = AnswerBox([&] { w->close(); });
    // Removed at once, because init's QFile::remove would not delete a folder and later tests
    // would fail to write.
    QDir(SettingsPath()).removeRecursively();
    QVERIFY(seen.shown);
    QVERIFY2(seen.text.startsWith(QStringLiteral("Unable to write to ") + SettingsPath()), qPrintable(seen.text));
    // The window closes despite the failed write.
    QVERIFY(!w->isVisible());
  }

  void dropsTakeLocalFilesOnly() {
    auto w = Shown();
    QTemporaryDir tmp;
    const QString image = tmp.filePath(QStringLiteral("a.png"));
    QVERIFY(QFile::copy(QStringLiteral(PIXMILL_TEST_DATA "/../../examples/sunset.png"), image));
    // Sends a drag-enter and then a drop to the view's viewport. Returns whether the enter was
    // accepted, which decides if the drop is taken.
    auto drop = [&](const char* viewName, const QList<QUrl>& urls) {
      auto* view = Find<QAbstractItemView>(*w, viewName);
      QMimeData mime;
      mime.setUrls(urls);
      QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
      QApplication::sendEvent(view->viewport(), &enter);
      const bool accepted = enter.isAccepted();
      QDropEvent dropEvent(QPointF(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
      QApplication::sendEvent(view->viewport(), &dropEvent);
      return accepted;
    };
    // A drop of only a remote URL is refused, and nothing is added.
    QVERIFY(!drop("lw_Files", {QUrl(QStringLiteral("https://example.com/a.png"))}));
    QCoreApplication::processEvents();
    QCOMPARE(w->Images().Count(), 0);
    // One local file is enough for the drop to be accepted. Only that file is added.
    QVERIFY(drop("lw_Files", {QUrl(QStringLiteral("https://example.com/b.png")), QUrl::fromLocalFile(image)}));
    // QTRY_COMPARE keeps processing events until the count matches or the timeout passes, so
    // adding need not finish inside the drop.
    QTRY_COMPARE(w->Images().Count(), 1);
    QCOMPARE(w->Images().At(0).FullPath(), image);
    // The same file on the grid: duplicates are tested now that the list holds a row.
    w->btn_ThumbsClick();
    // Dropping the folder that holds the same file adds nothing, because the row already exists.
    QVERIFY(drop("lw_Thumbs", {QUrl::fromLocalFile(tmp.path())}));
    // Gives any adding started by the drop time to run before the count is checked.
    QTest::qWait(200);
    QCOMPARE(w->Images().Count(), 1);
  }

  void pasteIsEnabledByAFileListOnly() {
    Tfrm_Main w;
    QAction* paste = Find<QAction>(w, "Paste1");
    QApplication::clipboard()->setText(QStringLiteral("/some/text"));
    // Opening the Images menu updates whether Paste is enabled from what the clipboard holds.
    w.Images1Click();
    QVERIFY(!paste->isEnabled());
    // Plain text on the clipboard adds nothing, even through Ctrl+V.
    w.Paste1Click();  // Ctrl+V with text does nothing
    QCOMPARE(w.Images().Count(), 0);
    // The clipboard takes ownership of the mime data set on it, so it is not deleted here.
    auto* mime = new QMimeData;
    mime->setUrls({QUrl::fromLocalFile(QStringLiteral(PIXMILL_TEST_DATA "/../../examples/tiles.gif"))});
    QApplication::clipboard()->setMimeData(mime);
    w.Images1Click();
    QVERIFY(paste->isEnabled());
    w.Paste1Click();
    QCOMPARE(w.Images().Count(), 1);
    QCOMPARE(w.Images().At(0).Name, QStringLiteral("tiles.gif"));
    // Clears the clipboard, so its file list cannot reach later tests.
    QApplication::clipboard()->clear();
  }

  void projectFilesKeepAnOpenedMark() {
    QTemporaryDir tmp;
    const QString examples = QStringLiteral(PIXMILL_TEST_DATA "/../../examples");
    // Canonical paths match what is saved, so the byte comparison below is exact.
    const QString a = QFileInfo(examples + QStringLiteral("/hills.jpg")).canonicalFilePath();
    const QString b = QFileInfo(examples + QStringLiteral("/tiles.bmp")).canonicalFilePath();
    Tfrm_Main w;
    // A project with a UTF-8 mark, one line naming nothing.
    const QString marked = tmp.filePath(QStringLiteral("marked.pmf"));
    // The mark is followed by lines with mixed CRLF and LF endings. The missing file in the middle
    // line is skipped, leaving two rows.
    WriteFile(marked, "\xEF\xBB\xBF" + a.toUtf8() + "\r\n/gone/x.jpg\r\n" + b.toUtf8() + "\n");
    w.OpenProject(marked);
    QCOMPARE(w.Images().Count(), 2);
    const QString saved = tmp.filePath(QStringLiteral("saved.pmf"));
    QVERIFY(w.SaveProject(saved));
    // The project opened with the mark is saved with it, and each line ends in CRLF.
    QCOMPARE(ReadFile(saved), "\xEF\xBB\xBF" + a.toUtf8() + "\r\n" + b.toUtf8() + "\r\n");
    // Another source of paths forgets the mark.
    w.AddPaths({examples + QStringLiteral("/sunset.png")});
    QVERIFY(w.SaveProject(saved));
    QVERIFY(!ReadFile(saved).startsWith("\xEF\xBB\xBF"));
    // Three rows now give three CRLF-ended lines, without the mark.
    QCOMPARE(ReadFile(saved).count("\r\n"), 3);
    // Opening the saved project on an empty list gives the same rows; a missing file is ignored.
    Tfrm_Main other;
    // A missing project file leaves the list empty and shows nothing that would block the test.
    other.OpenProject(tmp.filePath(QStringLiteral("missing.pmf")));
    other.OpenProject(saved);
    // Round trip: opening the saved file reproduces the same paths in the same order.
    QCOMPARE(other.Images().FullPaths(), w.Images().FullPaths());
  }

  void helpWithoutTheManualWarns() {
    Tfrm_Main w;
    QTemporaryDir empty;
    // Only the empty folder is searched, so the help file cannot be found.
    SetHelpFoldersForTesting({empty.path()});
    QVERIFY(!QFile::exists(Tfrm_Main::HelpFilePath()));
    const BoxSeen seen = AnswerBox([&] { w.Help2Click(); });
    QCOMPARE(seen.text, QStringLiteral("The help file is not found. Please re-install the program."));
    QCOMPARE(seen.title, QStringLiteral("Warning"));
    // Resets the help search folders, so later tests are not affected.
    SetHelpFoldersForTesting({});
  }

  void logTabHidesTheLogAndItsSplitter() {
    auto w = Shown();
    auto* log = Find<QPlainTextEdit>(*w, "mem_Log");
    auto* split = Find<QSplitter>(*w, "spl_Bottom");
    Find<QAction>(*w, "LogTab1")->trigger();
    QVERIFY(!log->isVisible());
    // The handle may hide after the action returns, so the check retries while events are
    // processed.
    QTRY_VERIFY(!split->handle(1)->isVisible());
    Find<QAction>(*w, "LogTab1")->trigger();
    QVERIFY(log->isVisible());
    QTRY_VERIFY(split->handle(1)->isVisible());
    // After the log is shown again, its height is the default 130.
    QCOMPARE(w->CurrentOptions().LogHeight, 130);
  }

  void aboutShowsNameVersionAndCloses() {
    Tfrm_About about;
    QCOMPARE(about.windowTitle(), QStringLiteral("About"));
    QCOMPARE(Find<QLabel>(about, "lbl_Product")->text(), QStringLiteral("Pixmill"));
    QCOMPARE(Find<QLabel>(about, "lbl_Version")->text(), QStringLiteral("Version 5.3"));
    QVERIFY(!Find<QLabel>(about, "img_Logo")->pixmap().isNull());
    QVERIFY(Find<QLabel>(about, "lbl_Link")->openExternalLinks());
    // Fires once exec's event loop runs and clicks OK, which accepts the dialog.
    QTimer::singleShot(0, [&] { Find<QPushButton>(about, "btn_OK")->click(); });
    QCOMPARE(about.exec(), int(QDialog::Accepted));
  }

  // Files added through the adding dialog, a task, Start into a chosen folder: the outputs,
  // the log, and the same bytes as the command-line program with the same task.
  void runFromTheWindowMatchesTheCommandLine() {
    QTemporaryDir tmp;
    const QString in = tmp.filePath(QStringLiteral("in"));
    const QString out = tmp.filePath(QStringLiteral("out"));
    // Files in the hidden folder and the text file must not become rows, which leaves two images.
    QVERIFY(QDir().mkpath(in + QStringLiteral("/.hidden")));
    const QString examples = QStringLiteral(PIXMILL_TEST_DATA "/../../examples/");
    QVERIFY(QFile::copy(examples + QStringLiteral("hills.jpg"), in + QStringLiteral("/hills.jpg")));
    QVERIFY(QFile::copy(examples + QStringLiteral("sunset.png"), in + QStringLiteral("/sunset.png")));
    QVERIFY(QFile::copy(examples + QStringLiteral("tiles.gif"), in + QStringLiteral("/.hidden/tiles.gif")));
    WriteFile(in + QStringLiteral("/notes.txt"), "not an image");

    auto w = Shown();
    // Adding starts from PendingFiles, which RunAddImages consumes and empties.
    w->PendingFiles = QStringList{in};
    w->RunAddImages();
    QVERIFY(w->PendingFiles.isEmpty());
    QCOMPARE(w->Images().Count(), 2);
    QCOMPARE(w->StatusText(), QStringLiteral("2 images"));
    w->Tasks().AddTaskEntry(QStringLiteral("flipvertical"), QStringLiteral("Effects: Flip Vertical"));
    w->SetOutputFolderChooser([&] { return out; });
    // The chooser returns out, so Start runs without a folder dialog.
    w->btn_StartClick();

    QVERIFY(QFile::exists(out + QStringLiteral("/hills.jpg")));
    QVERIFY(QFile::exists(out + QStringLiteral("/sunset.png")));
    const std::vector<LogLine> expected = {
        {"Log...", LogColor::Black},
        {"", LogColor::Black},
        {"Output directory: ", LogColor::Green},
        {"  " + out, LogColor::Black},
        {"Selected tasks: ", LogColor::Green},
        {"  Effects: Flip Vertical", LogColor::Black},
        {"Settings: ", LogColor::Green},
        {"  Keep image timestamps", LogColor::Black},
        {"Process started...", LogColor::Green},
        {"Processing hills.jpg... OK", LogColor::Green},
        {"Processing sunset.png... OK", LogColor::Green},
        {"Done. No errors.", LogColor::Blue},
    };
    // The exact log, line by line and with each colour, from the first line to the summary.
    QCOMPARE(w->LogLines(), expected);

    const QString batch = QStringLiteral(PIXMILL_BATCH_EXE);
    // The window part above runs even when the command-line program is absent. Only the byte
    // comparison is skipped.
    if (!QFile::exists(batch)) QSKIP("pixmill-batch is not built");
    const QString cliOut = tmp.filePath(QStringLiteral("cli"));
    QProcess p;
    p.start(batch, {QStringLiteral("-o"), cliOut, QStringLiteral("-t"), QStringLiteral("flipvertical"), in});
    QVERIFY(p.waitForFinished(60000));
    QCOMPARE(p.exitCode(), 0);
    for (const char* name : {"hills.jpg", "sunset.png"})
      QVERIFY2(ReadFile(out + "/" + name) == ReadFile(cliOut + "/" + name), name);
  }

  // Fast decoding checked in the Settings menu reaches the run: a reduced JPEG gives the
  // command line's --fast-decode bytes, which differ from its exact ones.
  void fastDecodeFromTheMenuMatchesTheCommandLine() {
    const QString batch = QStringLiteral(PIXMILL_BATCH_EXE);
    // Skipped at the start, because everything here compares against the command line.
    if (!QFile::exists(batch)) QSKIP("pixmill-batch is not built");
    QTemporaryDir tmp;
    const QString in = tmp.filePath(QStringLiteral("in"));
    QVERIFY(QDir().mkpath(in));
    QVERIFY(QFile::copy(QStringLiteral(PIXMILL_TEST_DATA "/../../examples/hills.jpg"),
                        in + QStringLiteral("/hills.jpg")));
    auto w = Shown();
    w->PendingFiles = QStringList{in};
    w->RunAddImages();
    QCOMPARE(w->Images().Count(), 1);
    w->Tasks().AddTaskEntry(QStringLiteral("resize"), QStringLiteral("Resize"));
    // ResizeType 1 with 25 percent matches the --set values that the command line gets below.
    w->Settings().ResizeType = 1;
    w->Settings().Percent = 25;
    // Checking the menu action alone must make the run decode fast.
    w->findChild<QAction*>(QStringLiteral("FastDecode1"))->setChecked(true);
    const QString out = tmp.filePath(QStringLiteral("out"));
    w->SetOutputFolderChooser([&] { return out; });
    w->btn_StartClick();
    const QByteArray windowBytes = ReadFile(out + QStringLiteral("/hills.jpg"));
    QVERIFY(!windowBytes.isEmpty());

    auto cli = [&](const QString& folder, bool fast) {
      QStringList args{QStringLiteral("-o"), folder, QStringLiteral("-t"), QStringLiteral("resize"),
                       QStringLiteral("--set"), QStringLiteral("Resize.ResizeType=1"),
                       QStringLiteral("--set"), QStringLiteral("Resize.Percent=25")};
      if (fast) args << QStringLiteral("--fast-decode");
      QProcess p;
      p.start(batch, args << in);
      // Returns an empty array when the program fails or times out, so the comparisons then fail.
      return p.waitForFinished(60000) && p.exitCode() == 0 ? ReadFile(folder + "/hills.jpg")
                                                           : QByteArray();
    };
    // The window's output equals the command line's --fast-decode output.
    QCOMPARE(windowBytes, cli(tmp.filePath(QStringLiteral("fast")), true));
    // The exact decode gives different bytes, so the equality above proves fast decoding was
    // actually used.
    QVERIFY(windowBytes != cli(tmp.filePath(QStringLiteral("exact")), false));
  }
};

// QTEST_MAIN supplies main() and runs the private slots in order, calling init before each one.
QTEST_MAIN(TestMain)
#include "test_main.moc"
