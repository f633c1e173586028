// The About box's texts and version, the status words and the update check of the main
// window, with language files in a temporary folder and an update server on 127.0.0.1.
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <memory>

#include "PixmillVersion.h"
#include "services/Translate.h"
#include "ui/ImageListModel.h"
#include "ui/unit_About.h"
#include "ui/unit_Main.h"
#include "window_checks.h"

namespace {

using windowtest::Find;
using windowtest::WriteFile;

// Records every message box that opens and answers it with `answer`.
struct BoxWatch {
  // A timer polls every 5 ms for the active modal widget and handles only message boxes: it
  // records title and text, then closes the box with `answer`. Timers still fire while a box runs
  // its own event loop, which is what lets the test go on; because polling starts here, the watch
  // must be made before the action that opens a box.
  explicit BoxWatch(QMessageBox::StandardButton answer = QMessageBox::Ok) {
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, [this, answer] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box) return;
      titles << box->windowTitle();
      texts << box->text();
      box->done(answer);
    });
    poll.start();
  }
  QTimer poll;
  QStringList titles, texts;
};

// Answers every request with the status and body set; counts the requests.
class UpdateServer {
 public:
  UpdateServer() {
    if (!server.listen(QHostAddress::LocalHost)) qFatal("no server");
    QObject::connect(&server, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* s = server.nextPendingConnection()) {
        QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] {
          if (!s->readAll().contains("\r\n\r\n")) return;
          ++requests;
          // The answer carries the body's length and "Connection: close"; the socket disconnects
          // right after and is deleted once disconnected.
          s->write("HTTP/1.1 " + status + "\r\nContent-Length: " + QByteArray::number(body.size()) +
                   "\r\nConnection: close\r\n\r\n" + body);
          s->disconnectFromHost();
        });
        QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
      }
    });
  }
  // The URL names the port listen() was given, so it is only valid once the constructor has run.
  QByteArray Url() const { return "http://127.0.0.1:" + QByteArray::number(server.serverPort()) + "/upd_pixmill.ini"; }
  QTcpServer server;
  // The reply is read when each request arrives, so a test changes status and body between cases
  // without restarting the server; in the cases below, "5.3" counts as the latest version.
  QByteArray status = "200 OK", body = "5.3";
  int requests = 0;
};

}  // namespace

class TestAboutUpdate : public QObject {
  Q_OBJECT

 private:
  // config_ holds the settings file (through XDG_CONFIG_HOME), lng_ the language files.
  QTemporaryDir config_, lng_;
  QString SettingsPath() const { return config_.path() + QStringLiteral("/pixmill.ini"); }
  // An empty `url` writes "URL=" with nothing after it.
  void WriteSettings(const QByteArray& url, bool onStartup) {
    WriteFile(SettingsPath(), "[Settings]\nCheckforUpdateonStartup=" + QByteArray(onStartup ? "1" : "0") +
                                  "\n[Update]\nURL=" + url + "\n");
  }
  // The window is shown and exposed, and pending events are handled once before it is returned.
  std::unique_ptr<Tfrm_Main> Shown() {
    auto w = std::make_unique<Tfrm_Main>();
    w->show();
    if (!QTest::qWaitForWindowExposed(w.get())) qFatal("window not exposed");
    QCoreApplication::processEvents();
    return w;
  }

 private slots:
  // Pointing the XDG folders into config_ keeps the window's settings and cache out of the user's
  // home, and only lng_ is searched for language files.
  void initTestCase() {
    QVERIFY(config_.isValid() && lng_.isValid());
    qputenv("XDG_CONFIG_HOME", config_.path().toLocal8Bit());
    qputenv("XDG_CACHE_HOME", (config_.path() + QStringLiteral("/cache")).toLocal8Bit());
    SetLanguageFoldersForTesting({lng_.path()});
  }
  // Runs after each test, and once at the start of each About case, so no language file or
  // settings file carries over.
  void cleanup() {
    QDir(lng_.path()).removeRecursively();
    QDir().mkpath(lng_.path());
    QFile::remove(SettingsPath());
  }

  void aboutShowsTheTranslatedTextsAndTheBuildVersion() {
    struct Case {
      const char* what;
      QByteArray file;  // empty: no language file
      QString title, version, ok;
    };
    const QString v = QString::fromLatin1(kPixmillVersion);
    // The string "Schlie\xc3\x9f" "en" is split because a hex escape takes every hex digit that
    // follows, and the "e" would join it. An empty entry 25 leaves only a space before the
    // version.
    const Case cases[] = {
        {"built-in", {}, "About", "Version " + v, "OK"},
        {"German", "copy", QStringLiteral("\u00dcber"), "Version " + v, "OK"},
        {"own texts", "[v2.7]\n23=Info\n25=Ausgabe\n28=Schlie\xc3\x9f" "en\n", "Info", "Ausgabe " + v,
         QStringLiteral("Schlie\u00dfen")},
        {"empty version word", "[v2.7]\n25=\n", "About", " " + v, "OK"},
    };
    for (const Case& c : cases) {
      cleanup();
      if (c.file == "copy")
        QVERIFY(QFile::copy(QStringLiteral(PIXMILL_TEST_DATA "/../../resources/translations/pixmill-de.lng"),
                            lng_.filePath("pixmill-de.lng")));
      else if (!c.file.isEmpty())
        WriteFile(lng_.filePath("my.lng"), c.file);
      Tfrm_About about;
      QCOMPARE(about.windowTitle(), c.title);
      QCOMPARE(Find<QLabel>(about, "lbl_Version")->text(), c.version);
      QCOMPARE(Find<QPushButton>(about, "btn_OK")->text(), c.ok);
      QCOMPARE(Find<QLabel>(about, "lbl_Product")->text(), QStringLiteral("Pixmill"));
      QVERIFY(!Find<QLabel>(about, "img_Logo")->pixmap().isNull());
    }
    // The link names the project's page of the build.
    Tfrm_About about;
    // The link is checked only when the build has a homepage, and against its HTML-escaped form.
    const QString site = QString::fromUtf8(kPixmillHomepageUrl);
    if (!site.isEmpty()) QVERIFY(Find<QLabel>(about, "lbl_Link")->text().contains(site.toHtmlEscaped()));
  }

  void statusWordsComeFromTheLanguageFile() {
    // Entries 92 and 93 are the singular and plural image words, so one image reads "1 Bild" and
    // two read "2 Bilder".
    WriteFile(lng_.filePath("de.lng"), "[Pixmill]\n92=Bild\n93=Bilder\n88=ausgew\xc3\xa4hlt\n");
    // No address and no start-up check keep this test off the network.
    WriteSettings({}, false);
    auto w = Shown();
    ImageEntry e;
    e.Name = QStringLiteral("a.png");
    e.Path = QStringLiteral("/nowhere/");
    w->Images().Append(e);
    QCOMPARE(w->StatusText(), QStringLiteral("1 Bild"));
    e.Name = QStringLiteral("b.png");
    w->Images().Append(e);
    QCOMPARE(w->StatusText(), QStringLiteral("2 Bilder"));
  }

  void menuCheckAnswersEveryOutcomeAndEnablesTheItemAgain() {
    UpdateServer server;
    struct Case {
      QByteArray status, body;
      QString text;
    };
    const Case cases[] = {
        {"200 OK", "5.4", "A new version is available: 5.4\n\nDo you want to visit the download page now?"},
        {"200 OK", "9.0.0.1", "A new version is available: 9.0.0.1\n\nDo you want to visit the download page now?"},
        {"200 OK", "5.3", "You are using the latest version."},
        {"200 OK", "5.2.9.9", "You are using the latest version."},
        {"200 OK", "", "The update check failed: the update file is empty."},
        {"200 OK", "<html><body>9.9</body></html>", "The update check failed: the update file does not hold a version number."},
        {"404 Not Found", "5.4", "The update check failed: the server answered 404 Not Found."},
    };
    // The start-up check is off, so only the menu item sends requests.
    WriteSettings(server.Url(), false);
    auto w = Shown();
    QAction* item = Find<QAction>(*w, "CheckforUpdate1");
    for (const Case& c : cases) {
      server.status = c.status;
      server.body = c.body;
      // A new watch per case starts with empty lists; No answers the question about the download
      // page.
      BoxWatch boxes(QMessageBox::No);
      item->trigger();
      // While a check runs the item is disabled, so the second trigger starts nothing; the request
      // count below proves one request per case.
      QVERIFY(!item->isEnabled());  // a second check cannot start meanwhile
      item->trigger();
      // Waits up to ten seconds for the single answer box of this case.
      QTRY_COMPARE_WITH_TIMEOUT(boxes.texts.size(), 1, 10000);
      QCOMPARE(boxes.texts.first(), c.text);
      QCOMPARE(boxes.titles.first(), QStringLiteral("Update"));
      QTRY_VERIFY(item->isEnabled());
    }
    QCOMPARE(server.requests, int(std::size(cases)));
  }

  void menuCheckWithoutAnAddressSaysSo() {
    // Only a build without a default address can show the message for a missing one.
    if (qstrlen(kPixmillUpdateUrl) != 0) QSKIP("this build has a default update address");
    WriteSettings({}, true);
    auto w = Shown();
    BoxWatch boxes;
    Find<QAction>(*w, "CheckforUpdate1")->trigger();
    QCOMPARE(boxes.texts, QStringList{QStringLiteral("No update address is configured.")});
    QVERIFY(Find<QAction>(*w, "CheckforUpdate1")->isEnabled());
  }

  // At start-up only a newer version raises a box; an equal version, a page without a number or a
  // server error stays silent, and with the start-up check off no request is sent.
  void startUpCheckSpeaksOnlyOfANewerVersion() {
    UpdateServer server;
    struct Case {
      bool onStartup;
      QByteArray status, body;
      int requests, boxes;
    };
    const Case cases[] = {
        {true, "200 OK", "5.4", 1, 1},
        {true, "200 OK", "5.3", 1, 0},
        {true, "200 OK", "<html>9.9</html>", 1, 0},
        {true, "500 Internal Server Error", "9.9", 1, 0},
        {false, "200 OK", "5.4", 0, 0},
    };
    for (const Case& c : cases) {
      server.requests = 0;
      server.status = c.status;
      server.body = c.body;
      WriteSettings(server.Url(), c.onStartup);
      // The watch exists before the window, so a box opened during start-up is caught.
      BoxWatch boxes(QMessageBox::No);
      auto w = Shown();
      if (c.requests) QTRY_COMPARE_WITH_TIMEOUT(server.requests, c.requests, 10000);
      if (c.boxes) QTRY_COMPARE_WITH_TIMEOUT(boxes.texts.size(), c.boxes, 10000);
      // After the expected counts are reached, 400 ms more lets a late extra request or box show
      // up in the exact comparisons below.
      QTest::qWait(400);
      QCOMPARE(server.requests, c.requests);
      QCOMPARE(boxes.texts.size(), c.boxes);
      QVERIFY(Find<QAction>(*w, "CheckforUpdate1")->isEnabled());
    }
  }
};

// Creates the application object and runs the private slots, with initTestCase first and cleanup
// after each test.
QTEST_MAIN(TestAboutUpdate)
#include "test_about_update.moc"
