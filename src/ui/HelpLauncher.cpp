/*
 * Looks for the manual in each folder from HelpFolders, in order. OpenHelp then either hands the
 * found file to the desktop or shows a translated warning over the parent. Tests replace the
 * folders through a function-local list that otherwise stays empty.
 */
#include "ui/HelpLauncher.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QUrl>

#include "services/Translate.h"

namespace {
const QString kHelpMissing = QStringLiteral("The help file is not found. Please re-install the program.");
const QString kManualName = QStringLiteral("Pixmill.html");

QStringList& TestFolders() {
  static QStringList folders;
  return folders;
}
}  // namespace

QStringList HelpFolders() {
  if (!TestFolders().isEmpty()) return TestFolders();
  const QString exeDir = QCoreApplication::applicationDirPath();
  return {exeDir + QStringLiteral("/help"),
          QDir::cleanPath(exeDir + QStringLiteral("/../share/doc/pixmill"))};
}

void SetHelpFoldersForTesting(const QStringList& folders) { TestFolders() = folders; }

QString HelpFilePath() {
  const QStringList folders = HelpFolders();
  for (const QString& folder : folders) {
    const QString path = folder + QLatin1Char('/') + kManualName;
    if (QFileInfo(path).isFile()) return path;
  }
  // When no folder holds the manual, the first folder's path is returned anyway, so OpenHelp's
  // file check fails and the warning is shown.
  return folders.value(0) + QLatin1Char('/') + kManualName;
}

void OpenHelp(QWidget* parent) {
  const QString path = HelpFilePath();
  if (!QFileInfo(path).isFile()) {
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Warning"),
                    Translate(QStringLiteral("Pixmill"), QStringLiteral("90"), kHelpMissing), QMessageBox::Ok, parent);
    box.exec();
    return;
  }
  // The path becomes a file URL, so the desktop's handler for HTML opens it.
  QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}
