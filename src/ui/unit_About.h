#pragma once
// The About box: the program's name, its version, its picture, a link to the web site and
// an OK button. Created by the About command, shown modally, destroyed when it closes.
#include <QDialog>

#include "PixmillVersion.h"  // kPixmillVersion, kPixmillHomepageUrl: set by the build

class Tfrm_About : public QDialog {
  Q_OBJECT
 public:
  explicit Tfrm_About(QWidget* parent = nullptr);
};
