#pragma once
// The update check: the version arithmetic that decides whether a published version is newer
// than the program's own, and the download of the update file.
//
// The update file's whole content is a version text of the form d.d, d.d.d or d.d.d.d (each
// d one decimal digit), taken byte by byte. A text is padded to four parts (".0.0" after
// three characters, ".0" after five) and its four digits are read as one four-digit number:
// 5.3 is 5300, 5.3.1 is 5310, 6.0.0.2 is 6002. Anything else (a two-digit part, a line end,
// a byte-order mark, an HTML page) has no number and never counts as newer.
//
// The download is hostile input: only http and https addresses are fetched, redirects are
// limited and never lead from https to http, the body is capped (a larger answer is dropped
// as soon as it passes the cap), and a silent or dripping server is cut off by time-outs,
// so the window that waits for the answer never hangs.
#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

// The four-digit number of a version text, or nothing when it is not d.d, d.d.d or d.d.d.d.
std::optional<int> VersionNumber(const QString& text);
// True only when both are version texts and `remote` has the larger number.
bool IsNewerVersion(const QString& remote, const QString& own);

// The address the check fetches: `configured` ([Update] URL of the settings file) when it is
// not blank, the build's default otherwise; empty when neither is set.
QString UpdateAddress(const QString& configured);

struct UpdateCheckLimits {
  qint64 maxBodyBytes = 64 * 1024;
  int maxRedirects = 5;
  int idleTimeoutMs = 15000;   // no byte for this long ends the download
  int totalTimeoutMs = 30000;  // the whole download, however it trickles
};

// The outcome of one download: the body as text (one character per byte) or, on failure,
// a reason in words ("the server answered 404 Not Found").
struct UpdateFetchResult {
  bool ok = false;
  QString text;
  QString error;
};

// One download of the update file. Start() returns at once; finished() is emitted exactly
// once, on the thread of the object, after which the object may be deleted.
class UpdateFetcher : public QObject {
  Q_OBJECT
 public:
  explicit UpdateFetcher(UpdateCheckLimits limits = {}, QObject* parent = nullptr);
  ~UpdateFetcher() override;
  void Start(const QUrl& url);

 signals:
  void finished(const UpdateFetchResult& result);

 private:
  void OnReadyRead();
  void OnFinished();
  void Fail(const QString& reason);
  void Emit(UpdateFetchResult result);

  UpdateCheckLimits limits_;
  QNetworkAccessManager* manager_;
  QPointer<QNetworkReply> reply_;
  QTimer* deadline_;
  QByteArray body_;
  bool done_ = false;
};

// The user-facing reason of a failed check, "The update check failed: <reason>".
QString UpdateFailureMessage(const QString& reason);

// What a finished download means for the user.
enum class UpdateVerdict { Newer, Latest, Failed };
// `reason` receives the failure's reason (empty or malformed content included).
UpdateVerdict JudgeUpdate(const UpdateFetchResult& result, const QString& own, QString* reason);
