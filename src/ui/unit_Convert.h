#pragma once
// The Convert editor: the output format and every encoding option of TaskSettings on one
// page "Format". The drop-down `cb_Format` chooses the format; below it the option panel of
// that format alone is visible (`pnl_JPEG`, `pnl_PNG`, `pnl_BMP`, `pnl_Gif`, `pnl_TIF`,
// `pnl_WebP`, `pnl_AVIF`, `pnl_HEIC`, `pnl_JXL`). The options apply to every save of a run
// (a source kept in its own format uses them too), so OK stores every field, those of the
// hidden panels included, and then adds (or replaces) the "convert" entry of the task list
// with the caption of the chosen format. Cancel stores nothing.
//
// Values read from the settings file are taken as they stand, so the editor opens on
// anything: a number outside its field's range is shown clamped, an option index outside
// its list shows the list's initial item, and a format outside 0..8 opens with no format
// and no panel. OK without a format is refused with a warning (the dialog stays open and
// nothing is stored), so no entry ever names a format the run cannot write.
//
// Created afresh for every opening: `Tfrm_Convert dlg(settings, tasks, parent); dlg.exec();`

#include "ui/EditorFrame.h"

class QCheckBox;
class QComboBox;
class QWidget;
class IntField;
class TaskList;
struct TaskSettings;

class Tfrm_Convert : public EditorFrame {
  Q_OBJECT
 public:
  // `settings` is read now and written on OK; the entry goes into `tasks`.
  Tfrm_Convert(TaskSettings& settings, TaskList& tasks, QWidget* parent = nullptr);

  // The text of the refusal when OK is pressed with no format chosen.
  static QString NoFormatText();

 public slots:
  // Shows the option panel of the selected format and hides the others.
  void cb_FormatSelect();

 protected:
  bool Accept() override;

 private:
  void BuildPage();
  void FormCreate();

  TaskSettings& settings_;
  TaskList& tasks_;

  QComboBox* cb_Format = nullptr;
  QWidget* pnl_JPEG = nullptr;
  QWidget* pnl_PNG = nullptr;
  QWidget* pnl_BMP = nullptr;
  QWidget* pnl_Gif = nullptr;
  QWidget* pnl_TIF = nullptr;
  QComboBox* cb_ColorSpace = nullptr;
  QComboBox* cb_DCT = nullptr;
  IntField* txt_Quality = nullptr;
  IntField* txt_Smooth = nullptr;
  QCheckBox* chk_Huffman = nullptr;
  QCheckBox* chk_progressive = nullptr;
  QComboBox* cb_PNGFilter = nullptr;
  IntField* txt_PNGCompression = nullptr;
  QCheckBox* chk_PNGInterlaced = nullptr;
  QComboBox* cb_BMPCompression = nullptr;
  QCheckBox* chk_GIFInterlaced = nullptr;
  QComboBox* cb_TIFCompression = nullptr;
  QWidget* pnl_WebP = nullptr;
  QWidget* pnl_AVIF = nullptr;
  QWidget* pnl_HEIC = nullptr;
  QWidget* pnl_JXL = nullptr;
  IntField* txt_WebPQuality = nullptr;
  QCheckBox* chk_WebPLossless = nullptr;
  IntField* txt_AVIFQuality = nullptr;
  IntField* txt_AVIFSpeed = nullptr;
  IntField* txt_HEICQuality = nullptr;
  IntField* txt_JXLDistance = nullptr;
  QCheckBox* chk_JXLLossless = nullptr;
  IntField* txt_JXLEffort = nullptr;
};
