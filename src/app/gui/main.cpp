// The desktop program: `pixmill [PATH...]` opens the main window and adds the files and
// folders named on the command line (paths or file:// URLs, as a file manager hands them).
// Every start opens its own window.
//
// `--quit-after-show` (not listed anywhere, used by bench/startup.sh) ends the program as
// soon as the window has painted itself for the first time, without saving settings, so
// that the time from start to a shown window can be measured from outside.
#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QTimer>

#include "ui/CommandLine.h"
#include "ui/PaletteIcon.h"
#include "ui/unit_Main.h"

namespace {

// Quits the application at the first paint of the watched window.
class QuitAfterFirstPaint : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && !quitting_) {
      quitting_ = true;
      QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  bool quitting_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Pixmill"));
  // The id of the installed desktop entry (io.github.pixmill.Pixmill.desktop): docks match
  // the window and its taskbar progress to the entry by it.
  QApplication::setDesktopFileName(QStringLiteral("io.github.pixmill.Pixmill"));

  const GuiCommandLine cl = ParseGuiCommandLine(QCoreApplication::arguments().mid(1));

  QApplication::setWindowIcon(PaletteIcon(QStringLiteral("pixmill"), false));
  Tfrm_Main window;
  window.PendingFiles = cl.paths;
  QuitAfterFirstPaint quitter;
  if (cl.quitAfterShow) window.installEventFilter(&quitter);
  window.show();
  return app.exec();
}
