#pragma once
// The About box: the program's name, its version, its picture, a link to the web site and
// an OK button. Created by the About command, shown modally, destroyed when it closes.
#include <QDialog>

// The program version the About box and the update check name.
inline constexpr const char* kPixmillVersion = "5.3";
// The project's web site (the About link; the update check's host).
inline constexpr const char* kPixmillWebSite = "https://pixmill.example.org/";

class Tfrm_About : public QDialog {
  Q_OBJECT
 public:
  explicit Tfrm_About(QWidget* parent = nullptr);
};
