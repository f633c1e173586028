/*
 * Shows one image as a batch run would write it. ProcessPreviewImage loads the file through the
 * batch's Pipeline, optionally uprights it by EXIF, applies each checked image step on its own
 * with a cancel check between steps, and returns a display picture or an error text. Tfrm_Preview
 * runs that function on a pool of two workers and tags each request with a generation number; a
 * result whose number no longer matches the counter is dropped, so stepping with Left or Right,
 * closing or destroying the window makes running work stale. PreviewImageView paints the result
 * either fitted to the viewport or at one picture pixel per device pixel with scroll bars, or
 * paints a failure message.
 */
#include "ui/unit_Preview.h"

#include <QFileInfo>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>
#include <new>

#include "process/AutoOrient.h"
#include "process/Pipeline.h"
#include "process/RunTexts.h"
#include "process/WatermarkStep.h"
#include "tasks/TaskKind.h"
#include "ui/ImageConvert.h"
#include "ui/unit_LoadFull.h"

namespace {

// The image steps (resize .. watermark) in the pipeline's order, which ApplyTaskSteps
// follows. Each is applied on its own (the steps share nothing but the picture), so a stale
// request can stop between any two of them.
std::vector<TaskKind> ImageStepOrder() {
  // Keeps every task kind whose pipeline step is at or after the resize's; kinds with a lower step
  // are left out.
  std::vector<const TaskKindInfo*> steps;
  const int first = TaskKindInfoOf(TaskKind::Resize).pipelineStep;
  for (const TaskKindInfo& info : AllTaskKinds())
    if (info.pipelineStep >= first) steps.push_back(&info);
  // Sorted by pipelineStep so the steps run in pipeline order, whatever order AllTaskKinds lists
  // them in.
  std::sort(steps.begin(), steps.end(),
            [](const TaskKindInfo* a, const TaskKindInfo* b) { return a->pipelineStep < b->pipelineStep; });
  std::vector<TaskKind> order;
  for (const TaskKindInfo* info : steps) order.push_back(info->kind);
  return order;
}

// The picture for display: RGB32, or ARGB32 when it keeps transparency (painted over the
// view's white). A null image when memory is lacking.
QImage DisplayImage(ImageBuffer& b) {
  // A buffer that is still not Rgb24 after the request counts as a failed conversion: the null
  // image returned here is reported by the caller as lacking memory.
  b.EnsureFormat({PixelFormat::Rgb24});
  if (b.Format() != PixelFormat::Rgb24) return {};
  return ToQImage(b);
}

}  // namespace

PreviewOutcome ProcessPreviewImage(const QString& path, const TaskSettings& settings,
                                   const TaskList& tasks, const std::function<bool()>& cancelled,
                                   const std::function<void()>& applying, bool autoOrient) {
  PreviewOutcome out;
  // Once a cancel is seen, out.cancelled stays true for every later check; without a cancelled
  // function the work never stops.
  auto stop = [&] {
    if (cancelled && cancelled()) out.cancelled = true;
    return out.cancelled;
  };
  try {
    if (stop()) return out;
    // The batch's working image and reader, composing onto white.
    Pipeline pipeline(settings, tasks, kPreviewCompositeBackground);
    pipeline.Prepare();
    if (stop()) return out;
    LayerStack& stack = pipeline.Stack();
    ImageFileIO& io = pipeline.FileIO();
    const FileResult loaded = io.LoadImageFile(path, stack.Base());
    // A load that reports success but leaves the base layer empty is a failure too; an empty error
    // text becomes the generic "Cannot read image".
    if (!loaded || stack.Base().IsEmpty()) {
      out.error = loaded.error.isEmpty() ? QStringLiteral("Cannot read image") : loaded.error;
      return out;
    }
    // As in a batch run: the recorded size the resize works from comes from the information
    // read; a failed read keeps what the load recorded.
    (void)io.ReadImageInfo(path);
    // Upright by the EXIF orientation first when the run would do it, so the preview shows
    // (and fits) what the run writes.
    if (autoOrient && AutoOrientImage(stack.Base(), io.Params()) == AutoOrientResult::OutOfMemory) {
      out.error = RunText::NotEnoughMemory();
      return out;
    }
    // Taken after orientation, so a rotated 4000x3000 photo reports 3000x4000, the size that
    // PreviewFitsImage later compares with the view.
    out.sourceSize = QSize(stack.Base().Width(), stack.Base().Height());
    // Read once before any step and passed unchanged to every step, so each one sees the recorded
    // source size rather than what an earlier step left.
    const int originalWidth = io.Params().OriginalWidth;
    const int originalHeight = io.Params().OriginalHeight;
    // Marks the end of loading; Tfrm_Preview uses it to switch the loading window's status text.
    if (applying) applying();

    // Holds the marks of the whole task list; each step is then run with a CheckedTasks holding
    // only its own kind, so every ApplyTaskSteps call does one step.
    const CheckedTasks checked(tasks);
    const QString sourceName = QFileInfo(path).fileName();
    // Built on the first preview and reused; the initialisation of a function-local static is
    // thread-safe, which matters because two workers can reach it at once.
    static const std::vector<TaskKind> order = ImageStepOrder();
    for (TaskKind kind : order) {
      if (!checked(kind)) continue;
      if (stop()) return out;
      CheckedTasks one;
      one.Set(kind, true);
      // A returned kind names the step that dropped the picture; its text becomes the error and
      // the later steps are skipped.
      if (const std::optional<TaskKind> dropped = ApplyTaskSteps(
              stack, settings, one, originalWidth, originalHeight, sourceName)) {
        out.error = DroppedPictureText(*dropped);
        return out;
      }
    }
    if (stop()) return out;
    stack.SetCurrent(0);
    out.picture = DisplayImage(stack.Base());
    if (out.picture.isNull()) out.error = RunText::NotEnoughMemory();
  } catch (const std::bad_alloc&) {
    out.picture = QImage();
    out.error = RunText::NotEnoughMemory();
  } catch (const std::exception& e) {
    out.picture = QImage();
    out.error = QString::fromLocal8Bit(e.what());
  }
  return out;
}

bool PreviewFitsImage(bool fitMark, QSize source, QSize view) {
  // Fitting needs the mark and a source larger than the view in either dimension: 800x600 in a
  // 1024x768 view is shown at actual size even with the mark, 1200x600 is fitted.
  return fitMark && (source.height() > view.height() || source.width() > view.width());
}

// ---------------------------------------------------------------------------------------
// The image view

PreviewImageView::PreviewImageView(QWidget* parent) : QAbstractScrollArea(parent) {
  setObjectName(QStringLiteral("img_Main"));
  setAccessibleName(QStringLiteral("Preview"));
  setFrameShape(QFrame::NoFrame);
  setFocusPolicy(Qt::StrongFocus);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
}

void PreviewImageView::SetPicture(const QImage& picture, bool fit) {
  picture_ = picture;
  scaled_ = QImage();
  message_.clear();
  fit_ = fit;
  // A new picture starts at its top-left corner; the ranges are recomputed afterwards for the new
  // size.
  horizontalScrollBar()->setValue(0);
  verticalScrollBar()->setValue(0);
  UpdateScrollBars();
  viewport()->update();
}

void PreviewImageView::SetMessage(const QString& message) {
  picture_ = QImage();
  scaled_ = QImage();
  message_ = message;
  // With no picture and no fit, UpdateScrollBars gives both bars an empty range.
  fit_ = false;
  UpdateScrollBars();
  viewport()->update();
}

QSize PreviewImageView::ViewPixels() const {
  // The viewport in device pixels: at a ratio of 1.5 an 800x600 viewport gives 1200x900.
  const qreal ratio = devicePixelRatioF();
  return QSize(qRound(viewport()->width() * ratio), qRound(viewport()->height() * ratio));
}

QRect PreviewImageView::PictureRect() const {
  if (picture_.isNull()) return {};
  const qreal ratio = devicePixelRatioF();
  const QSize view = viewport()->size();
  if (fit_) {
    // Scaled into the device pixels keeping the aspect, then back to logical units (at least 1)
    // and centred: 4000x3000 at ratio 1.5 in a 1200x900 device view gives 1200x900 device, 800x600
    // logical.
    const QSize device = picture_.size().scaled(ViewPixels(), Qt::KeepAspectRatio);
    const QSize logical(qMax(1, qRound(device.width() / ratio)), qMax(1, qRound(device.height() / ratio)));
    return QRect(QPoint((view.width() - logical.width()) / 2, (view.height() - logical.height()) / 2), logical);
  }
  // One picture pixel per device pixel.
  const QSize logical(qCeil(picture_.width() / ratio), qCeil(picture_.height() / ratio));
  // A picture narrower than the view is centred; a wider one is shifted left by the scroll value,
  // so scrolling moves it.
  const int x = logical.width() <= view.width() ? (view.width() - logical.width()) / 2
                                                : -horizontalScrollBar()->value();
  const int y = logical.height() <= view.height() ? (view.height() - logical.height()) / 2
                                                  : -verticalScrollBar()->value();
  return QRect(QPoint(x, y), logical);
}

void PreviewImageView::UpdateScrollBars() {
  const QSize view = viewport()->size();
  QSize logical;
  // Only an unfitted picture scrolls; a fitted one or none leaves the logical size at 0x0.
  if (!picture_.isNull() && !fit_) {
    const qreal ratio = devicePixelRatioF();
    logical = QSize(qCeil(picture_.width() / ratio), qCeil(picture_.height() / ratio));
  }
  // The range is the overflow: a picture 2000 logical pixels wide in an 800-wide viewport gives
  // 0..1200.
  horizontalScrollBar()->setRange(0, qMax(0, logical.width() - view.width()));
  horizontalScrollBar()->setPageStep(view.width());
  verticalScrollBar()->setRange(0, qMax(0, logical.height() - view.height()));
  verticalScrollBar()->setPageStep(view.height());
}

void PreviewImageView::paintEvent(QPaintEvent*) {
  QPainter p(viewport());
  if (!message_.isEmpty()) {
    // A failure: its reason in the palette's colours, centred.
    p.fillRect(viewport()->rect(), palette().window());
    p.setPen(palette().windowText().color());
    p.drawText(viewport()->rect().adjusted(16, 16, -16, -16),
               Qt::AlignCenter | Qt::TextWordWrap, message_);
    return;
  }
  // The white shows through transparent pixels and around a centred picture.
  p.fillRect(viewport()->rect(), Qt::white);
  if (picture_.isNull()) return;
  const QRect target = PictureRect();
  if (fit_) {
    // Smoothly scaled for display only; remade when the view's size changes.
    const QSize device = picture_.size().scaled(ViewPixels(), Qt::KeepAspectRatio);
    // The smooth scale is cached and redone only when the device size changes; SetPicture and
    // SetMessage clear the cache. A device size equal to the picture's reuses the picture without
    // resampling.
    if (scaled_.size() != device && !device.isEmpty()) {
      scaled_ = device == picture_.size()
                    ? picture_
                    : picture_.scaled(device, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
      // The ratio makes the painter draw the device-sized image at its logical size inside the
      // target rectangle.
      scaled_.setDevicePixelRatio(devicePixelRatioF());
    }
    p.drawImage(target.topLeft(), scaled_);
  } else {
    // A copy carries the ratio so the original picture_ is left untouched.
    QImage shown = picture_;
    shown.setDevicePixelRatio(devicePixelRatioF());
    p.drawImage(target.topLeft(), shown);
  }
}

void PreviewImageView::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  UpdateScrollBars();
}

// PictureRect reads the scroll values while painting, so a repaint is all that scrolling needs.
void PreviewImageView::scrollContentsBy(int, int) { viewport()->update(); }

void PreviewImageView::keyPressEvent(QKeyEvent* event) {
  // Left and Right belong to the window (stepping through the list), not to scrolling.
  if (event->key() == Qt::Key_Left || event->key() == Qt::Key_Right) {
    // Ignored so the scroll area does not scroll with them; the window acts on their release.
    event->ignore();
    return;
  }
  QAbstractScrollArea::keyPressEvent(event);
}

void PreviewImageView::mousePressEvent(QMouseEvent* event) {
  pressed_ = event->button() == Qt::LeftButton;
  event->accept();
}

void PreviewImageView::mouseReleaseEvent(QMouseEvent* event) {
  // A click needs a left press and a left release inside the viewport; releasing outside it
  // cancels.
  const bool click = pressed_ && event->button() == Qt::LeftButton &&
                     viewport()->rect().contains(event->position().toPoint());
  pressed_ = false;
  event->accept();
  if (click) emit clicked();
}

// ---------------------------------------------------------------------------------------
// The preview window

Tfrm_Preview::Tfrm_Preview(const TaskSettings& settings, const TaskList& tasks, bool fitMark,
                           QSize size, PreviewSource source, QWidget* parent)
    : QDialog(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint),
      settings_(settings),
      tasks_(tasks),
      fitMark_(fitMark),
      source_(std::move(source)),
      closedSize_(size) {
  setObjectName(QStringLiteral("frm_Preview"));
  setWindowTitle(QStringLiteral("Preview"));
  setMinimumSize(100, 100);
  img_Main = new PreviewImageView(this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(img_Main);
  connect(img_Main, &PreviewImageView::clicked, this, &Tfrm_Preview::img_MainClick);
  // Starts a request from the event loop 10 ms after showing or after a step, so a restart
  // replaces the pending one.
  tmr_Start = new QTimer(this);
  tmr_Start->setObjectName(QStringLiteral("tmr_Start"));
  tmr_Start->setSingleShot(true);
  tmr_Start->setInterval(10);
  connect(tmr_Start, &QTimer::timeout, this, &Tfrm_Preview::tmr_StartTimer);
  // Two workers: a newer request starts at once while a stale one finishes its step.
  pool_.setMaxThreadCount(2);
}

Tfrm_Preview::~Tfrm_Preview() {
  ++generation_;  // every running request is stale now
  // Workers read settings_, tasks_ and generation_ of this window, so they must all end before it
  // goes away.
  pool_.waitForDone();
  CloseLoadFull();
}

void Tfrm_Preview::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (!formShown_) {
    formShown_ = true;
    FormShow();
  }
}

void Tfrm_Preview::FormShow() {
  // The stored size, within the screen, centred on it.
  QSize size = closedSize_.expandedTo(minimumSize());
  const QScreen* s = parentWidget() ? parentWidget()->screen() : screen();
  if (s) {
    const QRect area = s->availableGeometry();
    size = size.boundedTo(area.size());
    setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size, area));
  } else {
    resize(size);
  }
  img_Main->setFocus();
  tmr_Start->start();
}

void Tfrm_Preview::tmr_StartTimer() {
  // Each request takes a new number, making every older one stale; Deliver drops their results.
  const int generation = ++generation_;
  const QString path = source_.currentPath ? source_.currentPath() : QString();
  CloseLoadFull();
  QWidget* main = parentWidget() ? parentWidget()->window() : nullptr;
  // The loading window is replaced on each request and shown before the work starts.
  loadFull_ = new Tfrm_LoadFull(this, main);
  loadFull_->show();
  if (path.isEmpty()) {
    // No path: the message is delivered at once on the GUI thread, with no worker involved.
    Deliver(generation, PreviewOutcome{QImage(), QSize(), QStringLiteral("No image selected"), false});
    return;
  }
  pool_.start([this, generation, path] {
    const auto stale = [this, generation] { return generation_.load() != generation; };
    const auto applying = [this, generation] {
      // The status change is queued to the GUI thread and applied only while this request is still
      // current and a loading window exists.
      QMetaObject::invokeMethod(
          this,
          [this, generation] {
            if (generation == generation_.load() && loadFull_)
              loadFull_->SetStatus(Tfrm_LoadFull::ApplyingText());
          },
          Qt::QueuedConnection);
    };
    const PreviewOutcome outcome =
        ProcessPreviewImage(path, settings_, tasks_, stale, applying, autoOrient_);
    // Cancelled or stale results are never posted.
    if (outcome.cancelled || stale()) return;
    QMetaObject::invokeMethod(
        this, [this, generation, outcome] { Deliver(generation, outcome); }, Qt::QueuedConnection);
  });
}

void Tfrm_Preview::Deliver(int generation, const PreviewOutcome& outcome) {
  if (generation != generation_.load()) return;  // a newer request replaces this one
  CloseLoadFull();
  // An error or a null picture becomes a message, prefixed by the current file name and a blank
  // line when there is one.
  if (!outcome.error.isEmpty() || outcome.picture.isNull()) {
    const QString name = source_.currentPath ? QFileInfo(source_.currentPath()).fileName() : QString();
    const QString why = outcome.error.isEmpty() ? QStringLiteral("Cannot read image") : outcome.error;
    img_Main->SetMessage(name.isEmpty() ? why : QStringLiteral("%1\n\n%2").arg(name, why));
  } else {
    img_Main->SetPicture(outcome.picture,
                         PreviewFitsImage(fitMark_, outcome.sourceSize, img_Main->ViewPixels()));
  }
  // Counts delivered results, messages and pictures alike.
  ++shown_;
  emit pictureShown();
}

void Tfrm_Preview::CloseLoadFull() {
  if (!loadFull_) return;
  loadFull_->hide();
  delete loadFull_.data();
}

void Tfrm_Preview::img_MainKeyUp(int key) {
  int delta = 0;
  if (key == Qt::Key_Right) delta = 1;
  else if (key == Qt::Key_Left) delta = -1;
  if (delta == 0 || !source_.step) return;
  // The source refuses a step at either end of the list.
  if (!source_.step(delta)) return;  // at either end nothing happens
  ++generation_;  // the running request is stale at once
  tmr_Start->start();  // quick steps restart it: only the last one loads
}

void Tfrm_Preview::img_MainClick() { close(); }

void Tfrm_Preview::keyReleaseEvent(QKeyEvent* event) {
  // Auto-repeat releases are skipped, so holding a key down steps once, on the final release.
  if (!event->isAutoRepeat() && (event->key() == Qt::Key_Left || event->key() == Qt::Key_Right)) {
    img_MainKeyUp(event->key());
    event->accept();
    return;
  }
  QDialog::keyReleaseEvent(event);
}

void Tfrm_Preview::done(int result) {
  // The size is kept for the next opening; the timer is stopped and the generation raised so
  // neither a pending start nor a running request shows anything after closing.
  closedSize_ = size();
  tmr_Start->stop();
  ++generation_;
  CloseLoadFull();
  QDialog::done(result);
}
