/*
 * Builds the Convert editor's single page and moves TaskSettings through it. The constructor
 * builds the widgets, FormCreate copies the stored settings into them, cb_FormatSelect keeps only
 * the chosen format's panel visible, and Accept copies every field back before adding the task
 * entry. Small local helpers create named lists, check boxes, integer fields and titled form
 * panels, so each option is one create-then-add pair. The format list and the panel array in
 * cb_FormatSelect share one index: item i of cb_Format must be the format whose panel is
 * panels[i].
 */
#include "ui/unit_Convert.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QVBoxLayout>
#include <algorithm>
#include <iterator>

#include "tasks/TaskList.h"
#include "tasks/TaskSettings.h"
#include "ui/IntField.h"

namespace {

// Selects `index` when the list has it; otherwise the list's initial item (a value read
// from the settings file may be anything, and OK must store an item the list shows).
void SelectOr(QComboBox* box, int index, int initial) {
  // With the five colour spaces, 3 selects CMYK, while 7 or -1 selects the fallback passed in, so
  // the list never opens without a selection.
  box->setCurrentIndex(index >= 0 && index < box->count() ? index : initial);
}

QComboBox* NewList(const QString& name, const QStringList& items, QWidget* parent) {
  auto* box = new QComboBox(parent);
  box->setObjectName(name);
  box->addItems(items);
  // AdjustToContents makes the size hint follow the longest item, and EvenWidths reads that hint.
  box->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  return box;
}

QCheckBox* NewCheck(const QString& name, const QString& text, QWidget* parent) {
  auto* box = new QCheckBox(text, parent);
  box->setObjectName(name);
  return box;
}

IntField* NewField(const QString& name, int minimum, int maximum, int value, QWidget* parent) {
  auto* field = new IntField(minimum, maximum, value, parent);
  field->setObjectName(name);
  return field;
}

// One option panel: a titled box whose fields stand in a form with their labels.
QGroupBox* NewPanel(const QString& name, const QString& title, QWidget* parent) {
  auto* panel = new QGroupBox(title, parent);
  panel->setObjectName(name);
  auto* form = new QFormLayout(panel);
  // The form belongs to the panel, and AddField and AddCheck reach it again by casting
  // panel->layout() without a check, so they may only be given panels made here.
  form->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);
  form->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  return panel;
}

void AddField(QWidget* panel, const QString& label, QWidget* field) {
  auto* form = static_cast<QFormLayout*>(panel->layout());
  auto* text = new QLabel(label, panel);
  text->setBuddy(field);
  form->addRow(text, field);
}

void AddCheck(QWidget* panel, QCheckBox* box) {
  // A check box carries its own text, so it takes a whole row with no label.
  static_cast<QFormLayout*>(panel->layout())->addRow(box);
}

// One width for every list and field, so the value column reads as one column.
void EvenWidths(const QList<QWidget*>& fields) {
  // Must run after all items and ranges are set, since the size hints depend on them; hints of 80,
  // 120 and 95 give every field a minimum width of 120.
  int width = 0;
  for (QWidget* f : fields) width = std::max(width, f->sizeHint().width());
  for (QWidget* f : fields) f->setMinimumWidth(width);
}

}  // namespace

Tfrm_Convert::Tfrm_Convert(TaskSettings& settings, TaskList& tasks, QWidget* parent)
    : EditorFrame(QStringLiteral("Convert"), parent), settings_(settings), tasks_(tasks) {
  setObjectName(QStringLiteral("frm_Convert"));
  BuildPage();
  FormCreate();
}

QString Tfrm_Convert::NoFormatText() { return QStringLiteral("Please select an output format."); }

void Tfrm_Convert::BuildPage() {
  QWidget* page = AddPage(QStringLiteral("Format"), QStringLiteral("tab_Format"));
  auto* layout = new QVBoxLayout(page);

  auto* top = new QFormLayout;
  top->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);
  // The item position is the value stored in TaskSettings.Format: 0 is JPEG through 8 JPEG XL, in
  // the same order as the panel array in cb_FormatSelect.
  cb_Format = NewList(QStringLiteral("cb_Format"),
                      {QStringLiteral("JPEG Format (*.jpg)"), QStringLiteral("PNG Format (*.png)"),
                       QStringLiteral("BMP Format (*.bmp)"), QStringLiteral("GIF Format (*.gif)"),
                       QStringLiteral("TIFF Format (*.tif)"), QStringLiteral("WebP Format (*.webp)"),
                       QStringLiteral("AVIF Format (*.avif)"), QStringLiteral("HEIC Format (*.heic)"),
                       QStringLiteral("JPEG XL Format (*.jxl)")},
                      page);
  auto* formatLabel = new QLabel(QStringLiteral("Output format:"), page);
  formatLabel->setBuddy(cb_Format);
  top->addRow(formatLabel, cb_Format);
  layout->addLayout(top);

  // The panels share one cell: only the visible one takes the place.
  auto* host = new QGridLayout;
  layout->addLayout(host);
  // The stretch takes the spare height, keeping the format row and the panel at the top.
  layout->addStretch(1);

  pnl_JPEG = NewPanel(QStringLiteral("pnl_JPEG"), QStringLiteral("JPEG options"), page);
  cb_ColorSpace = NewList(QStringLiteral("cb_ColorSpace"),
                          {QStringLiteral("RGB"), QStringLiteral("GrayScale"), QStringLiteral("YCbCr"),
                           QStringLiteral("CMYK"), QStringLiteral("YCbCrK")},
                          pnl_JPEG);
  AddField(pnl_JPEG, QStringLiteral("Color space:"), cb_ColorSpace);
  cb_DCT = NewList(QStringLiteral("cb_DCT"), {QStringLiteral("Slow"), QStringLiteral("Fast"), QStringLiteral("Float")},
                   pnl_JPEG);
  AddField(pnl_JPEG, QStringLiteral("DCT Method:"), cb_DCT);
  // The third number is the field's starting value; FormCreate replaces it, and every other
  // default set while building, with the stored settings.
  txt_Quality = NewField(QStringLiteral("txt_Quality"), 0, 100, 90, pnl_JPEG);
  AddField(pnl_JPEG, QStringLiteral("Quality:"), txt_Quality);
  txt_Smooth = NewField(QStringLiteral("txt_Smooth"), 0, 100, 0, pnl_JPEG);
  AddField(pnl_JPEG, QStringLiteral("Smooth:"), txt_Smooth);
  chk_Huffman = NewCheck(QStringLiteral("chk_Huffman"), QStringLiteral("Optimize Huffman table"), pnl_JPEG);
  chk_Huffman->setChecked(true);
  AddCheck(pnl_JPEG, chk_Huffman);
  chk_progressive = NewCheck(QStringLiteral("chk_progressive"), QStringLiteral("Progressive"), pnl_JPEG);
  AddCheck(pnl_JPEG, chk_progressive);

  pnl_PNG = NewPanel(QStringLiteral("pnl_PNG"), QStringLiteral("PNG options"), page);
  cb_PNGFilter = NewList(QStringLiteral("cb_PNGFilter"),
                         {QStringLiteral("None"), QStringLiteral("SUB"), QStringLiteral("PAETH"),
                          QStringLiteral("UP"), QStringLiteral("AVG"), QStringLiteral("All")},
                         pnl_PNG);
  AddField(pnl_PNG, QStringLiteral("Filter:"), cb_PNGFilter);
  txt_PNGCompression = NewField(QStringLiteral("txt_PNGCompression"), 0, 9, 9, pnl_PNG);
  AddField(pnl_PNG, QStringLiteral("Compression:"), txt_PNGCompression);
  chk_PNGInterlaced = NewCheck(QStringLiteral("chk_PNGInterlaced"), QStringLiteral("Interlaced"), pnl_PNG);
  AddCheck(pnl_PNG, chk_PNGInterlaced);

  pnl_BMP = NewPanel(QStringLiteral("pnl_BMP"), QStringLiteral("BMP options"), page);
  cb_BMPCompression = NewList(QStringLiteral("cb_BMPCompression"),
                              {QStringLiteral("Uncompressed"), QStringLiteral("RLE")}, pnl_BMP);
  AddField(pnl_BMP, QStringLiteral("Compression:"), cb_BMPCompression);

  pnl_Gif = NewPanel(QStringLiteral("pnl_Gif"), QStringLiteral("GIF options"), page);
  chk_GIFInterlaced = NewCheck(QStringLiteral("chk_GIFInterlaced"), QStringLiteral("Interlaced"), pnl_Gif);
  AddCheck(pnl_Gif, chk_GIFInterlaced);

  pnl_TIF = NewPanel(QStringLiteral("pnl_TIF"), QStringLiteral("TIFF options"), page);
  cb_TIFCompression = NewList(QStringLiteral("cb_TIFCompression"),
                              {QStringLiteral("Uncompressed"), QStringLiteral("Bilevel Huffman"),
                               QStringLiteral("G3FAX1D"), QStringLiteral("G3FAX2D"), QStringLiteral("G4FAX"),
                               QStringLiteral("LZW"), QStringLiteral("JPEG"), QStringLiteral("RLE")},
                              pnl_TIF);
  AddField(pnl_TIF, QStringLiteral("Compression:"), cb_TIFCompression);

  pnl_WebP = NewPanel(QStringLiteral("pnl_WebP"), QStringLiteral("WebP options"), page);
  txt_WebPQuality = NewField(QStringLiteral("txt_WebPQuality"), 0, 100, 90, pnl_WebP);
  AddField(pnl_WebP, QStringLiteral("Quality:"), txt_WebPQuality);
  chk_WebPLossless = NewCheck(QStringLiteral("chk_WebPLossless"), QStringLiteral("Lossless"), pnl_WebP);
  AddCheck(pnl_WebP, chk_WebPLossless);

  pnl_AVIF = NewPanel(QStringLiteral("pnl_AVIF"), QStringLiteral("AVIF options"), page);
  txt_AVIFQuality = NewField(QStringLiteral("txt_AVIFQuality"), 0, 100, 70, pnl_AVIF);
  AddField(pnl_AVIF, QStringLiteral("Quality:"), txt_AVIFQuality);
  txt_AVIFSpeed = NewField(QStringLiteral("txt_AVIFSpeed"), 0, 10, 6, pnl_AVIF);
  AddField(pnl_AVIF, QStringLiteral("Speed (0 slowest, 10 fastest):"), txt_AVIFSpeed);

  pnl_HEIC = NewPanel(QStringLiteral("pnl_HEIC"), QStringLiteral("HEIC options"), page);
  txt_HEICQuality = NewField(QStringLiteral("txt_HEICQuality"), 0, 100, 70, pnl_HEIC);
  AddField(pnl_HEIC, QStringLiteral("Quality:"), txt_HEICQuality);

  pnl_JXL = NewPanel(QStringLiteral("pnl_JXL"), QStringLiteral("JPEG XL options"), page);
  // Distance counts tenths, so the range 0..150 covers 0.0 to 15.0 and the starting 10 means 1.0.
  txt_JXLDistance = NewField(QStringLiteral("txt_JXLDistance"), 0, 150, 10, pnl_JXL);
  AddField(pnl_JXL, QStringLiteral("Distance (tenths, 10 = visually lossless):"), txt_JXLDistance);
  chk_JXLLossless = NewCheck(QStringLiteral("chk_JXLLossless"), QStringLiteral("Lossless"), pnl_JXL);
  AddCheck(pnl_JXL, chk_JXLLossless);
  txt_JXLEffort = NewField(QStringLiteral("txt_JXLEffort"), 1, 9, 7, pnl_JXL);
  AddField(pnl_JXL, QStringLiteral("Effort (1 fastest, 9 slowest):"), txt_JXLEffort);
  // Lossless mode has no distance.
  connect(chk_JXLLossless, &QCheckBox::toggled, txt_JXLDistance,
          [this](bool lossless) { txt_JXLDistance->setEnabled(!lossless); });

  // All nine panels go into cell (0, 0). Their order here does not matter, because cb_FormatSelect
  // decides which one shows.
  for (QWidget* panel : {pnl_JPEG, pnl_PNG, pnl_BMP, pnl_Gif, pnl_TIF, pnl_WebP, pnl_AVIF, pnl_HEIC,
                         pnl_JXL})
    host->addWidget(panel, 0, 0);

  // The check boxes are left out; only the lists and number fields share the value column's width,
  // the format list included.
  EvenWidths({cb_Format, cb_ColorSpace, cb_DCT, txt_Quality, txt_Smooth, cb_PNGFilter, txt_PNGCompression,
              cb_BMPCompression, cb_TIFCompression, txt_WebPQuality, txt_AVIFQuality, txt_AVIFSpeed,
              txt_HEICQuality, txt_JXLDistance, txt_JXLEffort});

  // Tab order follows the page from the top, then OK, Cancel, Help (the frame made its
  // buttons before the page existed). Hidden panels are skipped by the focus chain.
  QWidget* order[] = {cb_Format,         cb_ColorSpace,     cb_DCT,
                      txt_Quality,       txt_Smooth,        chk_Huffman,
                      chk_progressive,   cb_PNGFilter,      txt_PNGCompression,
                      chk_PNGInterlaced, cb_BMPCompression, chk_GIFInterlaced,
                      cb_TIFCompression, txt_WebPQuality,  chk_WebPLossless,
                      txt_AVIFQuality,   txt_AVIFSpeed,     txt_HEICQuality,
                      txt_JXLDistance,   chk_JXLLossless,   txt_JXLEffort,
                      findChild<QWidget*>(QStringLiteral("btn_OK")),
                      findChild<QWidget*>(QStringLiteral("btn_Cancel")),
                      findChild<QWidget*>(QStringLiteral("btn_Help"))};
  // Each call links a widget to the next, 23 calls for the 24 entries, so Tab runs from the format
  // list through every option to the three buttons.
  for (size_t i = 1; i < std::size(order); ++i) setTabOrder(order[i - 1], order[i]);

  // Connected only after every panel exists. Filling cb_Format above already changed its index,
  // and cb_FormatSelect dereferences all nine panel pointers.
  connect(cb_Format, &QComboBox::currentIndexChanged, this, &Tfrm_Convert::cb_FormatSelect);
}

void Tfrm_Convert::FormCreate() {
  // Read through a const reference, so loading never alters the settings; only Accept writes them.
  const TaskSettings& s = settings_;
  {
    // No signal here: the panel rule runs once below, also when nothing is selected.
    const QSignalBlocker block(cb_Format);
    // SelectOr is not used here because its fallback would pick a format; -1 leaves the list with
    // no selection instead.
    cb_Format->setCurrentIndex(s.Format >= 0 && s.Format < cb_Format->count() ? s.Format : -1);
  }
  txt_Quality->SetValue(s.JpegQuality);
  // The colour space falls back to index 2, YCbCr, rather than the first item.
  SelectOr(cb_ColorSpace, s.JpegColorSpace, 2);
  chk_Huffman->setChecked(s.JpegHuffman);
  chk_progressive->setChecked(s.JpegProgressive);
  txt_Smooth->SetValue(s.JpegSmooth);
  SelectOr(cb_DCT, s.JpegDTC, 0);
  SelectOr(cb_PNGFilter, s.PNGFilter, 0);
  txt_PNGCompression->SetValue(s.PNGCompression);
  chk_PNGInterlaced->setChecked(s.PNGInterlaced);
  SelectOr(cb_BMPCompression, s.BMPCompression, 0);
  chk_GIFInterlaced->setChecked(s.GIFInterlaced);
  SelectOr(cb_TIFCompression, s.TIFFCompression, 0);
  txt_WebPQuality->SetValue(s.WebPQuality);
  chk_WebPLossless->setChecked(s.WebPLossless);
  txt_AVIFQuality->SetValue(s.AVIFQuality);
  txt_AVIFSpeed->SetValue(s.AVIFSpeed);
  txt_HEICQuality->SetValue(s.HEICQuality);
  txt_JXLDistance->SetValue(s.JXLDistance);
  chk_JXLLossless->setChecked(s.JXLLossless);
  // Applies the lossless rule directly as well, since toggled fires only when the state changes,
  // and an unchecked box set to false emits nothing.
  txt_JXLDistance->setEnabled(!s.JXLLossless);
  txt_JXLEffort->SetValue(s.JXLEffort);
  // The signal was blocked above, so the panel rule is applied here by hand; with index -1 it
  // hides all nine panels.
  cb_FormatSelect();
}

void Tfrm_Convert::cb_FormatSelect() {
  QWidget* const panels[] = {pnl_JPEG, pnl_PNG,  pnl_BMP,  pnl_Gif, pnl_TIF,
                             pnl_WebP, pnl_AVIF, pnl_HEIC, pnl_JXL};
  // Hiding everything first means that a switch from PNG to GIF leaves only pnl_Gif shown (index 3
  // is panels[3]); index -1 shows nothing.
  for (QWidget* panel : panels) panel->hide();
  const int index = cb_Format->currentIndex();
  if (index >= 0 && index < int(std::size(panels))) panels[index]->show();
}

bool Tfrm_Convert::Accept() {
  const int format = cb_Format->currentIndex();
  // Focus goes back to the format list so the user can pick one at once.
  if (format < 0) {
    QMessageBox::warning(this, QStringLiteral("Warning"), NoFormatText());
    cb_Format->setFocus();
    return false;
  }
  TaskSettings& s = settings_;
  // Every list index read below is valid, because each list has items and FormCreate fell back to
  // a listed item for any stored value out of range.
  s.Format = format;
  s.JpegQuality = txt_Quality->Value();
  s.JpegColorSpace = cb_ColorSpace->currentIndex();
  s.JpegHuffman = chk_Huffman->isChecked();
  s.JpegProgressive = chk_progressive->isChecked();
  s.JpegSmooth = txt_Smooth->Value();
  s.JpegDTC = cb_DCT->currentIndex();
  s.PNGFilter = cb_PNGFilter->currentIndex();
  s.PNGCompression = txt_PNGCompression->Value();
  s.PNGInterlaced = chk_PNGInterlaced->isChecked();
  s.BMPCompression = cb_BMPCompression->currentIndex();
  s.GIFInterlaced = chk_GIFInterlaced->isChecked();
  s.TIFFCompression = cb_TIFCompression->currentIndex();
  s.WebPQuality = txt_WebPQuality->Value();
  s.WebPLossless = chk_WebPLossless->isChecked();
  s.AVIFQuality = txt_AVIFQuality->Value();
  s.AVIFSpeed = txt_AVIFSpeed->Value();
  s.HEICQuality = txt_HEICQuality->Value();
  s.JXLDistance = txt_JXLDistance->Value();
  s.JXLLossless = chk_JXLLossless->isChecked();
  s.JXLEffort = txt_JXLEffort->Value();
  const QString keyword = QString::fromLatin1(TaskKeywords::Convert);
  // TaskCaption may yield no caption; the entry then falls back to the plain word "Convert".
  tasks_.AddTaskEntry(keyword, TaskCaption(keyword, s).value_or(QStringLiteral("Convert")));
  return true;
}
