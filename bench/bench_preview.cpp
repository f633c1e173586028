// The processed full preview of a 24 MP JPEG photo with resize, text watermark and shadow
// checked: the time from opening the preview window to the processed picture painted in
// its view (worker load and steps, the hand-over and the smoothly scaled first paint), for
// two resize targets. Compare with a target of one second on two cores (taskset -c 0,1).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtCore/qtestsupport_core.h>

#include <algorithm>

#include "bench_util.h"
#include "imagefiles/ImageFileIO.h"
#include "tasks/TaskKind.h"
#include "ui/unit_Preview.h"

namespace {

// The generated photo, saved as JPEG.
QString MakePhoto(const QString& path) {
  const ImageBuffer b = BenchPhoto();
  ImageParams params;
  if (!SaveImage(path, b, params)) qFatal("photo not written");
  return path;
}

const QString& Photo() {
  static QTemporaryDir dir;
  static const QString path = MakePhoto(dir.filePath(QStringLiteral("IMG_0001.jpg")));
  return path;
}

TaskList CheckedTasks3() {
  TaskList tasks;
  for (TaskKind k : {TaskKind::Resize, TaskKind::Watermark, TaskKind::Shadow})
    tasks.AddTaskEntry(TaskKeyword(k), TaskDisplayName(k));
  return tasks;
}

// percent 0: 1920 x 1080 pixels with proportions kept; otherwise that percentage.
void BM_PreviewShown(benchmark::State& state) {
  const QString photo = Photo();
  TaskSettings s;
  if (state.range(0) == 0) {
    s.ResizeType = 2;
    s.WidthPixels = 1920;
    s.HeightPixels = 1080;
  } else {
    s.ResizeType = 1;
    s.Percent = int(state.range(0));
  }
  s.WatermarkText = QStringLiteral("(c) Pixmill");
  s.AsFilename = false;
  const TaskList tasks = CheckedTasks3();
  ImageParams info;
  if (!ReadImageInfo(photo, info)) state.SkipWithError("photo not readable");
  state.counters["source_MP"] = info.Width * double(info.Height) / 1e6;
  QSize shown;
  for (auto _ : state) {
    QElapsedTimer t;
    t.start();
    Tfrm_Preview p(s, tasks, true, QSize(800, 600),
                   PreviewSource{[&] { return photo; }, [](int) { return false; }});
    p.show();
    if (!QTest::qWaitFor([&] { return p.Shown() > 0; }, 30000)) state.SkipWithError("not shown");
    p.View()->viewport()->repaint();
    state.SetIterationTime(t.nsecsElapsed() / 1e9);
    shown = p.View()->Picture().size();
    if (!p.View()->Message().isEmpty()) state.SkipWithError(qPrintable(p.View()->Message()));
  }
  state.counters["shown_w"] = shown.width();
  state.counters["shown_h"] = shown.height();
}
BENCHMARK(BM_PreviewShown)->Arg(0)->Arg(50)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
