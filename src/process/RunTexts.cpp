/*
 * Builds the run's refusal, progress and elapsed-time texts; the refusal checks run in order, so a
 * run with no images reports that before any task problem.
 */
#include "process/RunTexts.h"

#include "imaging/IntMath.h"

QString StartRefusal(int64_t imageCount, const TaskList& tasks) {
  if (imageCount <= 0) return RunText::NoImages();
  if (tasks.IsEmpty()) return RunText::NoTasks();
  if (tasks.CheckedTaskCount() == 0) return RunText::NoCheckedTask();
  return {};
}

QString PercentText(int64_t done, int64_t total) {
  if (total <= 0) return QStringLiteral("0%");
  return QString::number(DivRoundEven(done * 100, total)) + QLatin1Char('%');
}

QString ElapsedText(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  // Hours are dropped: 3725 seconds gives 62 minutes, which wraps to 2, and 5 seconds, so the text
  // is "02:05".
  const int64_t minutes = (seconds / 60) % 60;
  return QStringLiteral("%1:%2")
      .arg(static_cast<qlonglong>(minutes), 2, 10, QLatin1Char('0'))
      .arg(static_cast<qlonglong>(seconds % 60), 2, 10, QLatin1Char('0'));
}
