// Adding a folder of JPEG files through the adding dialog, against `pixmill-batch --info` on
// the same folder (both read each file's information without decoding pixels), and the
// longest stall of the window's event loop while the dialog works.
//
// Usage: bench_adding [count] [path of pixmill-batch]   (defaults: 10000, the built one)
// Prints the best of three runs of each, in milliseconds, and the ratio.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeView>
#include <algorithm>
#include <cstdlib>
#include <utility>
#include <cstdio>
#include <ctime>
#include <sys/resource.h>

#include "ui/ImageListModel.h"
#include "ui/unit_Insert.h"

#ifndef PIXMILL_BATCH_EXE
#define PIXMILL_BATCH_EXE "pixmill-batch"
#endif

namespace {

// Under load (other processes on the same cores) wall times measure the scheduler as much
// as the work, so CPU times are reported too: the process's for the dialog (window and
// worker thread), the child's for --info.
double CpuMs(int who) {
  rusage u{};
  getrusage(who, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}
double ThreadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

struct AddResult {
  double ms = 0;
  double cpuMs = 0;
  double longestStallMs = 0;  // wall time between two ticks, beyond the period
  double longestBusyMs = 0;   // the window thread's CPU time between two ticks
  int rows = 0;
};
struct InfoResult {
  double ms = 0;
  double cpuMs = 0;
};

// Runs the dialog on `folder` into `list` (shown in a report view, as in the window) while
// a 10 ms timer measures the gaps between its ticks.
AddResult RunAdding(ImageListModel& list, const QString& folder) {
  AddResult r;
  Tfrm_Insert dialog(list, {folder});
  QElapsedTimer clock;
  qint64 last = 0;
  qint64 longest = 0;
  double lastCpu = ThreadCpuMs();
  double longestBusy = 0;
  QTimer probe;
  probe.setInterval(10);
  probe.setTimerType(Qt::PreciseTimer);
  QObject::connect(&probe, &QTimer::timeout, [&] {
    const qint64 now = clock.nsecsElapsed();
    longest = std::max(longest, now - last);
    last = now;
    const double cpu = ThreadCpuMs();
    longestBusy = std::max(longestBusy, cpu - lastCpu);
    lastCpu = cpu;
  });
  const double cpu0 = CpuMs(RUSAGE_SELF);
  clock.start();
  probe.start();
  dialog.exec();
  r.ms = clock.nsecsElapsed() / 1e6;
  r.cpuMs = CpuMs(RUSAGE_SELF) - cpu0;
  const qint64 tail = clock.nsecsElapsed() - last;
  r.longestStallMs = std::max(longest, tail) / 1e6 - 10.0;
  r.longestBusyMs = std::max(longestBusy, ThreadCpuMs() - lastCpu);
  r.rows = dialog.AddedCount();
  return r;
}

// `--info` takes files, not folders: the folder's files are named on its command line.
InfoResult RunInfo(const QString& exe, const QString& folder) {
  QStringList args{QStringLiteral("--info")};
  for (const QString& name : QDir(folder).entryList(QDir::Files, QDir::Name))
    args << folder + u'/' + name;
  QProcess p;
  p.setStandardOutputFile(QProcess::nullDevice());
  p.setStandardErrorFile(QProcess::nullDevice());
  QElapsedTimer clock;
  const double cpu0 = CpuMs(RUSAGE_CHILDREN);
  clock.start();
  p.start(exe, args);
  if (!p.waitForFinished(-1) || p.exitStatus() != QProcess::NormalExit) {
    std::fprintf(stderr, "%s failed: %s\n", qPrintable(exe), qPrintable(p.errorString()));
    std::exit(1);
  }
  return {clock.nsecsElapsed() / 1e6, CpuMs(RUSAGE_CHILDREN) - cpu0};
}

bool MakeFolder(const QString& folder, int count, const QString& prefix) {
  if (!QDir().mkpath(folder)) return false;
  const QString first = folder + "/" + prefix + "00000.jpg";
  QImage img(320, 240, QImage::Format_RGB32);
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) img.setPixel(x, y, qRgb(x, y, (x * y) & 255));
  if (!img.save(first, "JPEG", 85)) return false;
  for (int i = 1; i < count; ++i)
    if (!QFile::copy(first, folder + QStringLiteral("/%1%2.jpg").arg(prefix).arg(i, 5, 10, QChar('0'))))
      return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const QStringList args = app.arguments();
  const int count = args.size() > 1 ? args[1].toInt() : 10000;
  const QString exe = args.size() > 2 ? args[2] : QStringLiteral(PIXMILL_BATCH_EXE);
  if (count <= 0) return 2;

  QTemporaryDir tmp;
  const QString folderA = tmp.path() + "/a", folderB = tmp.path() + "/b";
  if (!MakeFolder(folderA, count, "IMG_") || !MakeFolder(folderB, count, "DSC_")) {
    std::fprintf(stderr, "cannot make the test folders in %s\n", qPrintable(tmp.path()));
    return 1;
  }
  RunInfo(exe, folderA);  // warm the page cache for both sides

  InfoResult bestInfo{1e300, 1e300};
  AddResult bestAdd{1e300, 1e300}, bestMore{1e300, 1e300};
  double worstStall = 0, worstBusy = 0;
  for (int round = 0; round < 3; ++round) {
    const InfoResult info = RunInfo(exe, folderA);
    bestInfo.ms = std::min(bestInfo.ms, info.ms);
    bestInfo.cpuMs = std::min(bestInfo.cpuMs, info.cpuMs);

    ImageListModel list;
    QTreeView view;
    view.setModel(&list);
    view.resize(800, 600);
    view.show();
    view.setUniformRowHeights(true);
    const AddResult add = RunAdding(list, folderA);
    // A second folder into the now filled list: duplicates are looked for.
    const AddResult more = RunAdding(list, folderB);
    for (const AddResult* a : {&add, &more}) {
      worstStall = std::max(worstStall, a->longestStallMs);
      worstBusy = std::max(worstBusy, a->longestBusyMs);
    }
    bestAdd.ms = std::min(bestAdd.ms, add.ms);
    bestAdd.cpuMs = std::min(bestAdd.cpuMs, add.cpuMs);
    bestMore.ms = std::min(bestMore.ms, more.ms);
    bestMore.cpuMs = std::min(bestMore.cpuMs, more.cpuMs);
    if (add.rows != count || more.rows != count) {
      std::fprintf(stderr, "added %d and %d rows, expected %d\n", add.rows, more.rows, count);
      return 1;
    }
  }
  std::printf("files %d, best of 3               wall ms   CPU ms   wall x   CPU x\n", count);
  std::printf("pixmill-batch --info               %8.1f %8.1f\n", bestInfo.ms, bestInfo.cpuMs);
  for (const auto& [name, r] : {std::pair{"adding to an empty list", bestAdd},
                                std::pair{"adding to a list as long", bestMore}})
    std::printf("%-34s %8.1f %8.1f %8.2f %7.2f\n", name, r.ms, r.cpuMs, r.ms / bestInfo.ms,
                r.cpuMs / bestInfo.cpuMs);
  std::printf("longest event-loop stall (wall)    %8.1f ms\n", worstStall);
  std::printf("longest window-thread busy span    %8.1f ms (CPU)\n", worstBusy);
  return 0;
}
