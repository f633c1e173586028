/*
 * Supports the batch run modes: splitting the image list into shards, planning a dry run, and
 * formatting per-image and summary output as text or compact JSON. ParseShard validates a K/N
 * pair, which SelectShard then uses to keep every Nth image starting at index K-1. PlanDryRun
 * predicts, without reading or writing, what each target would meet under an overwrite policy, and
 * the DryRun helpers print that plan. OutcomeJson, RunSummaryJson and ProgressLine format the
 * results of a real run.
 */
#include "app/batch/RunModes.h"

#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <cmath>
#include <sys/stat.h>

#include "process/RunTexts.h"

bool ParseShard(const QString& text, int64_t& k, int64_t& n, QString& error) {
  // The error is set first and only cleared on success, so every early return carries it.
  error = QStringLiteral("bad --shard '%1' (use K/N with 1 <= K <= N, e.g. --shard 2/8)").arg(text);
  const qsizetype slash = text.indexOf(QLatin1Char('/'));
  // The slash needs text on both sides, so "/8" and "2/" fail.
  if (slash <= 0 || slash == text.size() - 1) return false;
  auto number = [](const QString& s, int64_t& v) {
    // Only ASCII digits pass, so signs and spaces fail, and at most 12 digits keeps toLongLong
    // well inside int64.
    if (s.isEmpty() || s.size() > 12) return false;
    for (QChar c : s)
      if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
    v = s.toLongLong();
    return true;
  };
  int64_t a = 0, b = 0;
  if (!number(text.left(slash), a) || !number(text.mid(slash + 1), b)) return false;
  // "2/8" gives k=2, n=8, while "0/8" and "9/8" fail.
  if (b < 1 || a < 1 || a > b) return false;
  k = a;
  n = b;
  error.clear();
  return true;
}

QStringList SelectShard(BatchInput& input, int64_t k, int64_t n) {
  const int64_t count = static_cast<int64_t>(input.Images.size());
  QStringList notes;
  // A target shared by images of different shares: one run would settle it by the
  // overwrite answer in list order; separate machines cannot.
  QHash<QString, int64_t> firstWriter;
  // Remembers the first index that writes each target in list order, and notes a later image with
  // the same target when the two fall in different shards and one of them is in this shard; with
  // n=3 and k=1, indices 0 and 4 sharing a target give a note, but 0 and 3 do not.
  for (int64_t i = 0; i < count; ++i) {
    const QString target = TargetOfImage(input, static_cast<size_t>(i)).path;
    const auto it = firstWriter.constFind(target);
    if (it == firstWriter.constEnd()) {
      firstWriter.insert(target, i);
      continue;
    }
    const int64_t first = it.value();
    const bool mine = i % n == k - 1, firstMine = first % n == k - 1;
    if (first % n != i % n && (mine || firstMine))
      notes << QStringLiteral("'%1' and '%2' both go to '%3' and fall in different shards; "
                              "the file left there may differ from one run's")
                   .arg(input.Images[static_cast<size_t>(first)].FullPath(),
                        input.Images[static_cast<size_t>(i)].FullPath(), target);
  }
  std::vector<BatchImage> kept;
  std::vector<int64_t> indices;
  // Shard k takes indices k-1, k-1+n, and so on; k=2, n=3 over 7 images keeps indices 1 and 4.
  for (int64_t i = k - 1; i < count; i += n) {
    kept.push_back(input.Images[static_cast<size_t>(i)]);
    indices.push_back(i);
  }
  input.Images = std::move(kept);
  // Records each kept image's index in the unsharded list, and that list's length.
  input.NameIndices = std::move(indices);
  input.NameCount = count;
  return notes;
}

namespace {

// What the engine treats as an existing target (a link counts, even a dangling one).
bool PathExists(const QString& path) {
  struct stat st;
  // lstat does not follow the link, so a link whose target is missing still counts as existing.
  return lstat(QFile::encodeName(path).constData(), &st) == 0;
}

bool IsSafeFileName(const QString& name) {
  return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
         !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

QString Compact(const QJsonObject& o) {
  return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

}  // namespace

std::vector<DryRunStep> PlanDryRun(const BatchInput& input, const QString& policy) {
  std::vector<DryRunStep> steps;
  steps.reserve(input.Images.size());
  const bool copyRun = input.IsCopyRun();
  // Targets claimed by earlier steps; a later image hitting one is treated as existing even though
  // a dry run puts nothing on disk.
  QSet<QString> written;
  bool stopped = false;
  for (size_t i = 0; i < input.Images.size(); ++i) {
    const ImageTarget t = TargetOfImage(input, i);
    DryRunStep step{input.Images[i].FullPath(), t.path, copyRun ? DryRunStep::Copy : DryRunStep::Write};
    // Once a cancel is planned, every later image is NotReached, whatever its name or target.
    if (stopped) {
      step.action = DryRunStep::NotReached;
    } else if (!IsSafeFileName(t.outputName)) {
      step.action = DryRunStep::Invalid;
    } else if (written.contains(t.path) || PathExists(t.path)) {
      // "yes" and "all" overwrite, "ask" defers, "cancel" stops the rest, and any other policy
      // string skips.
      if (policy == QLatin1String("yes") || policy == QLatin1String("all")) {
        step.action = DryRunStep::Overwrite;
      } else if (policy == QLatin1String("ask")) {
        step.action = DryRunStep::Ask;
      } else if (policy == QLatin1String("cancel")) {
        step.action = DryRunStep::Cancel;
        stopped = true;
      } else {
        step.action = DryRunStep::Skip;
      }
    }
    // Only steps that would place a file claim the target; Skip, Cancel and Invalid leave it free,
    // so a later image with the same target is judged against the disk alone.
    if (step.action == DryRunStep::Write || step.action == DryRunStep::Copy ||
        step.action == DryRunStep::Overwrite || step.action == DryRunStep::Ask)
      written.insert(t.path);
    steps.push_back(std::move(step));
  }
  return steps;
}

QString DryRunActionName(DryRunStep::Action action) {
  switch (action) {
    case DryRunStep::Write: return QStringLiteral("write");
    case DryRunStep::Copy: return QStringLiteral("copy");
    case DryRunStep::Overwrite: return QStringLiteral("overwrite");
    case DryRunStep::Skip: return QStringLiteral("skip");
    case DryRunStep::Ask: return QStringLiteral("ask");
    case DryRunStep::Cancel: return QStringLiteral("cancel");
    case DryRunStep::NotReached: return QStringLiteral("not-reached");
    case DryRunStep::Invalid: return QStringLiteral("invalid-name");
  }
  return {};
}

QString DryRunLine(const DryRunStep& step) {
  // A field width of -12 left-aligns the action name in 12 columns so the arrows line up.
  return QStringLiteral("%1 %2 -> %3").arg(DryRunActionName(step.action), -12).arg(step.source, step.target);
}

QString DryRunSummary(const std::vector<DryRunStep>& steps) {
  QString text = QStringLiteral("Dry run: %1 images").arg(static_cast<qlonglong>(steps.size()));
  QString parts;
  // Counts each action in enum order and leaves out zeros, e.g. "Dry run: 3 images: 2 write, 1
  // skip. Nothing was read or written."
  for (int a = DryRunStep::Write; a <= DryRunStep::Invalid; ++a) {
    qlonglong n = 0;
    for (const DryRunStep& s : steps) n += s.action == a;
    if (n == 0) continue;
    parts += (parts.isEmpty() ? QStringLiteral(": ") : QStringLiteral(", ")) +
             QStringLiteral("%1 %2").arg(n).arg(DryRunActionName(static_cast<DryRunStep::Action>(a)));
  }
  return text + parts + QStringLiteral(". Nothing was read or written.");
}

QString DryRunJson(const DryRunStep& step) {
  QJsonObject o;
  o.insert(QStringLiteral("type"), QStringLiteral("image"));
  o.insert(QStringLiteral("source"), step.source);
  o.insert(QStringLiteral("target"), step.target);
  o.insert(QStringLiteral("action"), DryRunActionName(step.action));
  return Compact(o);
}

QString DryRunSummaryJson(const std::vector<DryRunStep>& steps) {
  QJsonObject o;
  o.insert(QStringLiteral("type"), QStringLiteral("summary"));
  o.insert(QStringLiteral("dryRun"), true);
  o.insert(QStringLiteral("total"), static_cast<qint64>(steps.size()));
  QJsonObject actions;
  for (const DryRunStep& s : steps) {
    const QString name = DryRunActionName(s.action);
    // An absent key reads as 0, so the first occurrence stores 1, and only actions that occur
    // appear.
    actions.insert(name, actions.value(name).toInteger() + 1);
  }
  o.insert(QStringLiteral("actions"), actions);
  return Compact(o);
}

QString OutcomeStatusName(ImageOutcome::Status status) {
  switch (status) {
    case ImageOutcome::Written: return QStringLiteral("ok");
    case ImageOutcome::Kept: return QStringLiteral("kept");
    case ImageOutcome::Failed: return QStringLiteral("error");
  }
  return {};
}

QString OutcomeJson(const ImageOutcome& outcome) {
  QJsonObject o;
  o.insert(QStringLiteral("type"), QStringLiteral("image"));
  o.insert(QStringLiteral("source"), outcome.source);
  o.insert(QStringLiteral("target"), outcome.target);
  o.insert(QStringLiteral("status"), OutcomeStatusName(outcome.status));
  o.insert(QStringLiteral("error"), outcome.error);
  o.insert(QStringLiteral("milliseconds"), static_cast<qint64>(outcome.milliseconds));
  return Compact(o);
}

QString RunSummaryJson(const BatchResult& result, const RunTally& tally, int64_t milliseconds,
                       bool interrupted) {
  QJsonObject o;
  o.insert(QStringLiteral("type"), QStringLiteral("summary"));
  o.insert(QStringLiteral("total"), static_cast<qint64>(result.total));
  o.insert(QStringLiteral("done"), static_cast<qint64>(result.done));
  o.insert(QStringLiteral("ok"), static_cast<qint64>(tally.written));
  o.insert(QStringLiteral("kept"), static_cast<qint64>(tally.kept));
  o.insert(QStringLiteral("errors"), static_cast<qint64>(result.errors));
  o.insert(QStringLiteral("aborted"), result.aborted);
  o.insert(QStringLiteral("interrupted"), interrupted);
  o.insert(QStringLiteral("milliseconds"), static_cast<qint64>(milliseconds));
  return Compact(o);
}

namespace {
// "mm:ss" below an hour, "h:mm:ss" from there on.
QString DurationText(int64_t seconds) {
  // 4000 seconds gives "1:" followed by ElapsedText(400), i.e. "1:06:40".
  if (seconds < 3600) return ElapsedText(seconds);
  return QStringLiteral("%1:%2").arg(static_cast<qlonglong>(seconds / 3600)).arg(ElapsedText(seconds % 3600));
}
}  // namespace

QString ProgressLine(int64_t done, int64_t total, int64_t errors, double elapsedSeconds) {
  QString text = QStringLiteral("Processed: %1 of %2 (Errors: %3) %4")
                     .arg(static_cast<qlonglong>(done))
                     .arg(static_cast<qlonglong>(total))
                     .arg(static_cast<qlonglong>(errors))
                     .arg(PercentText(done, total));
  // The rate and time left are only added with something done and a positive finite elapsed time,
  // which avoids dividing by zero.
  if (done > 0 && elapsedSeconds > 0 && std::isfinite(elapsedSeconds)) {
    const double rate = static_cast<double>(done) / elapsedSeconds;
    // One decimal below 10 images/s and none from there on: 2.5 stays "2.5", 37.2 becomes "37".
    text += QStringLiteral(" %1 images/s").arg(rate, 0, 'f', rate < 10 ? 1 : 0);
    if (done < total) {
      const double left = static_cast<double>(total - done) / rate;
      // The time left is rounded up and capped at 1e9 seconds so a tiny rate cannot overflow the
      // int64 cast; 40 of 100 done in 20 s gives 2 images/s and 30 s left.
      const int64_t seconds = left > 1e9 ? int64_t(1e9) : static_cast<int64_t>(std::ceil(left));
      text += QStringLiteral(", %1 left").arg(DurationText(seconds));
    }
  }
  return text;
}
