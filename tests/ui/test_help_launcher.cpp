// Help opens the manual Pixmill.html with the desktop's handler: found in help/ next to the
// executable (the build tree copies it there) or in ../share/doc/pixmill/ (installed); the
// warning box when neither holds it.
#include <QApplication>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <QtTest>

#include "ui/HelpLauncher.h"

// Tests where the help launcher looks for the manual and what it does when the manual is missing.
// UrlCatcher is registered as the handler for file URLs, so OpenHelp's request is recorded instead
// of reaching the desktop. Before each test, init clears the recorded URLs and calls
// SetHelpFoldersForTesting with an empty list. The first test relies on this to see the default
// folders. The other tests point the search at temporary folders and check which path HelpFilePath
// picks and what OpenHelp opens or shows.
class UrlCatcher : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> urls;
 public slots:
  void open(const QUrl& url) { urls << url; }
};

class TestHelpLauncher : public QObject {
  Q_OBJECT
 private:
  UrlCatcher catcher_;

  // Creates any missing parent folders and writes a small file, which is enough for the manual to
  // count as present.
  static void Touch(const QString& path) {
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("<html></html>");
  }

 private slots:
  void initTestCase() { QDesktopServices::setUrlHandler(QStringLiteral("file"), &catcher_, "open"); }
  void cleanupTestCase() { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); }
  // The first test expects the default folders after an empty list is passed here.
  void init() { catcher_.urls.clear(); SetHelpFoldersForTesting({}); }

  void buildTreeCopyIsFoundNextToTheExecutable() {
    const QString exeDir = QCoreApplication::applicationDirPath();
    // The defaults are the help folder beside the executable, then the cleaned share/doc path one
    // level up.
    QCOMPARE(HelpFolders(), (QStringList{exeDir + "/help", QDir::cleanPath(exeDir + "/../share/doc/pixmill")}));
    QCOMPARE(HelpFilePath(), exeDir + "/help/Pixmill.html");
    QVERIFY(QFile::exists(HelpFilePath()));
    OpenHelp(nullptr);
    QCOMPARE(catcher_.urls, QList<QUrl>{QUrl::fromLocalFile(exeDir + "/help/Pixmill.html")});
  }

  // An installed tree: prefix/bin/pixmill finds prefix/share/doc/pixmill/Pixmill.html; the
  // first folder holding the manual wins.
  void firstFolderHoldingTheManualWins() {
    QTemporaryDir prefix;
    const QString bin = prefix.path() + "/bin/help", doc = prefix.path() + "/share/doc/pixmill";
    SetHelpFoldersForTesting({bin, doc});
    Touch(doc + "/Pixmill.html");
    // Once bin also holds the manual, bin wins because it comes first in the list.
    QCOMPARE(HelpFilePath(), doc + "/Pixmill.html");
    Touch(bin + "/Pixmill.html");
    QCOMPARE(HelpFilePath(), bin + "/Pixmill.html");
    OpenHelp(nullptr);
    QCOMPARE(catcher_.urls, QList<QUrl>{QUrl::fromLocalFile(bin + "/Pixmill.html")});
  }

  void missingManualWarnsAndOpensNothing() {
    QTemporaryDir empty;
    // A folder with the manual's name does not count. When no folder holds the manual,
    // HelpFilePath still names the file in the first folder, and OpenHelp shows the warning.
    QVERIFY(QDir(empty.path()).mkdir("Pixmill.html"));  // a folder of that name is no manual
    SetHelpFoldersForTesting({empty.path() + "/a", empty.path()});
    QCOMPARE(HelpFilePath(), empty.path() + "/a/Pixmill.html");
    QString text, title;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    // A zero timer runs inside the modal box's event loop. It reads the box and accepts it, so
    // OpenHelp can return.
    QTimer::singleShot(0, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      QVERIFY(box);
      text = box->text();
      title = box->windowTitle();
      icon = box->icon();
      box->accept();
    });
    OpenHelp(nullptr);
    QCOMPARE(text, QStringLiteral("The help file is not found. Please re-install the program."));
    QCOMPARE(title, QStringLiteral("Warning"));
    QCOMPARE(icon, QMessageBox::Warning);
    QVERIFY(catcher_.urls.isEmpty());
  }
};

QTEST_MAIN(TestHelpLauncher)
#include "test_help_launcher.moc"
