// A batch run from the batch window against the same run by pixmill-batch: 24 photo-like
// JPEGs (4 MP by default) resized to half and saved as JPEG, with as many images at once as
// there are cores (-jN) in both. Prints the median wall time of each over a few rounds, and
// the longest stall of the window's event loop (the gap between ticks of a 5 ms timer).
// A second run of many tiny images (10,000 by default) shows that the window stays
// responsive when reports come fast: its longest stall and the number of log hand-overs.
//
// Options: --photos N, --mp M (megapixels), --rounds R, --quick N (0: skip), --jobs J,
// --keep DIR (write the photos there and leave them, to time other runs on them).
// Other arguments (such as the benchmark library's) are ignored.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QPlainTextEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>
#include <sys/resource.h>

#include "process/BatchEngine.h"
#include "ui/unit_Process.h"

namespace {

// CPU seconds (user + system) of this process's threads, or of its waited-for children.
double CpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void WritePhoto(const QString& path, int width, int height, int seed) {
  QImage image(width, height, QImage::Format_RGB32);
  std::mt19937 rng(seed);
  for (int y = 0; y < height; ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < width; ++x) {
      const int n = int(rng() & 15);
      line[x] = qRgb((x / 24 + n + seed * 7) & 255, (y / 16 + n) & 255, ((x + y) / 40 + n) & 255);
    }
  }
  image.save(path, "JPEG", 92);
}

BatchInput Run(const QString& inputs, const QString& output) {
  BatchInput in;
  for (const QString& name : QDir(inputs).entryList(QDir::Files, QDir::Name))
    in.Images.push_back({name, inputs + "/"});
  in.Settings.ResizeType = 1;
  in.Settings.Percent = 50;
  in.Settings.Format = 0;
  in.Settings.JpegQuality = 85;
  in.Tasks.AddTask(QStringLiteral("resize"), in.Settings);
  in.Tasks.AddTask(QStringLiteral("convert"), in.Settings);
  in.OutputFolder = output;
  QDir(output).removeRecursively();
  QDir().mkpath(output);
  return in;
}

struct CliTiming {
  double wall = 0, cpu = 0;
};

CliTiming CliSeconds(const QString& inputs, const QString& output, int jobs) {
  QDir(output).removeRecursively();
  const double cpu0 = CpuSeconds(RUSAGE_CHILDREN);
  QElapsedTimer t;
  t.start();
  QProcess p;
  p.start(QStringLiteral(PIXMILL_BATCH_EXE),
          {"-q", "-j" + QString::number(jobs), "-o", output, "-t", "resize,convert", "--set",
           "Resize.ResizeType=1", "--set", "Resize.Percent=50", "--set", "Convert.Format=0",
           "--set", "Convert.JpegQuality=85", inputs});
  p.closeWriteChannel();
  p.waitForFinished(-1);
  return {t.nsecsElapsed() / 1e9, CpuSeconds(RUSAGE_CHILDREN) - cpu0};
}

struct WindowTiming {
  double total = 0;      // exec() called to returned, including the 100 ms start delay
  double run = 0;        // the run's start (tmr_Start's tick) to the window closing
  double cpu = 0;        // CPU seconds of the whole program during exec()
  double maxStallMs = 0;
  int handOvers = 0;     // calls of the log callback
  int64_t lines = 0;
};

WindowTiming WindowSeconds(const QString& inputs, const QString& output, int jobs,
                           QPlainTextEdit* log) {
  const BatchInput input = Run(inputs, output);
  WindowTiming w;
  Tfrm_Process window(
      input,
      [&](const std::vector<LogLine>& lines) {
        ++w.handOvers;
        w.lines += int64_t(lines.size());
        // As a log pane would: one edit per hand-over.
        QStringList texts;
        for (const LogLine& l : lines) texts << l.text;
        log->appendPlainText(texts.join('\n'));
      },
      nullptr, jobs);
  QElapsedTimer total, run, sinceTick;
  QTimer ticker;
  ticker.setInterval(5);
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    if (sinceTick.isValid()) w.maxStallMs = std::max(w.maxStallMs, sinceTick.nsecsElapsed() / 1e6);
    sinceTick.start();
  });
  QObject::connect(window.findChild<QTimer*>("tmr_Start"), &QTimer::timeout, [&] {
    run.start();
    ticker.start();
  });
  const double cpu0 = CpuSeconds(RUSAGE_SELF);
  total.start();
  window.exec();
  w.total = total.nsecsElapsed() / 1e9;
  w.cpu = CpuSeconds(RUSAGE_SELF) - cpu0;
  w.run = run.nsecsElapsed() / 1e9;
  return w;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  int photos = 24, rounds = 3, quick = 10000, jobs = std::max(1, QThread::idealThreadCount());
  double mp = 4.0;
  QString keep;
  const QStringList args = app.arguments();
  for (int i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == "--photos") photos = args[++i].toInt();
    else if (args[i] == "--mp") mp = args[++i].toDouble();
    else if (args[i] == "--rounds") rounds = args[++i].toInt();
    else if (args[i] == "--quick") quick = args[++i].toInt();
    else if (args[i] == "--jobs") jobs = args[++i].toInt();
    else if (args[i] == "--keep") keep = args[++i];
  }
  QTemporaryDir tmp;
  const QString in = keep.isEmpty() ? tmp.path() + "/photos" : QDir(keep).absolutePath();
  const QString out = tmp.path() + "/out";
  QDir().mkpath(in);
  const int width = int(std::lround(std::sqrt(mp * 1e6 * 3 / 2))), height = width * 2 / 3;
  for (int i = 0; i < photos; ++i)
    WritePhoto(QStringLiteral("%1/p%2.jpg").arg(in).arg(i, 2, 10, QLatin1Char('0')), width, height, i);
  std::printf("%d photos of %dx%d, resize 50%% + JPEG, %d images at once, %d rounds\n", photos,
              width, height, jobs, rounds);

  QPlainTextEdit log;
  std::vector<double> cli, cliCpu, total, run, cpu;
  double stall = 0;
  for (int r = 0; r < rounds; ++r) {
    const CliTiming c = CliSeconds(in, out, jobs);
    cli.push_back(c.wall);
    cliCpu.push_back(c.cpu);
    const WindowTiming w = WindowSeconds(in, out, jobs, &log);
    total.push_back(w.total);
    run.push_back(w.run);
    cpu.push_back(w.cpu);
    stall = std::max(stall, w.maxStallMs);
  }
  // Medians; the CPU time does not depend on what else the machine runs.
  const double c = Median(cli), cc = Median(cliCpu), t = Median(total), u = Median(run),
               wc = Median(cpu);
  std::printf("pixmill-batch -j%d          wall %7.3f s   cpu %7.3f s\n", jobs, c, cc);
  std::printf("window, exec to close       wall %7.3f s (%+.1f%%)   cpu %7.3f s (%+.1f%%)\n", t,
              (t / c - 1) * 100, wc, (wc / cc - 1) * 100);
  std::printf("window, run start to close  wall %7.3f s (%+.1f%%)\n", u, (u / c - 1) * 100);
  std::printf("window, longest event-loop stall %.1f ms\n", stall);

  if (quick > 0) {
    const QString qin = tmp.path() + "/quick";
    QDir().mkpath(qin);
    QImage tiny(32, 24, QImage::Format_RGB32);
    tiny.fill(qRgb(90, 120, 150));
    for (int i = 0; i < quick; ++i)
      tiny.save(QStringLiteral("%1/q%2.png").arg(qin).arg(i, 5, 10, QLatin1Char('0')), "PNG");
    const WindowTiming w = WindowSeconds(qin, tmp.path() + "/quick-out", jobs, &log);
    std::printf("%d tiny images from the window: %.2f s, %lld log lines in %d hand-overs, "
                "longest event-loop stall %.1f ms\n",
                quick, w.run, static_cast<long long>(w.lines), w.handOvers, w.maxStallMs);
  }
  return 0;
}
