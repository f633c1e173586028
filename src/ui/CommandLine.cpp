#include "ui/CommandLine.h"

#include <QFileInfo>
#include <QUrl>

GuiCommandLine ParseGuiCommandLine(const QStringList& args) {
  GuiCommandLine cl;
  for (const QString& arg : args) {
    if (arg == QLatin1String("--quit-after-show")) {
      cl.quitAfterShow = true;
      continue;
    }
    if (arg.isEmpty()) break;  // the paths end at the first empty argument
    // Only an argument spelled as a file URL is read as one: a relative file name that
    // happens to contain a colon stays a file name.
    if (arg.startsWith(QLatin1String("file:/"), Qt::CaseInsensitive)) {
      const QUrl url(arg);
      if (url.isLocalFile() && !url.toLocalFile().isEmpty()) {
        cl.paths << QFileInfo(url.toLocalFile()).absoluteFilePath();
        continue;
      }
    }
    cl.paths << QFileInfo(arg).absoluteFilePath();
  }
  return cl;
}
