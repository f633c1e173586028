// The update check: the version arithmetic, the verdict on a downloaded text, and the
// download against a local server that answers well, badly, slowly or without end.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <memory>

#include "PixmillVersion.h"
#include "services/UpdateCheck.h"

namespace {

// A version text is two to four dot-separated single digits with nothing around them. The digits
// are weighted 1000, 100, 10 and 1, with missing parts counted as zero, so "5.3.1" gives
// 5×1000+3×100+1×10 = 5310. A multi-digit part, an empty part, blanks, a line end or a byte-order
// mark all refuse the text.
TEST(UpdateVersion, NumbersOfVersionTexts) {
  struct Case {
    const char* text;
    int number;  // -1: not a version text
  };
  const Case cases[] = {
      {"5.3", 5300}, {"5.3.1", 5310}, {"5.4", 5400}, {"6.0.0.2", 6002}, {"5.2.9.9", 5299},
      {"0.0", 0}, {"9.9.9.9", 9999}, {"5.3.0", 5300},
      {"", -1}, {"5", -1}, {"5.", -1}, {"53", -1}, {"5.10", -1}, {"10.1", -1}, {"5.3\n", -1},
      {"5.3\r\n", -1}, {"\xEF\xBB\xBF" "5.4", -1}, {" 5.4", -1}, {"5.4 ", -1}, {"5,4", -1},
      {"5.3.1.1.1", -1}, {"5.3.1.1", 5311}, {"a.b", -1}, {"5..3", -1}, {"5.4.", -1},
      {"<html>", -1}, {"+.4", -1},
  };
  for (const Case& c : cases) {
    const std::optional<int> n = VersionNumber(QString::fromLatin1(c.text));
    EXPECT_EQ(n.value_or(-1), c.number) << '"' << c.text << '"';
  }
  // Digits of other scripts are not decimal digits here.
  EXPECT_FALSE(VersionNumber(QStringLiteral("\u0665.\u0664")));
}

TEST(UpdateVersion, OnlyALargerValidNumberIsNewer) {
  struct Case {
    const char* remote;
    const char* own;
    bool newer;
  };
  const Case cases[] = {
      {"5.4", "5.3", true},      {"5.3", "5.3", false},     {"5.3.1", "5.3", true},
      {"5.2.9.9", "5.3", false}, {"5.3.0.0", "5.3", false}, {"6.0", "5.9.9.9", true},
      {"5.4\n", "5.3", false},   {"9.9.9", "", false},      {"<html>9.9</html>", "5.3", false},
      {"55.0", "5.3", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsNewerVersion(QString::fromLatin1(c.remote), QString::fromLatin1(c.own)), c.newer)
        << c.remote << " against " << c.own;
}

// JudgeUpdate passes a failed fetch's error through as the reason. A successful fetch with empty
// text or no valid version fails with its own reason, and an equal or older version counts as
// Latest with an empty reason.
TEST(UpdateVersion, VerdictOnADownload) {
  struct Case {
    const char* what;
    UpdateFetchResult result;
    UpdateVerdict verdict;
    const char* reason;
  };
  const Case cases[] = {
      {"newer", {true, "5.4", {}}, UpdateVerdict::Newer, ""},
      {"equal", {true, "5.3", {}}, UpdateVerdict::Latest, ""},
      {"older", {true, "5.2.9.9", {}}, UpdateVerdict::Latest, ""},
      {"empty", {true, "", {}}, UpdateVerdict::Failed, "the update file is empty."},
      {"html", {true, "<html>6.0</html>", {}}, UpdateVerdict::Failed, "the update file does not hold a version number."},
      {"line end", {true, "5.4\n", {}}, UpdateVerdict::Failed, "the update file does not hold a version number."},
      {"failed", {false, {}, "the server answered 404 Not Found."}, UpdateVerdict::Failed, "the server answered 404 Not Found."},
  };
  for (const Case& c : cases) {
    QString reason;
    EXPECT_EQ(JudgeUpdate(c.result, QStringLiteral("5.3"), &reason), c.verdict) << c.what;
    EXPECT_EQ(reason, QString::fromLatin1(c.reason)) << c.what;
  }
  EXPECT_EQ(UpdateFailureMessage(QStringLiteral("x.")), QStringLiteral("The update check failed: x."));
}

TEST(UpdateVersion, AddressFromTheSettingOrTheBuild) {
  EXPECT_EQ(UpdateAddress(QStringLiteral(" https://example.org/v ")), QStringLiteral("https://example.org/v"));
  // A blank setting falls back to the build's kPixmillUpdateUrl, trimmed the same way.
  EXPECT_EQ(UpdateAddress(QStringLiteral("  ")), QString::fromUtf8(kPixmillUpdateUrl).trimmed());
}

// ---- The download against a server on 127.0.0.1 ----------------------------------------

QCoreApplication& App() {
  // Static locals create a single QCoreApplication for the whole test binary and keep argc and
  // argv alive as long as it, which Qt requires; sockets and event loops below need that instance.
  static int argc = 1;
  static char name[] = "test_update_check";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  return app;
}

// Answers by the request's path; counts the body bytes it has written.
class LocalServer : public QObject {
 public:
  LocalServer() {
    // Listens on loopback on a port the system picks; Url reads it back.
    EXPECT_TRUE(server_.listen(QHostAddress::LocalHost));
    connect(&server_, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* s = server_.nextPendingConnection()) {
        // The shared buffer collects request bytes over several readyRead calls until the blank
        // line ending the headers arrives. The path is the second space-separated word of the
        // request line, and the buffer is cleared so a further request on the same socket starts
        // fresh.
        auto request = std::make_shared<QByteArray>();
        connect(s, &QTcpSocket::readyRead, s, [this, s, request] {
          *request += s->readAll();
          const qsizetype end = request->indexOf("\r\n\r\n");
          if (end < 0 || request->isEmpty()) return;
          const QByteArray path = request->split(' ').value(1);
          request->clear();
          Answer(s, path);
        });
        // Each socket deletes itself when the client disconnects.
        connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
      }
    });
  }
  QString Url(const char* path) const {
    return QStringLiteral("http://127.0.0.1:%1%2").arg(server_.serverPort()).arg(QLatin1String(path));
  }
  // Counts body bytes only, so a test can check how much of an endless answer was written before
  // the client gave up.
  qint64 sent = 0;

 private:
  void Reply(QTcpSocket* s, const QByteArray& status, const QByteArray& body, const QByteArray& extra = {}) {
    s->write("HTTP/1.1 " + status + "\r\nContent-Type: text/plain\r\nContent-Length: " +
             QByteArray::number(body.size()) + "\r\n" + extra + "\r\n" + body);
    sent += body.size();
  }
  // Writes `total` bytes of body, a megabyte at a time as the socket drains, until the
  // client goes away.
  void Endless(QTcpSocket* s, qint64 total, bool announce) {
    // With announce, the full length is declared up front; without it there is no length, and
    // Connection: close makes the body end only when the connection does.
    s->write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" +
             (announce ? "Content-Length: " + QByteArray::number(total) + "\r\n" : QByteArray("Connection: close\r\n")) +
             "\r\n");
    auto feed = [this, s, total] {
      const QByteArray chunk(1 << 20, '5');
      // Keeps at most about 2 MiB queued, refilling in 1 MiB chunks on each bytesWritten, so sent
      // tracks what the client actually drained and the server's memory stays bounded.
      while (s->state() == QAbstractSocket::ConnectedState && s->bytesToWrite() < (2 << 20) && sent < total) {
        s->write(chunk);
        sent += chunk.size();
      }
    };
    connect(s, &QTcpSocket::bytesWritten, s, feed);
    feed();
  }
  void Answer(QTcpSocket* s, const QByteArray& path) {
    if (path == "/newer") Reply(s, "200 OK", "5.4");
    else if (path == "/equal") Reply(s, "200 OK", "5.3");
    else if (path == "/older") Reply(s, "200 OK", "5.2.9.9");
    else if (path == "/patch") Reply(s, "200 OK", "5.3.1");
    else if (path == "/html") Reply(s, "200 OK", "<!DOCTYPE html><html><body>6.0</body></html>");
    else if (path == "/empty") Reply(s, "200 OK", "");
    else if (path == "/missing") Reply(s, "404 Not Found", "5.4");
    else if (path == "/error") Reply(s, "500 Internal Server Error", "9.9");
    else if (path == "/moved") Reply(s, "302 Found", "", "Location: /newer\r\n");
    else if (path == "/loop") Reply(s, "302 Found", "", "Location: /loop\r\n");
    else if (path == "/slow") {}  // never answers
    else if (path == "/drip") {
      s->write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
      auto* t = new QTimer(s);
      connect(t, &QTimer::timeout, s, [s] { s->write("5"); });
      // One byte every 50 ms keeps the 700 ms idle timeout from firing, but the 1000 bytes would
      // take 50 seconds, so the 1500 ms total timeout ends the fetch.
      t->start(50);
    } else if (path == "/huge") Endless(s, qint64(1) << 30, true);
    else if (path == "/stream") Endless(s, qint64(1) << 30, false);
    else Reply(s, "404 Not Found", "");
  }
  QTcpServer server_;
};

// finished is false when the 20 s safety net, rather than the fetcher, ended the loop.
struct Fetched {
  UpdateFetchResult result;
  qint64 ms = 0;
  bool finished = false;
};

Fetched Fetch(const QString& url, UpdateCheckLimits limits = {}) {
  App();
  Fetched f;
  UpdateFetcher fetcher(limits);
  QEventLoop loop;
  // Connected before Start so the result is captured however early finished is emitted.
  QObject::connect(&fetcher, &UpdateFetcher::finished, &loop, [&](const UpdateFetchResult& r) {
    f.result = r;
    f.finished = true;
    loop.quit();
  });
  QTimer::singleShot(20000, &loop, &QEventLoop::quit);  // the test's own safety net
  QElapsedTimer timer;
  timer.start();
  fetcher.Start(QUrl(url));
  loop.exec();
  f.ms = timer.elapsed();
  return f;
}

TEST(UpdateFetch, AnswersOfALocalServer) {
  App();
  LocalServer server;
  UpdateCheckLimits quick;
  // The short limits keep the slow cases quick. The same 65536-byte cap refuses /huge, which
  // declares 1 GiB, and /stream, which declares no length.
  quick.idleTimeoutMs = 700;
  quick.totalTimeoutMs = 1500;
  struct Case {
    const char* path;
    bool ok;
    const char* text;   // when ok
    const char* error;  // the start of the reason otherwise
    UpdateVerdict verdict;
  };
  const Case cases[] = {
      {"/newer", true, "5.4", "", UpdateVerdict::Newer},
      {"/equal", true, "5.3", "", UpdateVerdict::Latest},
      {"/older", true, "5.2.9.9", "", UpdateVerdict::Latest},
      {"/patch", true, "5.3.1", "", UpdateVerdict::Newer},
      {"/moved", true, "5.4", "", UpdateVerdict::Newer},
      {"/html", true, "<!DOCTYPE html><html><body>6.0</body></html>", "", UpdateVerdict::Failed},
      {"/empty", true, "", "", UpdateVerdict::Failed},
      {"/missing", false, "", "the server answered 404 Not Found.", UpdateVerdict::Failed},
      {"/error", false, "", "the server answered 500 Internal Server Error.", UpdateVerdict::Failed},
      {"/loop", false, "", "the server redirected too often.", UpdateVerdict::Failed},
      {"/slow", false, "", "the server did not answer in time.", UpdateVerdict::Failed},
      {"/drip", false, "", "the server did not answer in time.", UpdateVerdict::Failed},
      {"/huge", false, "", "the answer is larger than 65536 bytes.", UpdateVerdict::Failed},
      {"/stream", false, "", "the answer is larger than 65536 bytes.", UpdateVerdict::Failed},
  };
  for (const Case& c : cases) {
    // Reset for every case, so the 64 MiB bound applies to each answer on its own.
    server.sent = 0;
    const Fetched f = Fetch(server.Url(c.path), quick);
    ASSERT_TRUE(f.finished) << c.path;
    EXPECT_EQ(f.result.ok, c.ok) << c.path << ": " << f.result.error.toStdString();
    if (c.ok) EXPECT_EQ(f.result.text, QString::fromLatin1(c.text)) << c.path;
    else EXPECT_EQ(f.result.error, QString::fromLatin1(c.error)) << c.path;
    EXPECT_EQ(JudgeUpdate(f.result, QStringLiteral("5.3"), nullptr), c.verdict) << c.path;
    EXPECT_LT(f.ms, 5000) << c.path;
    // The endless answers are dropped at the cap, not read to their end.
    EXPECT_LT(server.sent, qint64(64) << 20) << c.path;
  }
}

TEST(UpdateFetch, RefusedAddressesFailWithoutAConnection) {
  // Schemes other than http and https, empty text and malformed addresses all fail with the same
  // reason.
  for (const char* url : {"", "ftp://127.0.0.1/v", "file:///etc/hostname", "http://", "not a url"}) {
    const Fetched f = Fetch(QString::fromLatin1(url));
    ASSERT_TRUE(f.finished) << url;
    EXPECT_FALSE(f.result.ok) << url;
    EXPECT_EQ(f.result.error, QStringLiteral("the update address is not an http or https address.")) << url;
  }
  // Nobody listening: a failure with the system's reason.
  QTcpServer closed;
  ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
  const quint16 port = closed.serverPort();
  // Listening and then closing obtains a port on which nothing should answer; the system's refusal
  // text varies, so it is only checked to be non-empty.
  closed.close();
  const Fetched f = Fetch(QStringLiteral("http://127.0.0.1:%1/v").arg(port));
  ASSERT_TRUE(f.finished);
  EXPECT_FALSE(f.result.ok);
  EXPECT_FALSE(f.result.error.isEmpty());
}

}  // namespace
