#pragma once
// The Rename editor: a modal dialog that sets the base name of the output files, whether
// the source folder's name goes in front of it, and the case of the extension, then puts
// the "rename" task into the task list. The name is free text of any length, stored as
// typed (also empty or blanks); what it means for the output names is decided when the
// run builds them. Cancel stores nothing.
//
// Created afresh for every opening: `Tfrm_Rename dlg(settings, tasks, parent); dlg.exec();`
#include "ui/EditorFrame.h"

class QCheckBox;
class QLineEdit;
class QRadioButton;
class TaskList;
struct TaskSettings;

class Tfrm_Rename : public EditorFrame {
  Q_OBJECT
 public:
  Tfrm_Rename(TaskSettings& settings, TaskList& tasks, QWidget* parent = nullptr);

 protected:
  bool Accept() override;

 private:
  TaskSettings& settings_;
  TaskList& tasks_;
  QLineEdit* txt_Name_ = nullptr;
  QCheckBox* chk_Prefix_ = nullptr;
  QRadioButton* chk_NoChange_ = nullptr;
  QRadioButton* chk_Lowercase_ = nullptr;
  QRadioButton* chk_Uppercase_ = nullptr;
};
