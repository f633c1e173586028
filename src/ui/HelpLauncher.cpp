#include "ui/HelpLauncher.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QMessageBox>
#include <QUrl>

#include "services/Translate.h"

namespace {
const QString kHelpMissing = QStringLiteral("The help file is not found. Please re-install the program.");
}

QString HelpFilePath() {
  return QCoreApplication::applicationDirPath() + QStringLiteral("/help/index.html");
}

void OpenHelp(QWidget* parent) {
  const QString path = HelpFilePath();
  if (!QFileInfo(path).isFile()) {
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Warning"),
                    Translate(QStringLiteral("Pixmill"), QStringLiteral("90"), kHelpMissing), QMessageBox::Ok, parent);
    box.exec();
    return;
  }
  QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}
