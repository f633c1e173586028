#pragma once
// The Resize editor: a modal dialog that sets the resize parameters of TaskSettings and
// puts the "resize" task into the task list. Page "Resize" chooses the mode (percentage,
// pixels, inches / cm; only the chosen mode's fields are enabled) and holds the six numeric
// fields with the "Percent..." and "Size..." preset menus; page "Settings" holds the filter,
// the aspect-ratio switch and "Do not enlarge smaller images". OK stores every field
// whatever the mode (the hidden modes' values are kept for the next time) and adds the
// entry with the caption of the chosen mode; Cancel stores nothing.
//
// Created afresh for every opening: `Tfrm_Resize dlg(settings, tasks, parent); dlg.exec();`
#include <QElapsedTimer>
#include <QString>

#include "ui/EditorFrame.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QMenu;
class QPushButton;
class QRadioButton;
class IntField;
class TaskList;
struct TaskSettings;

class Tfrm_Resize : public EditorFrame {
  Q_OBJECT
 public:
  Tfrm_Resize(TaskSettings& settings, TaskList& tasks, QWidget* parent = nullptr);

  // A press on a preset button this soon after its menu closed is the click that closed
  // the menu; it is swallowed so the menu does not open again at once.
  static constexpr int kReopenGuardMs = 100;

 public slots:
  void chk_percentClick();
  void chk_PixelsClick();
  void chk_InchesClick();
  void cb_InchesChange();
  void btn_SizeClick();
  void btn_PercentClick();

 protected:
  bool Accept() override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  enum class Mode { Percent, Pixels, Inches };
  void SetMode(Mode mode);
  // Opens `menu` below `button` and records when it closed.
  void PopupBelow(QPushButton* button, QMenu* menu, QElapsedTimer& closed);
  QWidget* BuildResizePage();
  QWidget* BuildSettingsPage();

  TaskSettings& settings_;
  TaskList& tasks_;

  QRadioButton* chk_percent_ = nullptr;
  QRadioButton* chk_Pixels_ = nullptr;
  QRadioButton* chk_Inches_ = nullptr;
  QLabel* lbl_Percent_ = nullptr;
  IntField* txt_Percent_ = nullptr;
  QPushButton* btn_Percent_ = nullptr;
  QLabel* lbl_Width_ = nullptr;
  IntField* txt_Width_ = nullptr;
  QLabel* lbl_Height_ = nullptr;
  IntField* txt_Height_ = nullptr;
  QPushButton* btn_Size_ = nullptr;
  QLabel* lbl_WidthInches_ = nullptr;
  IntField* txt_WidthInches_ = nullptr;
  QLabel* lbl_HeightInches_ = nullptr;
  IntField* txt_HeightInches_ = nullptr;
  QComboBox* cb_Inches_ = nullptr;
  QLabel* lbl_DPI_ = nullptr;
  IntField* txt_DPI_ = nullptr;
  QComboBox* cb_Filter_ = nullptr;
  QCheckBox* chk_Proportions_ = nullptr;
  QCheckBox* chk_NoEnlarge_ = nullptr;
  QMenu* mnu_Size_ = nullptr;
  QMenu* mnu_Percent_ = nullptr;
  QElapsedTimer sizeClosed_;
  QElapsedTimer percentClosed_;
};
