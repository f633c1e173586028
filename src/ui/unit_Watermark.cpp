#include "ui/unit_Watermark.h"

#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontDialog>
#include <QFutureWatcher>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextDocument>
#include <QThreadPool>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "imagefiles/FormatRegistry.h"
#include "imagefiles/Thumbnail.h"
#include "imaging/TextDraw.h"
#include "services/Translate.h"
#include "tasks/TaskKind.h"
#include "tasks/TaskList.h"
#include "ui/ImageConvert.h"
#include "ui/EditorFields.h"
#include "ui/IntField.h"

namespace {

constexpr int kPositionCount = 9;
// Font sizes: points at 96 pixels per inch, the desktop's reference resolution.
constexpr int kPixelsPerInch = 96;
constexpr int kPointsPerInch = 72;
// The preview's picture fits a square of this many logical pixels.
constexpr int kPreviewSide = 180;

using editor::BuddyLabel;
using editor::Named;
using editor::SizeNumberField;

QComboBox* PositionList(const char* name, QWidget* parent) {
  auto* combo = Named(new QComboBox(parent), name);
  // The names are keys 53 to 61 of section "Pixmill" of the language file.
  for (int i = 0; i < kPositionCount; ++i)
    combo->addItem(Translate(QStringLiteral("Pixmill"), QString::number(53 + i), PositionName(i)));
  return combo;
}

int ClampedPosition(int position) { return std::clamp(position, 0, kPositionCount - 1); }

// Memo text <-> stored text: lines joined by CR LF. A stored text may also break lines at a
// lone CR or LF (the drawing splits at all three), so each becomes a line of the memo. The
// memo's own text is read raw: its plain-text reading would turn no-break spaces into spaces.
QString MemoTextFromStored(const QString& stored) {
  QString t = stored;
  t.replace(QLatin1String("\r\n"), QLatin1String("\n"));
  t.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  return t;
}

QString StoredTextFromMemo(const QPlainTextEdit* memo) {
  QString t = MemoTextFromStored(memo->document()->toRawText());
  t.replace(QChar(QChar::ParagraphSeparator), QLatin1Char('\n'));
  t.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
  return t;
}

// 0x00BBGGRR <-> QColor.
QColor ToQColor(uint32_t c) { return QColor(int(c & 0xFF), int((c >> 8) & 0xFF), int((c >> 16) & 0xFF)); }
uint32_t FromQColor(const QColor& c) {
  return uint32_t(c.red()) | (uint32_t(c.green()) << 8) | (uint32_t(c.blue()) << 16);
}

QIcon ColorSwatch(uint32_t color, int side) {
  QPixmap pm(side, side);
  pm.fill(ToQColor(color));
  QPainter p(&pm);
  p.setPen(QColor(0, 0, 0));  // outline so white shows on a white button
  p.drawRect(0, 0, side - 1, side - 1);
  return QIcon(pm);
}

// The face of `family` that matches bold and italic best: upright or slanted as asked
// (italic or oblique), bold from semi-bold up, normal width first, then the weight nearest
// 400 or 700. Empty when the family has no such face.
QString StyleNameFor(const QString& family, bool bold, bool italic) {
  QString best;
  int bestScore = std::numeric_limits<int>::max();
  for (const QString& style : QFontDatabase::styles(family)) {
    const QFont face = QFontDatabase::font(family, style, 12);
    if ((face.style() != QFont::StyleNormal) != italic) continue;
    if ((face.weight() >= QFont::DemiBold) != bold) continue;
    const int stretch = face.stretch() == QFont::AnyStretch ? 100 : face.stretch();
    const int score = std::abs(stretch - 100) * 10000 + std::abs(face.weight() - (bold ? 700 : 400));
    if (score < bestScore) {
      bestScore = score;
      best = style;
    }
  }
  return best;
}

// The image filter of the file dialog: the rows of the program's filter with their patterns
// separated by spaces, as the dialog reads them.
QStringList ImageDialogFilters() {
  QStringList rows;
  for (QString row : ImageFileFilter()) {
    const int open = row.lastIndexOf(QLatin1Char('('));
    if (open >= 0) row = row.left(open) + row.mid(open).replace(QLatin1Char(';'), QLatin1Char(' '));
    rows << row;
  }
  return rows;
}

// A decoded preview: the picture fitted to the preview square and a line of text under it
// (the picture's size, or why it could not be read).
struct Preview {
  QImage image;
  QString text;
};

// Runs on a worker thread: the file decoded by this program's readers (a JPEG scaled while
// it decodes, its EXIF thumbnail when large enough), never by Qt's image plug-ins, so the
// preview shows what the watermark step will read.
Preview DecodePreview(const QString& path, int side) {
  Preview p;
  ImageBuffer buffer;
  QString error;
  ThumbnailSource source;
  if (!LoadThumbnail(path, side, true, buffer, error, &source)) {
    p.text = error.isEmpty() ? QStringLiteral("Cannot read this file") : error;
    return p;
  }
  buffer.EnsureFormat({PixelFormat::Rgb24});
  p.image = ToQImage(buffer);
  if (p.image.isNull()) {
    p.text = QStringLiteral("Not enough memory");
    return p;
  }
  p.text = QStringLiteral("%1 x %2").arg(source.width).arg(source.height);
  return p;
}

// The preview pane of the image file dialog. Selecting a file starts its decode on the
// global thread pool; while one runs, only the latest selection waits behind it, so moving
// quickly through a folder never queues a decode per file. A pane closed while a decode
// runs drops its result (the decode finishes on its own; nothing waits for it).
class ImagePreviewPane : public QWidget {
 public:
  explicit ImagePreviewPane(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("pnl_Preview"));
    picture_ = Named(new QLabel(this), "img_Preview");
    picture_->setAlignment(Qt::AlignCenter);
    picture_->setFrameShape(QFrame::StyledPanel);
    picture_->setMinimumSize(kPreviewSide + 8, kPreviewSide + 8);
    picture_->setAccessibleName(QStringLiteral("Preview"));
    info_ = Named(new QLabel(this), "lbl_PreviewInfo");
    info_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    info_->setWordWrap(true);
    info_->setMaximumWidth(kPreviewSide + 8);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(picture_);
    column->addWidget(info_);
    column->addStretch(1);
    QObject::connect(&watcher_, &QFutureWatcher<Preview>::finished, this, [this] { Finished(); });
  }

  void Show(const QString& path) {
    wanted_ = path;
    if (!watcher_.isRunning()) Start();
  }

 private:
  void Start() {
    current_ = wanted_;
    picture_->clear();
    // Only regular files are read: a folder has no preview, and a pipe or device would
    // block the reader.
    const QFileInfo info(current_);
    if (current_.isEmpty() || !info.isFile()) {
      info_->clear();
      return;
    }
    info_->setText(QStringLiteral("Loading..."));
    const qreal ratio = devicePixelRatioF();
    const int side = std::max(1, int(std::lround(kPreviewSide * ratio)));
    watcher_.setFuture(QtConcurrent::run(QThreadPool::globalInstance(), DecodePreview, current_, side));
  }

  void Finished() {
    if (wanted_ != current_) {  // the selection moved on while this one decoded
      Start();
      return;
    }
    const Preview p = watcher_.result();
    if (!p.image.isNull()) {
      QPixmap pm = QPixmap::fromImage(p.image);
      pm.setDevicePixelRatio(devicePixelRatioF());
      picture_->setPixmap(pm);
    }
    info_->setText(p.text);
  }

  QLabel* picture_ = nullptr;
  QLabel* info_ = nullptr;
  QFutureWatcher<Preview> watcher_;
  QString wanted_;
  QString current_;
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Font conversions

int FontPointsFromPixels(int pixelHeight) {
  const long long pts = (static_cast<long long>(std::abs(pixelHeight)) * kPointsPerInch + kPixelsPerInch / 2) /
                        kPixelsPerInch;
  return int(std::clamp<long long>(pts, 1, kFontDialogMaxPoints));
}

int FontPixelsFromPoints(int points) {
  const long long p = std::clamp(points, 1, kFontDialogMaxPoints);
  return int((p * kPixelsPerInch + kPointsPerInch / 2) / kPointsPerInch);
}

int MaxFontPixelHeight() { return FontPixelsFromPoints(kFontDialogMaxPoints); }

WatermarkFont SanitizedWatermarkFont(const WatermarkFont& font) {
  WatermarkFont f = font;
  // A negative height means the same character height (the drawing takes its magnitude).
  const long long height = std::abs(static_cast<long long>(f.PixelHeight));
  f.PixelHeight = int(std::clamp<long long>(height, 1, MaxFontPixelHeight()));
  f.Color &= 0xFFFFFFu;
  return f;
}

QFont FontDialogFont(const WatermarkFont& font) {
  EnsureTextFonts();
  QFont f(font.Family);
  f.setPointSize(FontPointsFromPixels(font.PixelHeight));
  f.setBold(font.Bold);
  f.setItalic(font.Italic);
  f.setUnderline(font.Underline);
  f.setStrikeOut(font.StrikeOut);
  // The dialog finds a face by its name; "Normal" names none in families whose regular face
  // is "Book" or "Regular", and it would then show another face.
  const QString style = StyleNameFor(font.Family, font.Bold, font.Italic);
  if (!style.isEmpty()) f.setStyleName(style);
  return f;
}

WatermarkFont ApplyFontDialogChoice(const WatermarkFont& before, const QFont& shown, const QFont& chosen) {
  WatermarkFont f = before;
  if (chosen.family() != shown.family()) f.Family = chosen.family();
  if (chosen.pointSize() != shown.pointSize() && chosen.pointSize() > 0)
    f.PixelHeight = FontPixelsFromPoints(chosen.pointSize());
  const bool shownBold = shown.weight() >= QFont::DemiBold;
  const bool chosenBold = chosen.weight() >= QFont::DemiBold;
  if (chosenBold != shownBold) f.Bold = chosenBold;
  const bool shownItalic = shown.style() != QFont::StyleNormal;
  const bool chosenItalic = chosen.style() != QFont::StyleNormal;
  if (chosenItalic != shownItalic) f.Italic = chosenItalic;
  if (chosen.underline() != shown.underline()) f.Underline = chosen.underline();
  if (chosen.strikeOut() != shown.strikeOut()) f.StrikeOut = chosen.strikeOut();
  return f;
}

QString WatermarkFontSummary(const WatermarkFont& font) {
  QString s = QStringLiteral("%1, %2 px").arg(font.Family).arg(font.PixelHeight);
  if (font.Bold) s += QStringLiteral(", Bold");
  if (font.Italic) s += QStringLiteral(", Italic");
  if (font.Underline) s += QStringLiteral(", Underline");
  if (font.StrikeOut) s += QStringLiteral(", Strikeout");
  return s;
}

// ---------------------------------------------------------------------------------------
// The dialog

Tfrm_Watermark::Tfrm_Watermark(TaskSettings& settings, TaskList& tasks, QWidget* parent)
    : EditorFrame(QStringLiteral("Watermark"), parent), settings_(settings), tasks_(tasks) {
  setObjectName(QStringLiteral("frm_Watermark"));
  BuildImagePage();
  BuildTextPage();
  // Tab runs through the shown page's fields, then the frame's buttons.
  setTabOrder(txt_MarginY_, mem_Text_);
  QWidget* last = txt_MarginY1_;
  for (const char* name : {"btn_OK", "btn_Cancel", "btn_Help"}) {
    if (auto* button = findChild<QPushButton*>(QLatin1String(name))) {
      setTabOrder(last, button);
      last = button;
    }
  }
  FormCreate();
  Pages()->setCurrentIndex(0);
}

QWidget* Tfrm_Watermark::BuildImagePage() {
  QWidget* page = AddPage(QStringLiteral("Image"), "tab_Image");
  txt_Image_ = Named(new QLineEdit(page), "txt_Image");
  auto* imageLabel = BuddyLabel(QStringLiteral("Watermark image:"), "lbl_Image", txt_Image_, page);
  btn_Browse_ = Named(new QPushButton(QStringLiteral("..."), page), "btn_Browse");
  btn_Browse_->setAccessibleName(QStringLiteral("Browse"));
  btn_Browse_->setToolTip(QStringLiteral("Choose the watermark image"));
  btn_Browse_->setAutoDefault(false);
  btn_Browse_->setFixedWidth(btn_Browse_->fontMetrics().horizontalAdvance(QStringLiteral("...")) + 24);
  cb_Position_ = PositionList("cb_Position", page);
  auto* positionLabel = BuddyLabel(QStringLiteral("Position:"), "lbl_Position", cb_Position_, page);
  txt_Opacity_ = Named(new IntField(0, 255, 255, page), "txt_Opacity");
  auto* opacityLabel = BuddyLabel(QStringLiteral("Opacity:"), "lbl_Opacity", txt_Opacity_, page);
  txt_MarginX_ = Named(new IntField(0, 9999, 16, page), "txt_MarginX");
  auto* marginXLabel = BuddyLabel(QStringLiteral("Margin X:"), "lbl_MarginX", txt_MarginX_, page);
  txt_MarginY_ = Named(new IntField(0, 9999, 16, page), "txt_MarginY");
  auto* marginYLabel = BuddyLabel(QStringLiteral("Margin Y:"), "lbl_MarginY", txt_MarginY_, page);
  for (IntField* f : {txt_Opacity_, txt_MarginX_, txt_MarginY_}) SizeNumberField(f);
  connect(btn_Browse_, &QPushButton::clicked, this, &Tfrm_Watermark::btn_BrowseClick);

  auto* grid = new QGridLayout(page);
  grid->setHorizontalSpacing(8);
  grid->addWidget(imageLabel, 0, 0, 1, 3);
  auto* pathRow = new QHBoxLayout;
  pathRow->setSpacing(4);
  pathRow->addWidget(txt_Image_, 1);
  pathRow->addWidget(btn_Browse_);
  grid->addLayout(pathRow, 1, 0, 1, 3);
  grid->setRowMinimumHeight(2, 8);
  grid->addWidget(positionLabel, 3, 0);
  grid->addWidget(cb_Position_, 3, 1);
  grid->addWidget(opacityLabel, 4, 0);
  grid->addWidget(txt_Opacity_, 4, 1, Qt::AlignLeft);
  grid->addWidget(marginXLabel, 5, 0);
  grid->addWidget(txt_MarginX_, 5, 1, Qt::AlignLeft);
  grid->addWidget(marginYLabel, 6, 0);
  grid->addWidget(txt_MarginY_, 6, 1, Qt::AlignLeft);
  grid->setColumnStretch(2, 1);
  grid->setRowStretch(7, 1);

  QWidget* order[] = {txt_Image_, btn_Browse_, cb_Position_, txt_Opacity_, txt_MarginX_, txt_MarginY_};
  for (size_t i = 1; i < std::size(order); ++i) setTabOrder(order[i - 1], order[i]);
  return page;
}

QWidget* Tfrm_Watermark::BuildTextPage() {
  QWidget* page = AddPage(QStringLiteral("Text"), "tab_Text");
  mem_Text_ = Named(new QPlainTextEdit(page), "mem_Text");
  mem_Text_->setTabChangesFocus(true);
  mem_Text_->setLineWrapMode(QPlainTextEdit::NoWrap);
  auto* textLabel = BuddyLabel(QStringLiteral("Watermark text:"), "lbl_Text", mem_Text_, page);
  btn_Font_ = Named(new QPushButton(QStringLiteral("Font..."), page), "btn_Font");
  btn_Font_->setAutoDefault(false);
  btn_FontColor_ = Named(new QPushButton(QStringLiteral("Color..."), page), "btn_FontColor");
  btn_FontColor_->setAutoDefault(false);
  btn_FontColor_->setAccessibleName(QStringLiteral("Text color"));
  lbl_FontName_ = Named(new QLabel(page), "lbl_FontName");
  lbl_FontName_->setTextInteractionFlags(Qt::NoTextInteraction);
  lbl_FontName_->setMinimumWidth(1);  // a long family name is cut, never widens the dialog
  lbl_FontName_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  chk_Filename_ = Named(new QCheckBox(QStringLiteral("Use file name as text"), page), "chk_Filename");
  cb_Position1_ = PositionList("cb_Position1", page);
  auto* positionLabel = BuddyLabel(QStringLiteral("Position:"), "lbl_Position1", cb_Position1_, page);
  txt_MarginX1_ = Named(new IntField(0, 9999, 16, page), "txt_MarginX1");
  auto* marginXLabel = BuddyLabel(QStringLiteral("Margin X:"), "lbl_MarginX1", txt_MarginX1_, page);
  txt_MarginY1_ = Named(new IntField(0, 9999, 16, page), "txt_MarginY1");
  auto* marginYLabel = BuddyLabel(QStringLiteral("Margin Y:"), "lbl_MarginY1", txt_MarginY1_, page);
  txt_Rotate_ = Named(new IntField(0, 360, 0, page), "txt_Rotate");
  auto* rotateLabel = BuddyLabel(QStringLiteral("Angle:"), "lbl_Rotate", txt_Rotate_, page);
  for (IntField* f : {txt_MarginX1_, txt_MarginY1_, txt_Rotate_}) SizeNumberField(f);
  connect(btn_Font_, &QPushButton::clicked, this, &Tfrm_Watermark::btn_FontClick);
  connect(btn_FontColor_, &QPushButton::clicked, this, &Tfrm_Watermark::btn_FontColorClick);

  // The text with its font beneath it; the placement fields in two columns below.
  auto* column = new QVBoxLayout(page);
  column->addWidget(textLabel);
  column->addWidget(mem_Text_, 1);
  auto* fontRow = new QHBoxLayout;
  fontRow->addWidget(btn_Font_);
  fontRow->addWidget(btn_FontColor_);
  fontRow->addWidget(lbl_FontName_, 1);
  column->addLayout(fontRow);
  column->addWidget(chk_Filename_);
  column->addSpacing(4);
  auto* grid = new QGridLayout;
  grid->setHorizontalSpacing(8);
  grid->addWidget(positionLabel, 0, 0);
  grid->addWidget(cb_Position1_, 0, 1);
  grid->addWidget(rotateLabel, 1, 0);
  grid->addWidget(txt_Rotate_, 1, 1, Qt::AlignLeft);
  grid->setColumnMinimumWidth(2, 16);
  grid->addWidget(marginXLabel, 0, 3);
  grid->addWidget(txt_MarginX1_, 0, 4, Qt::AlignLeft);
  grid->addWidget(marginYLabel, 1, 3);
  grid->addWidget(txt_MarginY1_, 1, 4, Qt::AlignLeft);
  grid->setColumnStretch(5, 1);
  column->addLayout(grid);

  QWidget* order[] = {mem_Text_,     btn_Font_,    btn_FontColor_, chk_Filename_, cb_Position1_,
                      txt_Rotate_,   txt_MarginX1_, txt_MarginY1_};
  for (size_t i = 1; i < std::size(order); ++i) setTabOrder(order[i - 1], order[i]);
  return page;
}

void Tfrm_Watermark::FormCreate() {
  chk_Filename_->setChecked(settings_.AsFilename);
  txt_Image_->setText(settings_.WatermarkImagePath);
  txt_Image_->setCursorPosition(0);
  cb_Position_->setCurrentIndex(ClampedPosition(settings_.ImagePosition));
  txt_Opacity_->SetValue(settings_.ImageOpacity);
  txt_MarginX_->SetValue(settings_.ImageX);
  txt_MarginY_->SetValue(settings_.ImageY);
  mem_Text_->setPlainText(MemoTextFromStored(settings_.WatermarkText));
  cb_Position1_->setCurrentIndex(ClampedPosition(settings_.TextPosition));
  txt_MarginX1_->SetValue(settings_.TextX);
  txt_MarginY1_->SetValue(settings_.TextY);
  txt_Rotate_->SetValue(settings_.TextRotate);
  font_ = SanitizedWatermarkFont(settings_.WatermarkFont);
  ShowFont();
}

void Tfrm_Watermark::ShowFont() {
  lbl_FontName_->setText(WatermarkFontSummary(font_));
  lbl_FontName_->setToolTip(lbl_FontName_->text());
  const int side = btn_FontColor_->fontMetrics().height() - 2;
  btn_FontColor_->setIcon(ColorSwatch(font_.Color, std::max(8, side)));
  btn_FontColor_->setIconSize(QSize(side, side));
}

QFileDialog* Tfrm_Watermark::CreateImageDialog() {
  auto* dlg = new QFileDialog(this, QStringLiteral("Open"));
  dlg->setObjectName(QStringLiteral("dlg_WatermarkImage"));
  // Qt's own dialog: the preview is a widget of it.
  dlg->setOption(QFileDialog::DontUseNativeDialog, true);
  dlg->setFileMode(QFileDialog::ExistingFile);
  dlg->setAcceptMode(QFileDialog::AcceptOpen);
  const QStringList filters = ImageDialogFilters();
  dlg->setNameFilters(filters);
  if (!filters.isEmpty()) dlg->selectNameFilter(filters.first());

  auto* pane = new ImagePreviewPane(dlg);
  if (auto* grid = qobject_cast<QGridLayout*>(dlg->layout()))
    grid->addWidget(pane, 0, grid->columnCount(), grid->rowCount(), 1);
  else
    dlg->layout()->addWidget(pane);
  // Room for the file list's columns beside the preview, in proportion to the font.
  const int line = dlg->fontMetrics().height();
  dlg->resize(dlg->sizeHint().expandedTo(QSize(line * 52, line * 30)));
  // The file the user moves to (click or keys) shows in the preview.
  connect(dlg, &QFileDialog::currentChanged, pane, [pane](const QString& path) { pane->Show(path); });

  // Opened where the typed path lies, with its file selected and previewed.
  const QString typed = txt_Image_->text().trimmed();
  const QFileInfo current(typed);
  if (!typed.isEmpty() && current.absoluteDir().exists()) {
    dlg->setDirectory(current.absolutePath());
    if (current.isFile()) {
      dlg->selectFile(current.fileName());
      pane->Show(current.absoluteFilePath());
    }
  }
  return dlg;
}

void Tfrm_Watermark::btn_BrowseClick() {
  QFileDialog* dlg = CreateImageDialog();
  const bool confirmed = dlg->exec() == QDialog::Accepted;
  const QStringList files = dlg->selectedFiles();
  delete dlg;
  if (!confirmed || files.isEmpty()) return;
  txt_Image_->setText(QDir::toNativeSeparators(files.first()));
  txt_Image_->setCursorPosition(0);
}

void Tfrm_Watermark::btn_FontClick() {
  QFontDialog dlg(this);
  dlg.setObjectName(QStringLiteral("dlg_Font"));
  dlg.setOption(QFontDialog::DontUseNativeDialog, true);
  dlg.setCurrentFont(FontDialogFont(font_));
  const QFont shown = dlg.currentFont();
  if (dlg.exec() != QDialog::Accepted) return;
  font_ = SanitizedWatermarkFont(ApplyFontDialogChoice(font_, shown, dlg.selectedFont()));
  ShowFont();
}

void Tfrm_Watermark::btn_FontColorClick() {
  QColorDialog dlg(ToQColor(font_.Color), this);
  dlg.setObjectName(QStringLiteral("dlg_FontColor"));
  dlg.setWindowTitle(QStringLiteral("Text Color"));
  if (dlg.exec() != QDialog::Accepted) return;
  const QColor chosen = dlg.selectedColor();
  if (!chosen.isValid()) return;
  font_.Color = FromQColor(chosen.toRgb());
  ShowFont();
}

bool Tfrm_Watermark::Accept() {
  // Every field first: a refused OK leaves them stored.
  settings_.WatermarkImagePath = txt_Image_->text();
  settings_.ImagePosition = ClampedPosition(cb_Position_->currentIndex());
  settings_.ImageOpacity = txt_Opacity_->Value();
  settings_.ImageX = txt_MarginX_->Value();
  settings_.ImageY = txt_MarginY_->Value();
  settings_.WatermarkText = StoredTextFromMemo(mem_Text_);
  settings_.TextPosition = ClampedPosition(cb_Position1_->currentIndex());
  settings_.TextX = txt_MarginX1_->Value();
  settings_.TextY = txt_MarginY1_->Value();
  settings_.TextRotate = txt_Rotate_->Value();
  settings_.WatermarkFont = font_;
  settings_.AsFilename = chk_Filename_->isChecked();

  const std::optional<QString> caption = WatermarkCaption(settings_);
  if (!caption) {
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Warning"), QLatin1String(kWatermarkRefusal),
                    QMessageBox::Ok, this);
    box.exec();
    return false;
  }
  tasks_.AddTaskEntry(QLatin1String(TaskKeywords::Watermark), *caption);
  return true;
}
