/*
 * Builds the Resize editor from two pages, fills it from TaskSettings, and on OK writes every
 * field back before queuing a resize task. The constructor builds both pages, loads the numbers,
 * filter, switches and unit, then picks the mode through SetMode, which checks that mode's radio
 * button and enables only its labels, fields and buttons. The "Percent..." and "Size..." buttons
 * open preset menus through PopupBelow, which records when each menu closed; eventFilter reads
 * those timers to drop the press that closed a menu. Accept stores the mode as ResizeType 1, 2 or
 * 3 and the filter as its index in kFilterItems.
 */
#include "ui/unit_Resize.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QGridLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>
#include <array>

#include "tasks/TaskKind.h"
#include "tasks/TaskList.h"
#include "tasks/TaskSettings.h"
#include "ui/EditorFields.h"
#include "ui/IntField.h"

namespace {

// The filter list by stored index; "Bilinear " keeps its trailing blank.
constexpr std::array<const char*, 12> kFilterItems = {
    "None",     "Linear",  "FastLinear", "Triangle",  "Hermite",  "Bell",
    "BSpline",  "Lanczos3", "Mitchell",  "Nearest",   "Bilinear ", "Bicubic"};
// Used when the stored filter index falls outside 0..11.
constexpr int kDefaultFilter = 7;  // Lanczos3, the form's own selection

// One entry of the "Size..." menu: its caption and the width and height it writes into the two
// pixel fields.
struct SizePreset {
  const char* text;
  int width;
  int height;
};
// Each width and height lies within the pixel fields' 1..9999 range.
constexpr std::array<SizePreset, 10> kSizePresets = {{
    {"320 x 240", 320, 240},
    {"640 x 480", 640, 480},
    {"800 x 600", 800, 600},
    {"1024 x 768", 1024, 768},
    {"1280 x 800", 1280, 800},
    {"1280 x 1024", 1280, 1024},
    {"1366 x 768", 1366, 768},
    {"1440 x 900", 1440, 900},
    {"1600 x 1200", 1600, 1200},
    {"1920 x 1080", 1920, 1080},
}};

// One entry of the "Percent..." menu; the caption may carry a note, and only percent is written
// into the field.
struct PercentPreset {
  const char* text;
  int percent;
};
// Every value lies within the percentage field's 1..1000 range.
constexpr std::array<PercentPreset, 7> kPercentPresets = {{
    {"10%", 10},
    {"25%", 25},
    {"50% (Half size)", 50},
    {"75%", 75},
    {"100%", 100},
    {"150%", 150},
    {"200% (Double size)", 200},
}};

// Row indices of cb_Inches_ in the order BuildResizePage adds them; IsInInches is stored as true
// only when row 0 is chosen.
constexpr int kInchesItem = 0;
constexpr int kCmItem = 1;

using editor::BuddyLabel;
using editor::Named;
using editor::SizeNumberField;

}  // namespace

Tfrm_Resize::Tfrm_Resize(TaskSettings& settings, TaskList& tasks, QWidget* parent)
    : EditorFrame(QStringLiteral("Resize"), parent), settings_(settings), tasks_(tasks) {
  setObjectName(QStringLiteral("frm_Resize"));
  // Both pages must be built first, because every field pointer the code below uses is created
  // there.
  BuildResizePage();
  BuildSettingsPage();

  // Opening: the stored values, clamped by the fields; a filter or mode outside its list
  // leaves the form's own choice (Lanczos3, percentage).
  txt_Percent_->SetValue(settings_.Percent);
  txt_Width_->SetValue(settings_.WidthPixels);
  txt_Height_->SetValue(settings_.HeightPixels);
  txt_WidthInches_->SetValue(settings_.WidthInches);
  txt_HeightInches_->SetValue(settings_.HeightInches);
  txt_DPI_->SetValue(settings_.DPI);
  // For example, a stored filter of 12 or -1 is outside 0..11 and selects index 7.
  const bool filterKnown = settings_.ResizeFilter >= 0 && settings_.ResizeFilter < int(kFilterItems.size());
  cb_Filter_->setCurrentIndex(filterKnown ? settings_.ResizeFilter : kDefaultFilter);
  chk_Proportions_->setChecked(settings_.Proportions);
  chk_NoEnlarge_->setChecked(settings_.NoEnlarge);
  {
    // Blocked so the index change does not call cb_InchesChange through the signal; the direct
    // call after the block relabels once, even when the index did not change.
    const QSignalBlocker block(cb_Inches_);
    cb_Inches_->setCurrentIndex(settings_.IsInInches ? kInchesItem : kCmItem);
  }
  cb_InchesChange();
  // ResizeType 2 is pixels and 3 is inches / cm; 1 and any other value give percentage, the same
  // codes Accept writes.
  switch (settings_.ResizeType) {
    case 2:
      SetMode(Mode::Pixels);
      break;
    case 3:
      SetMode(Mode::Inches);
      break;
    default:
      SetMode(Mode::Percent);
      break;
  }
  // The dialog opens on the first page, Resize.
  Pages()->setCurrentIndex(0);
  // Focus starts on the chosen mode, so arrows and Tab go on from there.
  (chk_Pixels_->isChecked() ? chk_Pixels_ : chk_Inches_->isChecked() ? chk_Inches_ : chk_percent_)->setFocus();
}

QWidget* Tfrm_Resize::BuildResizePage() {
  QWidget* page = AddPage(QStringLiteral("Resize"), "tab_Resize");

  chk_percent_ = Named(new QRadioButton(QStringLiteral("Resize by percentage"), page), "chk_percent");
  txt_Percent_ = Named(new IntField(1, 1000, 50, page), "txt_Percent");
  lbl_Percent_ = BuddyLabel(QStringLiteral("Percentage (%):"), "lbl_Percent", txt_Percent_, page);
  btn_Percent_ = Named(new QPushButton(QStringLiteral("Percent..."), page), "btn_Percent");

  chk_Pixels_ = Named(new QRadioButton(QStringLiteral("Resize by pixels"), page), "chk_Pixels");
  txt_Width_ = Named(new IntField(1, 9999, 1280, page), "txt_Width");
  lbl_Width_ = BuddyLabel(QStringLiteral("Width (in pixels):"), "lbl_Width", txt_Width_, page);
  txt_Height_ = Named(new IntField(1, 9999, 1024, page), "txt_Height");
  lbl_Height_ = BuddyLabel(QStringLiteral("Height (in pixels):"), "lbl_Height", txt_Height_, page);
  btn_Size_ = Named(new QPushButton(QStringLiteral("Size..."), page), "btn_Size");

  chk_Inches_ = Named(new QRadioButton(QStringLiteral("Resize by inches / cm"), page), "chk_Inches");
  txt_WidthInches_ = Named(new IntField(1, 9999, 6, page), "txt_WidthInches");
  lbl_WidthInches_ =
      BuddyLabel(QStringLiteral("Width (in inches):"), "lbl_WidthInches", txt_WidthInches_, page);
  txt_HeightInches_ = Named(new IntField(1, 9999, 4, page), "txt_HeightInches");
  lbl_HeightInches_ =
      BuddyLabel(QStringLiteral("Height (in inches):"), "lbl_HeightInches", txt_HeightInches_, page);
  cb_Inches_ = Named(new QComboBox(page), "cb_Inches");
  cb_Inches_->addItems({QStringLiteral("inches"), QStringLiteral("cm")});
  cb_Inches_->setAccessibleName(QStringLiteral("Unit"));
  txt_DPI_ = Named(new IntField(1, 9999, 300, page), "txt_DPI");
  lbl_DPI_ = BuddyLabel(QStringLiteral("DPI"), "lbl_DPI", txt_DPI_, page);

  for (IntField* f : {txt_Percent_, txt_Width_, txt_Height_, txt_WidthInches_, txt_HeightInches_, txt_DPI_})
    SizeNumberField(f);

  // The group keeps exactly one mode checked. Only their clicked signals, which come from the user
  // and not from setChecked, reach the mode slots, so SetMode's own setChecked does not call them
  // again.
  auto* modes = new QButtonGroup(this);
  modes->addButton(chk_percent_);
  modes->addButton(chk_Pixels_);
  modes->addButton(chk_Inches_);
  chk_percent_->setChecked(true);
  connect(chk_percent_, &QRadioButton::clicked, this, &Tfrm_Resize::chk_percentClick);
  connect(chk_Pixels_, &QRadioButton::clicked, this, &Tfrm_Resize::chk_PixelsClick);
  connect(chk_Inches_, &QRadioButton::clicked, this, &Tfrm_Resize::chk_InchesClick);
  // A unit change only relabels the width and height fields; their numbers are not converted.
  connect(cb_Inches_, &QComboBox::currentIndexChanged, this, &Tfrm_Resize::cb_InchesChange);
  connect(btn_Size_, &QPushButton::clicked, this, &Tfrm_Resize::btn_SizeClick);
  connect(btn_Percent_, &QPushButton::clicked, this, &Tfrm_Resize::btn_PercentClick);
  // Lets eventFilter see presses on the two preset buttons before the buttons handle them.
  btn_Size_->installEventFilter(this);
  btn_Percent_->installEventFilter(this);

  mnu_Size_ = Named(new QMenu(this), "mnu_Size");
  for (const SizePreset& p : kSizePresets) {
    QAction* a = mnu_Size_->addAction(QLatin1String(p.text));
    // p is captured by value, so each action keeps its own preset after the loop ends; for example
    // "800 x 600" sets width 800 and height 600.
    connect(a, &QAction::triggered, this, [this, p] {
      txt_Width_->SetValue(p.width);
      txt_Height_->SetValue(p.height);
    });
  }
  mnu_Percent_ = Named(new QMenu(this), "mnu_Percent");
  for (const PercentPreset& p : kPercentPresets) {
    QAction* a = mnu_Percent_->addAction(QLatin1String(p.text));
    connect(a, &QAction::triggered, this, [this, p] { txt_Percent_->SetValue(p.percent); });
  }

  // Mode switch, then its fields indented beneath it: label, field, and the preset button
  // or unit choice on the right.
  auto* grid = new QGridLayout(page);
  grid->setColumnMinimumWidth(0, 16);
  grid->setColumnStretch(4, 1);
  grid->setHorizontalSpacing(8);
  int row = 0;
  // Each mode after the first gets a 6-pixel spacer row above it; the radio button spans all five
  // columns.
  auto modeRow = [&](QRadioButton* radio) {
    if (row > 0) grid->setRowMinimumHeight(row++, 6);
    grid->addWidget(radio, row++, 0, 1, 5);
  };
  // Label in column 1, field in column 2, optional button or unit box in column 3; column 0 is the
  // indent and column 4 takes spare width.
  auto fieldRow = [&](QLabel* label, IntField* field, QWidget* extra) {
    grid->addWidget(label, row, 1);
    grid->addWidget(field, row, 2);
    if (extra) grid->addWidget(extra, row, 3);
    ++row;
  };
  modeRow(chk_percent_);
  fieldRow(lbl_Percent_, txt_Percent_, btn_Percent_);
  modeRow(chk_Pixels_);
  fieldRow(lbl_Width_, txt_Width_, nullptr);
  fieldRow(lbl_Height_, txt_Height_, btn_Size_);
  modeRow(chk_Inches_);
  fieldRow(lbl_WidthInches_, txt_WidthInches_, cb_Inches_);
  fieldRow(lbl_HeightInches_, txt_HeightInches_, nullptr);
  fieldRow(lbl_DPI_, txt_DPI_, nullptr);
  // The stretch row below the last field keeps every row at the top of the page.
  grid->setRowStretch(row, 1);

  // Tab order follows the rows: each mode switch, then its fields and button.
  QWidget* order[] = {chk_percent_, txt_Percent_,     btn_Percent_,      chk_Pixels_,
                      txt_Width_,   txt_Height_,      btn_Size_,         chk_Inches_,
                      txt_WidthInches_, cb_Inches_,   txt_HeightInches_, txt_DPI_};
  // Links each neighbouring pair of the array, so Tab moves through it in order.
  for (size_t i = 1; i < std::size(order); ++i) setTabOrder(order[i - 1], order[i]);
  return page;
}

QWidget* Tfrm_Resize::BuildSettingsPage() {
  QWidget* page = AddPage(QStringLiteral("Settings"), "tab_Settings");
  cb_Filter_ = Named(new QComboBox(page), "cb_Filter");
  // Items are added in kFilterItems order, so the combo index is the stored ResizeFilter value.
  for (const char* item : kFilterItems) cb_Filter_->addItem(QLatin1String(item));
  auto* filterLabel = BuddyLabel(QStringLiteral("Apply filter:"), "lbl_Filter", cb_Filter_, page);
  chk_Proportions_ = Named(new QCheckBox(QStringLiteral("Preserve aspect ratio"), page), "chk_Proportions");
  // On until the constructor applies the stored Proportions.
  chk_Proportions_->setChecked(true);
  chk_NoEnlarge_ = Named(new QCheckBox(QStringLiteral("Do not enlarge smaller images"), page), "chk_NoEnlarge");

  auto* filterRow = new QHBoxLayout;
  filterRow->addWidget(filterLabel);
  filterRow->addWidget(cb_Filter_);
  filterRow->addStretch(1);
  auto* column = new QVBoxLayout(page);
  column->addLayout(filterRow);
  column->addSpacing(6);
  column->addWidget(chk_Proportions_);
  column->addWidget(chk_NoEnlarge_);
  column->addStretch(1);
  return page;
}

// For example, Mode::Inches checks chk_Inches_, disables the percentage and pixel rows with their
// preset buttons, and enables both inch fields, the unit box and DPI.
void Tfrm_Resize::SetMode(Mode mode) {
  const bool percent = mode == Mode::Percent;
  const bool pixels = mode == Mode::Pixels;
  const bool inches = mode == Mode::Inches;
  (percent ? chk_percent_ : pixels ? chk_Pixels_ : chk_Inches_)->setChecked(true);
  for (QWidget* w : {static_cast<QWidget*>(lbl_Percent_), static_cast<QWidget*>(txt_Percent_),
                     static_cast<QWidget*>(btn_Percent_)})
    w->setEnabled(percent);
  for (QWidget* w : {static_cast<QWidget*>(lbl_Width_), static_cast<QWidget*>(txt_Width_),
                     static_cast<QWidget*>(lbl_Height_), static_cast<QWidget*>(txt_Height_),
                     static_cast<QWidget*>(btn_Size_)})
    w->setEnabled(pixels);
  for (QWidget* w : {static_cast<QWidget*>(lbl_WidthInches_), static_cast<QWidget*>(txt_WidthInches_),
                     static_cast<QWidget*>(lbl_HeightInches_), static_cast<QWidget*>(txt_HeightInches_),
                     static_cast<QWidget*>(cb_Inches_), static_cast<QWidget*>(lbl_DPI_),
                     static_cast<QWidget*>(txt_DPI_)})
    w->setEnabled(inches);
}

void Tfrm_Resize::chk_percentClick() { SetMode(Mode::Percent); }
void Tfrm_Resize::chk_PixelsClick() { SetMode(Mode::Pixels); }
void Tfrm_Resize::chk_InchesClick() { SetMode(Mode::Inches); }

// The numbers stay as they are; only the unit in the labels changes.
void Tfrm_Resize::cb_InchesChange() {
  // Any index other than the cm row, including -1, gives the inch labels.
  const bool cm = cb_Inches_->currentIndex() == kCmItem;
  lbl_WidthInches_->setText(cm ? QStringLiteral("Width (in cm)") : QStringLiteral("Width (in inches)"));
  lbl_HeightInches_->setText(cm ? QStringLiteral("Height (in cm)") : QStringLiteral("Height (in inches)"));
}

void Tfrm_Resize::PopupBelow(QPushButton* button, QMenu* menu, QElapsedTimer& closed) {
  // The close is timed as the menu hides, before a press that closed it can reach the
  // button again, and once more when the menu's loop has returned.
  const QMetaObject::Connection c = connect(menu, &QMenu::aboutToHide, this, [&closed] { closed.start(); });
  // exec runs the menu's own event loop and returns only once the menu has closed.
  menu->exec(button->mapToGlobal(QPoint(0, button->height())));
  disconnect(c);
  closed.start();
}

void Tfrm_Resize::btn_SizeClick() { PopupBelow(btn_Size_, mnu_Size_, sizeClosed_); }
void Tfrm_Resize::btn_PercentClick() { PopupBelow(btn_Percent_, mnu_Percent_, percentClosed_); }

// Checks double clicks as well as presses, since a quick second click on a button can arrive as a
// double click.
bool Tfrm_Resize::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick) {
    const QElapsedTimer* closed = watched == btn_Size_      ? &sizeClosed_
                                  : watched == btn_Percent_ ? &percentClosed_
                                                            : nullptr;
    const auto* mouse = static_cast<QMouseEvent*>(event);
    // Swallowed only for the left button, on one of the two preset buttons, within kReopenGuardMs
    // of that button's menu closing. For example, a press 60 ms after the Size menu hid is
    // dropped, while one at 150 ms reaches the button. A timer that was never started, because the
    // menu was never opened, swallows nothing.
    if (closed && mouse->button() == Qt::LeftButton && closed->isValid() &&
        closed->elapsed() <= kReopenGuardMs)
      return true;
  }
  // Every other event goes on to EditorFrame's own filtering.
  return EditorFrame::eventFilter(watched, event);
}

bool Tfrm_Resize::Accept() {
  // 1 is percentage, the code the constructor's default branch maps back to Mode::Percent.
  settings_.ResizeType = chk_Pixels_->isChecked() ? 2 : chk_Inches_->isChecked() ? 3 : 1;
  // Every field, whatever the mode, read from what the edits show (clamped).
  settings_.Percent = txt_Percent_->Value();
  settings_.WidthPixels = txt_Width_->Value();
  settings_.HeightPixels = txt_Height_->Value();
  settings_.WidthInches = txt_WidthInches_->Value();
  settings_.HeightInches = txt_HeightInches_->Value();
  settings_.DPI = txt_DPI_->Value();
  // The combo holds exactly the kFilterItems entries, so the stored index stays in 0..11.
  settings_.ResizeFilter = cb_Filter_->currentIndex();
  settings_.Proportions = chk_Proportions_->isChecked();
  settings_.NoEnlarge = chk_NoEnlarge_->isChecked();
  // Only the unit flag is stored; the width and height numbers keep whatever the fields show.
  settings_.IsInInches = cb_Inches_->currentIndex() == kInchesItem;
  tasks_.AddTask(QLatin1String(TaskKeywords::Resize), settings_);
  return true;
}
