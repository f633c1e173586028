/*
 * Builds the Rename editor's single "Name" page, fills it from TaskSettings and, on OK, writes it
 * back into those same settings before queuing a rename task with them. The constructor creates
 * the widgets and lays them out on a grid, then loads the stored values. Accept reads the widgets
 * back in the same order and always returns true.
 */
#include "ui/unit_Rename.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <limits>

#include "tasks/TaskKind.h"
#include "tasks/TaskList.h"
#include "tasks/TaskSettings.h"
#include "ui/EditorFields.h"

using editor::Named;

Tfrm_Rename::Tfrm_Rename(TaskSettings& settings, TaskList& tasks, QWidget* parent)
    : EditorFrame(QStringLiteral("Rename"), parent), settings_(settings), tasks_(tasks) {
  setObjectName(QStringLiteral("frm_Rename"));
  QWidget* page = AddPage(QStringLiteral("Name"), "tab_Name");

  txt_Name_ = Named(new QLineEdit(page), "txt_Name");
  // The name has no length limit (a line edit would cut it at 32767 characters).
  txt_Name_->setMaxLength(std::numeric_limits<int>::max());
  auto* nameLabel = Named(new QLabel(QStringLiteral("File name:"), page), "lbl_Name");
  nameLabel->setBuddy(txt_Name_);
  chk_Prefix_ = Named(new QCheckBox(QStringLiteral("Add folder name as prefix"), page), "chk_Prefix");

  auto* caseLabel = Named(new QLabel(QStringLiteral("Extension case:"), page), "lbl_Extension");
  chk_NoChange_ = Named(new QRadioButton(QStringLiteral("No change"), page), "chk_NoChange");
  chk_Lowercase_ = Named(new QRadioButton(QStringLiteral("Lowercase (.jpg)"), page), "chk_Lowercase");
  chk_Uppercase_ = Named(new QRadioButton(QStringLiteral("Uppercase (.JPG)"), page), "chk_Uppercase");
  caseLabel->setBuddy(chk_NoChange_);
  // The button ids 0, 1 and 2 are the stored Extension values, so button(settings_.Extension)
  // below finds the matching choice; Accept maps the checked button back to the same numbers.
  auto* cases = new QButtonGroup(this);
  cases->addButton(chk_NoChange_, 0);
  cases->addButton(chk_Lowercase_, 1);
  cases->addButton(chk_Uppercase_, 2);

  auto* grid = new QGridLayout(page);
  // Column 0 is only a 16-pixel indent for the radio buttons, which start in column 1 under the
  // label; column 2 takes all spare width.
  grid->setColumnMinimumWidth(0, 16);
  grid->setColumnStretch(2, 1);
  grid->addWidget(nameLabel, 0, 0, 1, 3);
  grid->addWidget(txt_Name_, 1, 0, 1, 3);
  grid->addWidget(chk_Prefix_, 2, 0, 1, 3);
  grid->setRowMinimumHeight(3, 10);
  grid->addWidget(caseLabel, 4, 0, 1, 3);
  grid->addWidget(chk_NoChange_, 5, 1, 1, 2);
  grid->addWidget(chk_Lowercase_, 6, 1, 1, 2);
  grid->addWidget(chk_Uppercase_, 7, 1, 1, 2);
  grid->setRowStretch(8, 1);

  // Opening: an extension case outside the list leaves "No change".
  txt_Name_->setText(settings_.RenameName);
  // setText leaves the cursor at the end; moving it to 0 makes a long name show its beginning.
  txt_Name_->setCursorPosition(0);
  chk_Prefix_->setChecked(settings_.Prefix);
  QAbstractButton* chosen = cases->button(settings_.Extension);
  (chosen ? chosen : chk_NoChange_)->setChecked(true);
  txt_Name_->setFocus();
}

bool Tfrm_Rename::Accept() {
  settings_.RenameName = txt_Name_->text();
  settings_.Prefix = chk_Prefix_->isChecked();
  // Uppercase is tested first and neither checked gives 0, the same ids the button group uses.
  settings_.Extension = chk_Uppercase_->isChecked() ? 2 : chk_Lowercase_->isChecked() ? 1 : 0;
  // Called only after every field is written, so the task is added with the values just chosen.
  tasks_.AddTask(QLatin1String(TaskKeywords::Rename), settings_);
  return true;
}
