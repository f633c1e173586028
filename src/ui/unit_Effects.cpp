/*
 * Builds the Effects editor as six tab pages in a fixed order (Rotate, Colorize, Adjustment, Crop,
 * Filter, Round) and keeps each page pointer in tabs_, so TabIndex can map a TaskKind to its page.
 * The constructor builds the pages, loads every field from TaskSettings, hides all tabs and then
 * reveals the tab of the requested kind. Accept walks the same order, and each visible tab copies
 * only its own fields back through StoreTab before adding its task entry.
 */
#include "ui/unit_Effects.h"

#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QRadioButton>
#include <QTabWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <iterator>

#include "tasks/TaskList.h"
#include "tasks/TaskSettings.h"
#include "ui/IntField.h"

namespace {

// Index of the kind's tab (0 Rotate .. 5 Round), or -1.
int TabIndex(TaskKind kind) {
  // The result indexes tabs_, so it must match the order in which BuildTabs fills that array; Crop
  // gives 3, and tabs_[3] is the Crop page.
  switch (kind) {
    case TaskKind::Rotate: return 0;
    case TaskKind::Colorize: return 1;
    case TaskKind::Adjustment: return 2;
    case TaskKind::Crop: return 3;
    case TaskKind::Filter: return 4;
    case TaskKind::Round: return 5;
    default: return -1;
  }
}

// Each page gets a form inside a vertical box with a trailing stretch, which keeps the rows at the
// top of the tab.
QFormLayout* NewForm(QWidget* page) {
  auto* outer = new QVBoxLayout(page);
  auto* form = new QFormLayout;
  form->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);
  form->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  outer->addLayout(form);
  outer->addStretch(1);
  return form;
}

// Creates the field, names it and adds a labelled row; the returned pointer is what the class
// keeps as its member.
IntField* AddField(QFormLayout* form, QWidget* page, const QString& name, const QString& label, int minimum,
                   int maximum, int value) {
  auto* field = new IntField(minimum, maximum, value, page);
  field->setObjectName(name);
  auto* text = new QLabel(label, page);
  text->setBuddy(field);
  form->addRow(text, field);
  return field;
}

// One width for every list and field, so the value column reads as one column.
void EvenWidths(const QList<QWidget*>& fields) {
  int width = 0;
  for (QWidget* f : fields) width = std::max(width, f->sizeHint().width());
  for (QWidget* f : fields) f->setMinimumWidth(width);
}

}  // namespace


Tfrm_Effects::Tfrm_Effects(TaskSettings& settings, TaskList& tasks, TaskKind kind, QWidget* parent)
    : EditorFrame(QStringLiteral("Effects"), parent), settings_(settings), tasks_(tasks) {
  setObjectName(QStringLiteral("frm_Effects"));
  BuildTabs();
  FormCreate();
  // Must follow FormCreate, which hides every tab; in the reverse order the requested tab would be
  // hidden again.
  SetTabVisible(kind, true);
}

bool Tfrm_Effects::HasTab(TaskKind kind) { return TabIndex(kind) >= 0; }

void Tfrm_Effects::SetTabVisible(TaskKind kind, bool visible) {
  const int index = TabIndex(kind);
  if (index < 0) return;
  // The tab widget's own position is looked up from the stored page, so TabIndex only chooses the
  // page, never a tab position.
  Pages()->setTabVisible(Pages()->indexOf(tabs_[index]), visible);
  // Showing a tab also makes it current, so the dialog opens on it.
  if (visible) Pages()->setCurrentWidget(tabs_[index]);
}

bool Tfrm_Effects::IsTabVisible(TaskKind kind) const {
  const int index = TabIndex(kind);
  // A kind without a tab counts as hidden, so Accept skips it.
  return index >= 0 && Pages()->isTabVisible(Pages()->indexOf(tabs_[index]));
}

void Tfrm_Effects::BuildTabs() {
  // Rotate
  QWidget* page = AddPage(QStringLiteral("Rotate"), QStringLiteral("tab_Rotate"));
  tabs_[0] = page;
  {
    auto* outer = new QVBoxLayout(page);
    auto* box = new QGroupBox(QStringLiteral("Rotate clockwise:"), page);
    box->setObjectName(QStringLiteral("grp_Rotate"));
    auto* column = new QVBoxLayout(box);
    chk_90 = new QRadioButton(QStringLiteral("90 degrees"), box);
    chk_90->setObjectName(QStringLiteral("chk_90"));
    chk_180 = new QRadioButton(QStringLiteral("180 degrees"), box);
    chk_180->setObjectName(QStringLiteral("chk_180"));
    chk_270 = new QRadioButton(QStringLiteral("270 degrees"), box);
    chk_270->setObjectName(QStringLiteral("chk_270"));
    for (QRadioButton* b : {chk_90, chk_180, chk_270}) column->addWidget(b);
    // 90 degrees is the starting choice; the three buttons share the group box, so checking one
    // clears the others.
    chk_90->setChecked(true);
    outer->addWidget(box);
    outer->addStretch(1);
  }

  // Colorize
  page = AddPage(QStringLiteral("Colorize"), QStringLiteral("tab_Colorize"));
  tabs_[1] = page;
  QFormLayout* form = NewForm(page);
  txt_Hue = AddField(form, page, QStringLiteral("txt_Hue"), QStringLiteral("Hue:"), 0, 359, 0);
  txt_Saturation = AddField(form, page, QStringLiteral("txt_Saturation"), QStringLiteral("Saturation:"), 0, 99, 0);
  // Luminosity starts at 1 because its range is 1..10.
  txt_Luminosity = AddField(form, page, QStringLiteral("txt_Luminosity"), QStringLiteral("Luminosity:"), 1, 10, 1);

  // Adjustment
  page = AddPage(QStringLiteral("Adjustment"), QStringLiteral("tab_Adjustment"));
  tabs_[2] = page;
  form = NewForm(page);
  txt_Brightness =
      AddField(form, page, QStringLiteral("txt_Brightness"), QStringLiteral("Brightness:"), -100, 512, 0);
  txt_Contrast = AddField(form, page, QStringLiteral("txt_Contrast"), QStringLiteral("Contrast:"), -100, 100, 0);
  txt_Saturation2 =
      AddField(form, page, QStringLiteral("txt_Saturation2"), QStringLiteral("Saturation:"), 0, 512, 0);

  // Crop
  page = AddPage(QStringLiteral("Crop"), QStringLiteral("tab_Crop"));
  tabs_[3] = page;
  form = NewForm(page);
  txt_X1 = AddField(form, page, QStringLiteral("txt_X1"), QStringLiteral("Upper left X:"), 0, 9999, 0);
  txt_Y1 = AddField(form, page, QStringLiteral("txt_Y1"), QStringLiteral("Upper left Y:"), 0, 9999, 0);
  txt_X2 = AddField(form, page, QStringLiteral("txt_X2"), QStringLiteral("Bottom right X:"), 0, 9999, 0);
  txt_Y2 = AddField(form, page, QStringLiteral("txt_Y2"), QStringLiteral("Bottom right Y:"), 0, 9999, 0);

  // Filter
  page = AddPage(QStringLiteral("Filter"), QStringLiteral("tab_Filter"));
  tabs_[4] = page;
  form = NewForm(page);
  cb_Filter = new QComboBox(page);
  cb_Filter->setObjectName(QStringLiteral("cb_Filter"));
  // Nine presets, indices 0..8, named by EffectFilterName; StoreTab saves the index, not the name.
  for (int i = 0; i <= 8; ++i) cb_Filter->addItem(EffectFilterName(i));
  cb_Filter->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  cb_Filter->setCurrentIndex(0);
  auto* filterLabel = new QLabel(QStringLiteral("Filter preset:"), page);
  filterLabel->setBuddy(cb_Filter);
  form->addRow(filterLabel, cb_Filter);

  // Round
  page = AddPage(QStringLiteral("Round"), QStringLiteral("tab_Round"));
  tabs_[5] = page;
  form = NewForm(page);
  txt_RoundWidth =
      AddField(form, page, QStringLiteral("txt_RoundWidth"), QStringLiteral("Round width:"), 0, 9999, 0);
  txt_RoundHeight =
      AddField(form, page, QStringLiteral("txt_RoundHeight"), QStringLiteral("Round height:"), 0, 9999, 0);

  // If cb_Filter's hint is 140 and the number fields' hints are 60, all thirteen get a minimum
  // width of 140.
  EvenWidths({txt_Hue, txt_Saturation, txt_Luminosity, txt_Brightness, txt_Contrast, txt_Saturation2, txt_X1, txt_Y1,
              txt_X2, txt_Y2, cb_Filter, txt_RoundWidth, txt_RoundHeight});

  // Tab order follows each tab from the top, then OK, Cancel, Help (the frame made its
  // buttons before the tabs existed). Hidden tabs are skipped by the focus chain.
  QWidget* order[] = {chk_90,          chk_180,
                      chk_270,         txt_Hue,
                      txt_Saturation,  txt_Luminosity,
                      txt_Brightness,  txt_Contrast,
                      txt_Saturation2, txt_X1,
                      txt_Y1,          txt_X2,
                      txt_Y2,          cb_Filter,
                      txt_RoundWidth,  txt_RoundHeight,
                      findChild<QWidget*>(QStringLiteral("btn_OK")),
                      findChild<QWidget*>(QStringLiteral("btn_Cancel")),
                      findChild<QWidget*>(QStringLiteral("btn_Help"))};
  // Links each of the 19 entries to the next, 18 calls, so Tab runs through every tab's fields and
  // then the buttons.
  for (size_t i = 1; i < std::size(order); ++i) setTabOrder(order[i - 1], order[i]);
}

void Tfrm_Effects::FormCreate() {
  const TaskSettings& s = settings_;
  // Rotation codes: 1 is 180, 2 is 270 and anything else is 90. StoreTab writes back 0, 1 or 2, so
  // a stored 5 becomes 0 once OK is pressed with this tab visible.
  if (s.Rotate == 1)
    chk_180->setChecked(true);
  else if (s.Rotate == 2)
    chk_270->setChecked(true);
  else
    chk_90->setChecked(true);
  txt_Hue->SetValue(s.Hue);
  txt_Saturation->SetValue(s.ColorizeSaturation);
  txt_Luminosity->SetValue(s.Luminosity);
  txt_Brightness->SetValue(s.Brightness);
  txt_Contrast->SetValue(s.Contrast);
  txt_Saturation2->SetValue(s.AdjustSaturation);
  txt_X1->SetValue(s.CropX1);
  txt_Y1->SetValue(s.CropY1);
  txt_X2->SetValue(s.CropX2);
  txt_Y2->SetValue(s.CropY2);
  cb_Filter->setCurrentIndex(s.EffectFilter >= 0 && s.EffectFilter < cb_Filter->count() ? s.EffectFilter : 0);
  txt_RoundWidth->SetValue(s.RoundWidth);
  txt_RoundHeight->SetValue(s.RoundHeight);
  // Hides every tab after loading; the constructor then reveals one, and Accept reads this state
  // through IsTabVisible.
  for (QWidget* tab : tabs_) Pages()->setTabVisible(Pages()->indexOf(tab), false);
}

void Tfrm_Effects::StoreTab(TaskKind kind) {
  TaskSettings& s = settings_;
  switch (kind) {
    case TaskKind::Rotate:
      // Checks 270 first, then 180; with exclusive buttons only one can be checked, and if none is
      // checked 0 is stored.
      s.Rotate = chk_270->isChecked() ? 2 : chk_180->isChecked() ? 1 : 0;
      break;
    case TaskKind::Colorize:
      s.Hue = txt_Hue->Value();
      s.ColorizeSaturation = txt_Saturation->Value();
      s.Luminosity = txt_Luminosity->Value();
      break;
    case TaskKind::Adjustment:
      s.Brightness = txt_Brightness->Value();
      s.Contrast = txt_Contrast->Value();
      s.AdjustSaturation = txt_Saturation2->Value();
      break;
    case TaskKind::Crop:
      s.CropX1 = txt_X1->Value();
      s.CropY1 = txt_Y1->Value();
      s.CropX2 = txt_X2->Value();
      s.CropY2 = txt_Y2->Value();
      break;
    case TaskKind::Filter:
      s.EffectFilter = cb_Filter->currentIndex();
      break;
    case TaskKind::Round:
      s.RoundWidth = txt_RoundWidth->Value();
      s.RoundHeight = txt_RoundHeight->Value();
      break;
    // A kind without a case stores nothing.
    default:
      break;
  }
}

bool Tfrm_Effects::Accept() {
  // Same order as tabs_, so if several tabs are visible their entries are added from Rotate first
  // to Round last.
  static constexpr TaskKind kOrder[6] = {TaskKind::Rotate, TaskKind::Colorize, TaskKind::Adjustment,
                                         TaskKind::Crop,   TaskKind::Filter,   TaskKind::Round};
  for (TaskKind kind : kOrder) {
    if (!IsTabVisible(kind)) continue;
    StoreTab(kind);
    const QString keyword = TaskKeyword(kind);
    // TaskCaption may give no caption; the entry then uses the kind's display name.
    tasks_.AddTaskEntry(keyword, TaskCaption(keyword, settings_).value_or(TaskDisplayName(kind)));
  }
  // No field is checked here; each visible tab's values are stored as they stand.
  return true;
}
