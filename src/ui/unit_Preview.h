#pragma once
// The processed full preview: one image of the image list as the checked tasks change it,
// nothing written. Tfrm_Preview is a resizable window holding the image view img_Main on
// white; each time it needs a picture (when shown, and after an arrow key moved the current
// image) it shows the processing window Tfrm_LoadFull and runs ProcessPreviewImage on a
// worker thread: the batch's own steps (ApplyTaskSteps) with the same parameters, composed
// onto white instead of the batch background, the file-name watermark drawing the source's
// name. A newer request makes the running one stale: it stops at its next step and its
// result is dropped, so quick stepping never queues work.
//
// The picture is shown scaled to the view (smoothly, for display only) when "Fit Image in
// Full Preview Mode" is on and the source is larger than the view on either side, otherwise
// at its pixel size with scroll bars. A failure (a vanished file, one that cannot be
// decoded, a picture too large for memory) closes the processing window and shows its
// reason in the view. A click on the view closes the window; the window's size is kept for
// the next time.
#include <QAbstractScrollArea>
#include <QDialog>
#include <QImage>
#include <QPointer>
#include <QThreadPool>
#include <atomic>
#include <functional>

#include "tasks/TaskList.h"
#include "tasks/TaskSettings.h"
#include "ui/unit_LoadFull.h"

class QTimer;


// What a preview computes for one image.
struct PreviewOutcome {
  QImage picture;     // the processed picture (RGB32, ARGB32 where it keeps transparency)
  QSize sourceSize;   // the decoded size before any step, which the fit decision uses
  QString error;      // why there is no picture; empty on success
  bool cancelled = false;
};

// Loads `path` and applies the checked tasks as a batch run does before saving, onto the
// preview's white background; the file-name watermark draws the source's file name.
// `cancelled` is asked before the load and between steps: when it answers true the work
// stops and the outcome says cancelled. `applying` (may be empty) is called once the image
// has loaded, before the steps. With `autoOrient` the image is first turned upright by its
// EXIF orientation, as a run with that option does. Runs on any thread; nothing is thrown.
PreviewOutcome ProcessPreviewImage(const QString& path, const TaskSettings& settings,
                                   const TaskList& tasks, const std::function<bool()>& cancelled,
                                   const std::function<void()>& applying = {},
                                   bool autoOrient = false);

// The fit rule: with the mark on, a source larger than the view on either side is fitted;
// otherwise the picture is shown at its pixel size.
bool PreviewFitsImage(bool fitMark, QSize source, QSize view);

// The image view: the picture on white, fitted (smoothly scaled, centred) or at its pixel
// size (centred when smaller, scrolled when larger), or a message in place of a picture.
class PreviewImageView : public QAbstractScrollArea {
  Q_OBJECT
 public:
  explicit PreviewImageView(QWidget* parent = nullptr);

  void SetPicture(const QImage& picture, bool fit);
  void SetMessage(const QString& message);
  const QImage& Picture() const { return picture_; }
  QString Message() const { return message_; }
  bool Fitted() const { return fit_; }
  // The view's size in device pixels, which the fit rule compares the source with.
  QSize ViewPixels() const;
  // The rectangle (device pixels of the viewport) the picture is painted into.
  QRect PictureRect() const;

 signals:
  void clicked();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void UpdateScrollBars();
  QImage picture_;
  QImage scaled_;  // the fitted picture at the current size, made when first painted
  QString message_;
  bool fit_ = false;
  bool pressed_ = false;
};

// Where the preview gets its image from: the main window's current image, and moving it.
struct PreviewSource {
  // The full path of the current image; empty when there is none.
  std::function<QString()> currentPath;
  // Makes the next (+1) or previous (-1) image the current and only selected one; false,
  // changing nothing, at either end of the list.
  std::function<bool(int delta)> step;
};

class Tfrm_Preview : public QDialog {
  Q_OBJECT
 public:
  // `size` is the window's size (PWidth x PHeight); `fitMark` the "Fit Image in Full Preview
  // Mode" check mark. The settings and tasks are copied: they cannot change meanwhile.
  Tfrm_Preview(const TaskSettings& settings, const TaskList& tasks, bool fitMark, QSize size,
               PreviewSource source, QWidget* parent = nullptr);
  ~Tfrm_Preview() override;

  // The "Auto-Rotate by EXIF Orientation" mark: pictures are turned upright first. Set
  // before the window is shown.
  void SetAutoOrient(bool on) { autoOrient_ = on; }
  // The window's size when it closed (its starting size until then).
  QSize ClosedSize() const { return closedSize_; }
  PreviewImageView* View() const { return img_Main; }
  // The processing window while a picture is being made; null otherwise.
  Tfrm_LoadFull* LoadFullWindow() const { return loadFull_; }
  // Pictures (or failures) shown since the window opened.
  int Shown() const { return shown_; }
  bool Busy() const { return loadFull_ != nullptr; }

  // Key-release handling of the window and its view: Right and Left step through the list.
  void img_MainKeyUp(int key);
  void img_MainClick();

 public slots:
  void done(int result) override;

 signals:
  // A request's picture or failure is on the view.
  void pictureShown();

 protected:
  void showEvent(QShowEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;

 private:
  void FormShow();
  void tmr_StartTimer();
  void Deliver(int generation, const PreviewOutcome& outcome);
  void CloseLoadFull();

  TaskSettings settings_;
  TaskList tasks_;
  bool fitMark_;
  bool autoOrient_ = false;
  PreviewSource source_;
  QSize closedSize_;
  bool formShown_ = false;
  int shown_ = 0;
  PreviewImageView* img_Main;
  QTimer* tmr_Start;  // one-shot, 10 ms: starts a request once the window has painted
  QPointer<Tfrm_LoadFull> loadFull_;
  // Every request takes the next number; a worker whose number is no longer the newest
  // stops at its next step and its result is dropped.
  std::atomic<int> generation_{0};
  QThreadPool pool_;
};
