#pragma once
// The Tasks dialog: the catalogue of the fifteen task kinds as 24 x 24 icons in the groups
// "General" and "Effects" (`lw_Tasks`, one item selectable at a time), with the buttons
// "Add" (`btn_OK`, enabled while an item is selected), "Done" (`btn_Cancel`, Esc) and
// "Help" (`btn_Help`). Choosing an item (Add, a double click on the list, Enter in the
// list) opens the kind's editor or adds its entry at once; the dialog then stays open with
// the same item selected when "Multiple Task Selection" is checked, and closes otherwise
// (also when nothing was selected). Done closes it; closing adds nothing.
//
// Also here: the one place that maps a kind to what choosing it does, shared by the
// dialog, the task menu of the main window and a double click on its task list.
#include <QDialog>
#include <functional>
#include <optional>

#include "tasks/TaskKind.h"

class QListView;
class QPushButton;
class QStandardItemModel;
class TaskListModel;
struct TaskSettings;

// Opens the editor of `kind` modally over `parent`: Resize, Watermark, Convert, Rename, and
// the Effects editor with only the tab of a rotate, colorize, adjustment, crop, filter or
// round kind. What the editor adds on OK goes into `tasks`. Returns the row of the entry it
// added or replaced, -1 when it added nothing (cancelled, or a kind without an editor, for
// which nothing opens).
int OpenTaskEditor(TaskKind kind, TaskSettings& settings, TaskListModel& tasks, QWidget* parent);
// Choosing a kind: its editor, or for a kind without one its entry with the fixed caption
// at once. Returns the row of the new entry or -1.
int ChooseTaskKind(TaskKind kind, TaskSettings& settings, TaskListModel& tasks, QWidget* parent);

class Tfrm_Task : public QDialog {
  Q_OBJECT
 public:
  // `multipleSelection` answers whether "Multiple Task Selection" is checked; it is asked
  // each time an item is chosen.
  Tfrm_Task(TaskSettings& settings, TaskListModel& tasks, std::function<bool()> multipleSelection,
            QWidget* parent = nullptr);

  // The kind of the selected item; nullopt without a selection.
  std::optional<TaskKind> SelectedKind() const;
  // Selects the item of `kind` (nullopt: clears the selection).
  void SelectKind(std::optional<TaskKind> kind);
  // The list's rect of the item of `kind` (tests click and double-click it).
  QRect ItemRect(TaskKind kind) const;

 public slots:
  void btn_OKClick();
  void btn_CancelClick();
  void btn_HelpClick();
  void lw_TasksDblClick();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void ChooseItem();
  void lw_TasksSelectItem();
  QSize ClientSize() const;

  TaskSettings& settings_;
  TaskListModel& tasks_;
  std::function<bool()> multipleSelection_;
  QStandardItemModel* items_ = nullptr;
  QListView* lw_Tasks = nullptr;
  QPushButton* btn_OK = nullptr;
  QPushButton* btn_Cancel = nullptr;
  QPushButton* btn_Help = nullptr;

 public:
  void setVisible(bool visible) override;
};
