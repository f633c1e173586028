#pragma once
// The frame shared by every task editor: a fixed-size modal dialog (client area 476 x 375
// at 100% scale, scaled with the font), centred on the main window, a page control on top
// (`pgc_Main`) and at the bottom the buttons "OK" (`btn_OK`, default, Enter), "Cancel"
// (`btn_Cancel`, Esc) and "Help" (`btn_Help`). Editors add their pages and override
// Accept() (called by OK; return false to keep the dialog open). Help opens the manual or
// shows the warning the main window shows when it is missing.
#include <QDialog>
#include <QString>

class QTabWidget;
class QPushButton;

class EditorFrame : public QDialog {
  Q_OBJECT
 public:
  EditorFrame(const QString& caption, QWidget* parent);

  QTabWidget* Pages() const { return pages_; }
  // Adds a page (its widget gets objectName `objectName`) and returns it.
  QWidget* AddPage(const QString& title, const QString& objectName);

 public slots:
  void btn_OKClick();
  void btn_CancelClick();
  void btn_HelpClick();

 public:
  // The fixed client size: 476 x 375 grown with the desktop font, never below what the
  // pages need. Applied when the dialog is shown, after the editor has added its pages.
  QSize FrameSize() const;
  void setVisible(bool visible) override;

 protected:
  // Stores the fields; false keeps the dialog open (a refusal was shown).
  virtual bool Accept() = 0;

 private:
  QTabWidget* pages_ = nullptr;
};
