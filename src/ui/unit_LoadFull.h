#pragma once
// The processing window of the processed full preview: a small borderless panel with a
// picture and one status text ("Loading image...", then "Applying effects..."), centred on
// the window it is created for. It only reports progress: the loading and the task steps run
// on a worker thread, so the window stays painted. It never takes the keyboard focus, so
// the arrow keys keep reaching the preview window while an image is being processed.
#include <QDialog>

#include "services/Translate.h"

class QLabel;
class QFrame;

class Tfrm_LoadFull : public QDialog {
  Q_OBJECT
 public:
  // `centreOn` is the window the panel is centred on (the main window); the panel stays
  // above `parent` (the preview window).
  explicit Tfrm_LoadFull(QWidget* parent, QWidget* centreOn = nullptr);

  static QString LoadingText() { return QStringLiteral("Loading image..."); }
  // Looked up in the language file (key 164) each time it is shown.
  static QString ApplyingText() {
    return Translate(QStringLiteral("Pixmill"), QStringLiteral("164"), QStringLiteral("Applying effects..."));
  }

  void SetStatus(const QString& text);
  QString Status() const;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QWidget* centreOn_;
  QFrame* pnl_Read;
  QLabel* img_Read;
  QLabel* lbl_Read;
};
