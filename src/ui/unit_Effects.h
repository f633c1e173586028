#pragma once
// The Effects editor: one tab per effect with parameters ("Rotate", "Colorize",
// "Adjustment", "Crop", "Filter", "Round"), always opened for one kind. All tabs start
// hidden; the kind given to the constructor makes its tab the only visible one. OK visits
// the tabs in that order and, for each visible tab, stores its fields into TaskSettings and
// adds (or replaces) that kind's entry; fields of hidden tabs are left as they are, so the
// Colorize and Adjustment saturations never overwrite each other. Cancel stores nothing.
//
// Values read from the settings file are taken as they stand, so the editor opens on
// anything: a number outside its field's range is shown clamped, a rotation outside 0..2
// shows "90 degrees" and a filter index outside the list shows "None"; OK therefore never
// stores a value outside the range the tab shows.
//
// Created afresh for every opening, for one kind:
// `Tfrm_Effects dlg(settings, tasks, TaskKind::Crop, parent); dlg.exec();`
#include <QString>
#include <array>

#include "tasks/TaskKind.h"
#include "ui/EditorFrame.h"

class QComboBox;
class QRadioButton;
class IntField;
class TaskList;
struct TaskSettings;

class Tfrm_Effects : public EditorFrame {
  Q_OBJECT
 public:
  // Opens with the tab of `kind` visible (rotate, colorize, adjustment, crop, filter or
  // round; any other kind leaves every tab hidden and OK adds nothing). `settings` is read
  // now and written on OK; the entry goes into `tasks`.
  Tfrm_Effects(TaskSettings& settings, TaskList& tasks, TaskKind kind, QWidget* parent = nullptr);

  // True for the six kinds that have a tab here.
  static bool HasTab(TaskKind kind);
  // Shows or hides the tab of `kind` (no effect for a kind without a tab).
  void SetTabVisible(TaskKind kind, bool visible);
  bool IsTabVisible(TaskKind kind) const;

 protected:
  bool Accept() override;

 private:
  void BuildTabs();
  void FormCreate();
  void StoreTab(TaskKind kind);

  TaskSettings& settings_;
  TaskList& tasks_;
  // The pages in tab order: Rotate, Colorize, Adjustment, Crop, Filter, Round.
  std::array<QWidget*, 6> tabs_{};

  QRadioButton* chk_90 = nullptr;
  QRadioButton* chk_180 = nullptr;
  QRadioButton* chk_270 = nullptr;
  IntField* txt_Hue = nullptr;
  IntField* txt_Saturation = nullptr;
  IntField* txt_Luminosity = nullptr;
  IntField* txt_Brightness = nullptr;
  IntField* txt_Contrast = nullptr;
  IntField* txt_Saturation2 = nullptr;
  IntField* txt_X1 = nullptr;
  IntField* txt_Y1 = nullptr;
  IntField* txt_X2 = nullptr;
  IntField* txt_Y2 = nullptr;
  QComboBox* cb_Filter = nullptr;
  IntField* txt_RoundWidth = nullptr;
  IntField* txt_RoundHeight = nullptr;
};
