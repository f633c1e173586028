#pragma once
// The Watermark editor: a modal dialog that sets the watermark parameters of TaskSettings
// and puts the "watermark" task into the task list.
//
// Page "Image" holds the watermark image's path (typed, or chosen with "..." in a file
// dialog whose preview decodes the selected file with this program's readers on a worker
// thread), its position, opacity and margins; page "Text" the text, its font ("Font...":
// the font dialog; "Color...": the text colour, which the font dialog does not offer), the
// "Use file name as text" switch, the position, margins and angle.
//
// Opening takes the stored values, brought into the ranges the fields show (a position
// outside the list, a margin of 20000, a font height no font dialog offers), so that OK
// never hands the engine a value the editor could not show. The font and colour dialogs
// change a working copy only; OK stores every field first (the font included), then builds
// the caption: with neither image nor text nor "Use file name as text" it shows the refusal
// and stays open, the stored fields staying stored; otherwise it adds the entry and closes.
// Cancel stores nothing.
//
// The font's size is a character height in pixels; the font dialog works in whole points.
// The two are converted at 96 pixels per inch, and a size the user did not change keeps its
// exact pixel height (19 pixels shows as 14 points and stays 19). Likewise a family the
// system does not have (the dialog shows a substitute) or a style the dialog cannot show
// stays as stored unless the user picks another.
//
// Created afresh for every opening: `Tfrm_Watermark dlg(settings, tasks, parent); dlg.exec();`
#include <QFont>
#include <QString>

#include "tasks/TaskSettings.h"
#include "ui/EditorFrame.h"

class QCheckBox;
class QComboBox;
class QFileDialog;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class IntField;
class TaskList;

// The largest size the font dialog offers, in points, and the pixel heights it stands for.
inline constexpr int kFontDialogMaxPoints = 512;
int FontPointsFromPixels(int pixelHeight);  // rounded, 1..kFontDialogMaxPoints
int FontPixelsFromPoints(int points);       // rounded
// The pixel heights the editor can hold: those of 1 .. kFontDialogMaxPoints points.
int MaxFontPixelHeight();
// A stored font brought into what the editor shows: the height as a positive number within
// 1..MaxFontPixelHeight(), the colour without bits above 0xFFFFFF.
WatermarkFont SanitizedWatermarkFont(const WatermarkFont& font);
// The QFont the font dialog opens with: the family (with the face of the stored style
// chosen by its name where the family has one), the size in points and the effects.
QFont FontDialogFont(const WatermarkFont& font);
// The font after the dialog: each property the user changed (the dialog's result differs
// from what it showed on opening) is taken from `chosen`, everything else stays as in
// `before`. Colour and character set are not the dialog's and always stay.
WatermarkFont ApplyFontDialogChoice(const WatermarkFont& before, const QFont& shown, const QFont& chosen);
// "Tahoma, 19 px" with ", Bold", ", Italic", ", Underline", ", Strikeout" as set.
QString WatermarkFontSummary(const WatermarkFont& font);

class Tfrm_Watermark : public EditorFrame {
  Q_OBJECT
 public:
  Tfrm_Watermark(TaskSettings& settings, TaskList& tasks, QWidget* parent = nullptr);

  // The working copy of the font that OK stores.
  const WatermarkFont& WorkingFont() const { return font_; }
  // The image file dialog as Browse shows it (not yet shown; the caller owns it): one
  // existing file, the image filter on its first entry, the preview beside the file list,
  // opened on the folder of the path in txt_Image.
  QFileDialog* CreateImageDialog();

 public slots:
  void btn_BrowseClick();
  void btn_FontClick();
  void btn_FontColorClick();

 protected:
  bool Accept() override;

 private:
  QWidget* BuildImagePage();
  QWidget* BuildTextPage();
  void FormCreate();
  void ShowFont();

  TaskSettings& settings_;
  TaskList& tasks_;
  WatermarkFont font_;

  QLineEdit* txt_Image_ = nullptr;
  QPushButton* btn_Browse_ = nullptr;
  QComboBox* cb_Position_ = nullptr;
  IntField* txt_Opacity_ = nullptr;
  IntField* txt_MarginX_ = nullptr;
  IntField* txt_MarginY_ = nullptr;

  QPlainTextEdit* mem_Text_ = nullptr;
  QPushButton* btn_Font_ = nullptr;
  QPushButton* btn_FontColor_ = nullptr;
  QLabel* lbl_FontName_ = nullptr;
  QCheckBox* chk_Filename_ = nullptr;
  QComboBox* cb_Position1_ = nullptr;
  IntField* txt_MarginX1_ = nullptr;
  IntField* txt_MarginY1_ = nullptr;
  IntField* txt_Rotate_ = nullptr;
};
