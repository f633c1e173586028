/*
 * Decides whether a published version is newer, and downloads the update file. VersionNumber
 * checks the shape of a version text, pads it and folds its digits into one number; IsNewerVersion
 * compares two such numbers, and JudgeUpdate turns a download result into a verdict. In
 * UpdateFetcher, Start issues one GET and arms the total timer, OnReadyRead collects the body up
 * to the cap, and OnFinished maps the status and errors. The invalid-address path, the timer and
 * both reply slots all end in Fail or Emit, where done_ lets only the first outcome through.
 */
#include "services/UpdateCheck.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include "PixmillVersion.h"

namespace {

bool IsDigit(QChar c) { return c >= u'0' && c <= u'9'; }

// d.d, d.d.d or d.d.d.d with single ASCII digits and nothing else.
bool IsVersionText(const QString& text) {
  // Only these lengths fit the patterns: "5.3" has 3 characters, while "10.1" has 4 and is
  // refused.
  if (text.size() != 3 && text.size() != 5 && text.size() != 7) return false;
  for (int i = 0; i < text.size(); ++i)
    if (i % 2 == 0 ? !IsDigit(text[i]) : text[i] != u'.') return false;
  return true;
}

}  // namespace

std::optional<int> VersionNumber(const QString& text) {
  if (!IsVersionText(text)) return std::nullopt;
  QString full = text;
  if (full.size() == 3) full += QStringLiteral(".0.0");
  else if (full.size() == 5) full += QStringLiteral(".0");
  // The digits at positions 1, 3, 5 and 7 joined into one four-digit number.
  int number = 0;
  for (int i = 0; i < 7; i += 2) number = number * 10 + (full[i].unicode() - u'0');
  return number;
}

bool IsNewerVersion(const QString& remote, const QString& own) {
  const std::optional<int> r = VersionNumber(remote), o = VersionNumber(own);
  // Both texts must parse, and equal numbers give false.
  return r && o && *o < *r;
}

QString UpdateAddress(const QString& configured) {
  const QString c = configured.trimmed();
  return c.isEmpty() ? QString::fromUtf8(kPixmillUpdateUrl).trimmed() : c;
}

QString UpdateFailureMessage(const QString& reason) {
  return QStringLiteral("The update check failed: ") + reason;
}

UpdateVerdict JudgeUpdate(const UpdateFetchResult& result, const QString& own, QString* reason) {
  QString why;
  UpdateVerdict verdict = UpdateVerdict::Failed;
  // Checks run in order: transport failure, empty body, malformed text ("5.3\n" has 4 characters).
  // For Newer and Latest, `why` stays empty.
  if (!result.ok) why = result.error;
  else if (result.text.isEmpty()) why = QStringLiteral("the update file is empty.");
  else if (!VersionNumber(result.text)) why = QStringLiteral("the update file does not hold a version number.");
  else verdict = IsNewerVersion(result.text, own) ? UpdateVerdict::Newer : UpdateVerdict::Latest;
  if (reason) *reason = why;
  return verdict;
}

UpdateFetcher::UpdateFetcher(UpdateCheckLimits limits, QObject* parent)
    : QObject(parent), limits_(limits), manager_(new QNetworkAccessManager(this)), deadline_(new QTimer(this)) {
  deadline_->setSingleShot(true);
  connect(deadline_, &QTimer::timeout, this, [this] { Fail(QStringLiteral("the server did not answer in time.")); });
}

UpdateFetcher::~UpdateFetcher() {
  // Destroyed before finishing: the reply is disconnected first, so the signals from abort() never
  // reach the slots of an object being torn down.
  if (reply_) {
    reply_->disconnect(this);
    reply_->abort();
  }
}

void UpdateFetcher::Start(const QUrl& url) {
  if (!url.isValid() || (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http")) ||
      url.host().isEmpty()) {
    // Reported from the event loop, like every other outcome.
    QTimer::singleShot(0, this, [this] { Fail(QStringLiteral("the update address is not an http or https address.")); });
    return;
  }
  QNetworkRequest request(url);
  // This policy refuses a redirect from https to http.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
  request.setMaximumRedirectsAllowed(limits_.maxRedirects);
  // Bypasses the network cache in both directions, so each check sees the file as the server has
  // it now.
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  request.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("Pixmill/%1").arg(QLatin1String(kPixmillVersion)));
  // No byte for this long (the connection included) ends the download.
  request.setTransferTimeout(limits_.idleTimeoutMs);
  reply_ = manager_->get(request);
  // Buffering stops one byte past the cap, which is enough to tell an oversize body apart.
  reply_->setReadBufferSize(limits_.maxBodyBytes + 1);
  connect(reply_, &QNetworkReply::readyRead, this, &UpdateFetcher::OnReadyRead);
  connect(reply_, &QNetworkReply::finished, this, &UpdateFetcher::OnFinished);
  deadline_->start(limits_.totalTimeoutMs);
}

void UpdateFetcher::OnReadyRead() {
  if (done_ || !reply_) return;
  // An announced length over the cap is refused before its body is read.
  const QVariant length = reply_->header(QNetworkRequest::ContentLengthHeader);
  // A Content-Length header over the cap fails before any body is stored.
  if (length.isValid() && length.toLongLong() > limits_.maxBodyBytes) {
    Fail(QStringLiteral("the answer is larger than %1 bytes.").arg(limits_.maxBodyBytes));
    return;
  }
  // Reads only up to cap + 1: with a cap of 65536 and 65000 bytes held, at most 537 more are read.
  body_ += reply_->read(limits_.maxBodyBytes + 1 - body_.size());
  if (body_.size() > limits_.maxBodyBytes) Fail(QStringLiteral("the answer is larger than %1 bytes.").arg(limits_.maxBodyBytes));
}

void UpdateFetcher::OnFinished() {
  if (done_ || !reply_) return;
  // Without an HTTP answer, the status attribute converts to 0 and the error branch below handles
  // it.
  const int status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  const QNetworkReply::NetworkError error = reply_->error();
  // A 3xx arriving here is a redirect that was not followed, for example "the server answered 404
  // Not Found" for a 404.
  if (status >= 300) {
    const QString phrase = reply_->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString().trimmed();
    if (error == QNetworkReply::TooManyRedirectsError)
      Fail(QStringLiteral("the server redirected too often."));
    else
      Fail(QStringLiteral("the server answered %1%2.").arg(status).arg(phrase.isEmpty() ? QString() : u' ' + phrase));
    return;
  }
  if (error != QNetworkReply::NoError) {
    if (error == QNetworkReply::TooManyRedirectsError)
      Fail(QStringLiteral("the server redirected too often."));
    else if (error == QNetworkReply::OperationCanceledError || error == QNetworkReply::TimeoutError)
      Fail(QStringLiteral("the server did not answer in time."));
    else
      Fail(reply_->errorString() + u'.');
    return;
  }
  // Drains bytes still buffered; the cap check may fail here and set done_.
  OnReadyRead();
  if (done_) return;
  UpdateFetchResult result;
  result.ok = true;
  // Latin-1 gives one character per byte, so any non-ASCII byte, such as a byte-order mark, makes
  // VersionNumber refuse the text.
  result.text = QString::fromLatin1(body_);  // one character per byte
  Emit(result);
}

void UpdateFetcher::Fail(const QString& reason) {
  if (done_) return;
  UpdateFetchResult result;
  result.error = reason;
  Emit(result);
}

void UpdateFetcher::Emit(UpdateFetchResult result) {
  if (done_) return;
  // done_ is set first, so signals raised by abort() return at once in the slots.
  done_ = true;
  deadline_->stop();
  if (reply_) {
    reply_->disconnect(this);
    if (reply_->isRunning()) reply_->abort();
    // deleteLater, because Emit may be running inside one of the reply's own slots.
    reply_->deleteLater();
    reply_ = nullptr;
  }
  // Emitted only after the cleanup, so a receiver may delete this object.
  emit finished(result);
}
