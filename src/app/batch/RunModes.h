#pragma once
// The ways pixmill-batch can run besides the plain logged run: one share of the image list
// (--shard K/N, so that N machines write together exactly what one run writes), a dry run
// that only says what a run would do, JSON lines for scripts, and the progress line on a
// terminal. Kept apart from the argument parsing so each piece can be tested on its own.
#include <QString>
#include <QStringList>
#include <QTextStream>
#include <cstdint>

#include "process/BatchEngine.h"

// "K/N" with 1 <= K <= N (decimal, no sign, no spaces). False with a message otherwise.
bool ParseShard(const QString& text, int64_t& k, int64_t& n, QString& error);

// Keeps the images at positions K-1, K-1+N, K-1+2N, ... of the (name-ordered) list and
// makes them keep the whole list's sequence numbers and number width. Returns notes about
// images of this share whose target another share also writes: which of them ends up
// there depends on the order the machines finish in.
QStringList SelectShard(BatchInput& input, int64_t k, int64_t n);

// What a run would do to one image, without reading or writing any file.
struct DryRunStep {
  enum Action { Write, Copy, Overwrite, Skip, Ask, Cancel, NotReached, Invalid };
  QString source;
  QString target;
  Action action = Write;
};
// `policy`: the overwrite answer the run would give (ask, yes, no, all, cancel). A target
// exists when a file is there now or an earlier image of the run writes it.
std::vector<DryRunStep> PlanDryRun(const BatchInput& input, const QString& policy);
QString DryRunActionName(DryRunStep::Action action);
// The plain lines: "ACTION    SOURCE -> TARGET".
QString DryRunLine(const DryRunStep& step);
// "Dry run: 4 images: 2 write, 1 overwrite, 1 skip. Nothing was read or written."
QString DryRunSummary(const std::vector<DryRunStep>& steps);

// One compact JSON object per line.
QString DryRunJson(const DryRunStep& step);
QString DryRunSummaryJson(const std::vector<DryRunStep>& steps);
QString OutcomeJson(const ImageOutcome& outcome);
QString OutcomeStatusName(ImageOutcome::Status status);
struct RunTally {
  int64_t written = 0, kept = 0, failed = 0;
};
QString RunSummaryJson(const BatchResult& result, const RunTally& tally, int64_t milliseconds,
                       bool interrupted);

// "Processed: 40 of 100 (Errors: 1) 40% 12.5 images/s, 00:04 left": the rate and the time
// left appear once an image is done and time has passed.
QString ProgressLine(int64_t done, int64_t total, int64_t errors, double elapsedSeconds);
