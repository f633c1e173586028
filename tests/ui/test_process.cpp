// The batch window driving real runs: log lines and their colours, the overwrite prompt
// answered through the QMessageBox, Cancel before and during a run, the taskbar signal, and
// the same files and lines as the command-line program with the same tasks and settings.
#include <QApplication>
#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <deque>
#include <map>

#include "process/BatchEngine.h"
#include "ui/TaskbarProgress.h"
#include "ui/unit_Process.h"

namespace {

// A photo-like picture: gradients and a little structure, so resampling and JPEG have work.
void WritePicture(const QString& path, int width, int height, int seed) {
  // Red ramps across the width and shifts by 40 for each seed, green ramps down the height, and
  // blue is an XOR pattern scaled by seed + 3. The & 255 masks keep each channel within 0..255.
  // For example, x = 168 in a 336-wide picture with seed 2 gives red 168 * 255 / 336 + 80 = 127 +
  // 80 = 207.
  QImage image(width, height, QImage::Format_RGB32);
  for (int y = 0; y < height; ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < width; ++x)
      line[x] = qRgb((x * 255 / width + seed * 40) & 255, (y * 255 / height) & 255,
                     ((x ^ y) * (seed + 3)) & 255);
  }
  // QVERIFY can be used here because the helper returns void. On failure it records the failure
  // for the running test and returns from this helper.
  QVERIFY(image.save(path, "PNG"));
}

void WriteBytes(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

// A file that cannot be opened reads as the marker "<missing>", so it never compares equal to real
// content, to an empty file or to the "old" filler.
QByteArray ReadBytes(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// The result is keyed and sorted by file name. Hidden files are included so that a leftover
// temporary file shows up. Comparing two of these maps compares both the names and the bytes.
std::map<QString, QByteArray> FilesIn(const QString& folder) {
  std::map<QString, QByteArray> files;
  for (const QString& name : QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name))
    files[name] = ReadBytes(folder + "/" + name);
  return files;
}

// Resize to half and convert to JPEG: the task list the tests run, and the same as options
// of the command-line program.
BatchInput ResizeConvertRun(const QString& inputs, const QString& output) {
  // Images are listed in name order, each as a name plus its folder with a trailing slash, so the
  // log order follows the sorted names. Both tasks get the same Settings. The output folder is
  // created here so tests can place files in it before the run.
  BatchInput in;
  for (const QString& name : QDir(inputs).entryList(QDir::Files, QDir::Name))
    in.Images.push_back({name, inputs + "/"});
  // These four values match the four --set pairs in kCliSettings one for one. Change them
  // together, or the window and the command line write different files.
  in.Settings.ResizeType = 1;
  in.Settings.Percent = 50;
  in.Settings.Format = 0;
  in.Settings.JpegQuality = 85;
  in.Tasks.AddTask(QStringLiteral("resize"), in.Settings);
  in.Tasks.AddTask(QStringLiteral("convert"), in.Settings);
  in.OutputFolder = output;
  QDir().mkpath(output);
  return in;
}
// Each --set pair mirrors a field set in ResizeConvertRun.
const QStringList kCliSettings = {"--set", "Resize.ResizeType=1", "--set", "Resize.Percent=50",
                                  "--set", "Convert.Format=0", "--set", "Convert.JpegQuality=85"};

// Each line becomes its text followed by the colour as six zero-padded hex digits; for example, a
// colour of 255 shows as [0000ff]. Everything is joined into one string, so a failing QCOMPARE
// prints both logs in full.
QString Show(const std::vector<LogLine>& lines) {
  QStringList out;
  for (const LogLine& l : lines)
    out << QStringLiteral("%1 [%2]").arg(l.text).arg(l.color, 6, 16, QLatin1Char('0'));
  return out.join('\n');
}

// Everything a run leaves behind, read once the window has closed. The -1 bar values stay unless
// the window is reached.
struct WindowRun {
  std::vector<LogLine> lines;
  // Counts batches of lines handed to the callback, not single lines.
  int appendCalls = 0;
  QStringList prompts;           // the prompt texts, in order
  // Set when tmr_Elapsed is found active while an overwrite prompt is showing.
  bool elapsedRanInPrompt = false;
  BatchResult result;
  // The texts of lbl_Of and lbl_Percent after the run.
  QString of, percent;
  int barValue = -1, barMaximum = -1;
};

// Runs the window modally; each overwrite prompt is answered with the next of `answers`
// (Cancel when they run out). `onLines` sees every batch of lines as it arrives.
WindowRun RunWindow(const BatchInput& input, int jobs,
                    std::deque<QMessageBox::StandardButton> answers = {},
                    std::function<void(Tfrm_Process&, const std::vector<LogLine>&)> onLines = {}) {
  // window is captured by reference and assigned only after construction, so onLines receives a
  // usable window only for lines delivered after that assignment.
  WindowRun r;
  Tfrm_Process* window = nullptr;
  Tfrm_Process w(
      input,
      [&](const std::vector<LogLine>& lines) {
        ++r.appendCalls;
        r.lines.insert(r.lines.end(), lines.begin(), lines.end());
        if (onLines) onLines(*window, lines);
      },
      nullptr, jobs);
  window = &w;
  // exec() blocks and the prompt is modal, so a timer polling every 10 ms is how the test answers
  // each prompt from inside the running event loop.
  QTimer answerer;
  answerer.setInterval(10);
  QObject::connect(&answerer, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    // The window itself, or any other modal widget, is ignored. qobject_cast gives null for
    // anything that is not a QMessageBox.
    if (!box || box->objectName() != "msg_Overwrite") return;
    QStringList buttons;
    for (QMessageBox::StandardButton b : {QMessageBox::Yes, QMessageBox::No, QMessageBox::YesToAll,
                                          QMessageBox::Cancel})
      buttons << (box->button(b) ? box->button(b)->text() : QString("<none>"));
    r.prompts << box->windowTitle() + "|" + box->text() + "|" + buttons.join(',') + "|" +
                     QString::number(box->icon());
    if (auto* elapsed = w.findChild<QTimer*>("tmr_Elapsed"); elapsed && elapsed->isActive())
      r.elapsedRanInPrompt = true;
    // When the queue runs out the answer is Cancel, so a test that supplies too few answers stops
    // the run instead of hanging.
    const QMessageBox::StandardButton answer =
        answers.empty() ? QMessageBox::Cancel : answers.front();
    if (!answers.empty()) answers.pop_front();
    box->button(answer)->click();
  });
  answerer.start();
  // The whole batch, including every prompt and answer, runs inside this call.
  w.exec();
  // The results are read while w is still alive, before it goes out of scope at return.
  r.result = w.Result();
  r.of = w.findChild<QLabel*>("lbl_Of")->text();
  r.percent = w.findChild<QLabel*>("lbl_Percent")->text();
  r.barValue = w.findChild<QProgressBar*>("prg_Total")->value();
  r.barMaximum = w.findChild<QProgressBar*>("prg_Total")->maximum();
  return r;
}

}  // namespace

class ProcessWindowTest : public QObject {
  Q_OBJECT
  QTemporaryDir tmp;
  QString photos;  // four pictures
  QProcess bus;    // a private session bus, when dbus-daemon is there
  QString busAddress;
  // One Update signal as received: the app id plus the progress and progress-visible properties.
  struct Update {
    QString app;
    double progress;
    bool visible;
  };
  std::vector<Update> updates;

 public slots:
  // The slot is connected by its string signature in taskbarProgressOnTheSessionBus, so its name
  // and parameter types must stay as they are. A missing property reads as 0.0 or false.
  void onUpdate(const QString& app, const QVariantMap& properties) {
    updates.push_back({app, properties.value("progress").toDouble(),
                       properties.value("progress-visible").toBool()});
  }

 private slots:
  void initTestCase() {
    // Creates a1.png to a4.png, 336, 352, 368 and 384 pixels wide and 240 high, each with its own
    // seed.
    photos = tmp.path() + "/photos";
    QDir().mkpath(photos);
    for (int i = 1; i <= 4; ++i)
      WritePicture(QStringLiteral("%1/a%2.png").arg(photos).arg(i), 320 + i * 16, 240, i);
    // The taskbar signal goes to the session bus: a private one, so the test sees it.
    bus.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
    // With --print-address=1 the daemon writes its address as the first line on standard output.
    // The address is exported before any window opens so the window talks to this bus.
    if (bus.waitForStarted(3000) && bus.waitForReadyRead(3000)) {
      busAddress = QString::fromUtf8(bus.readLine()).trimmed();
      qputenv("DBUS_SESSION_BUS_ADDRESS", busAddress.toUtf8());
    } else {
      qunsetenv("DBUS_SESSION_BUS_ADDRESS");  // no bus: the window sends nothing
    }
  }

  // Stops the private daemon only if it was started.
  void cleanupTestCase() {
    if (bus.state() != QProcess::NotRunning) {
      bus.kill();
      bus.waitForFinished(3000);
    }
  }

  // Runs the same inputs through the window and through the command-line program, then compares
  // the log texts and every output byte.
  void sameFilesAndLinesAsTheCommandLineProgram() {
    const QString in = tmp.path() + "/cmp-in";
    QDir().mkpath(in);
    for (const QString& name : QDir(photos).entryList(QDir::Files))
      QFile::copy(photos + "/" + name, in + "/" + name);
    // A fifth input that fails to load, so both programs must report one error the same way.
    WriteBytes(in + "/a5_broken.png", "\x89PNG\r\n\x1a\n not a picture");

    const QString windowOut = tmp.path() + "/cmp-window";
    const BatchInput input = ResizeConvertRun(in, windowOut);
    const WindowRun r = RunWindow(input, 0);

    // The unreadable image is logged in red, and so is the closing line, which carries the error
    // count.
    const std::vector<LogLine> expected = {
        {"Process started...", LogColor::Green},    {"Processing a1.png... OK", LogColor::Green},
        {"Processing a2.png... OK", LogColor::Green}, {"Processing a3.png... OK", LogColor::Green},
        {"Processing a4.png... OK", LogColor::Green}, {"Processing a5_broken.png... Error", LogColor::Red},
        {"Done. 1 errors.", LogColor::Red}};
    QCOMPARE(Show(r.lines), Show(expected));
    // The failed image still counts as processed: 5 of 5, with 1 error.
    QCOMPARE(r.of, QString("Processed: 5 of 5 (Errors: 1)"));
    QCOMPARE(r.percent, QString("100%"));
    QCOMPARE(r.barValue, 5);
    QCOMPARE(r.barMaximum, 5);
    QCOMPARE(r.result.errors, int64_t(1));
    // The output folder is new, so there is nothing to overwrite and no prompt appears.
    QVERIFY(r.prompts.isEmpty());

    const QString cliOut = tmp.path() + "/cmp-cli";
    QProcess cli;
    // The command-line program's path comes from the PIXMILL_BATCH_EXE macro.
    cli.start(PIXMILL_BATCH_EXE,
              QStringList{"-o", cliOut, "-t", "resize,convert"} + kCliSettings + QStringList{in});
    // Closing its standard input means any read from it ends at once instead of waiting.
    cli.closeWriteChannel();
    QVERIFY(cli.waitForFinished(120000));
    QStringList cliLines = QString::fromUtf8(cli.readAllStandardOutput()).split('\n');
    // The output ends with a newline, so the split leaves a trailing empty string. Removing it
    // also checks that the last line was terminated.
    QCOMPARE(cliLines.takeLast(), QString());
    QStringList windowLines;
    // The command line prints its header lines before the log, while the window keeps them apart.
    // RunHeaderLines supplies them so the two lists line up.
    for (const LogLine& l : RunHeaderLines(input)) windowLines << l.text;
    for (const LogLine& l : r.lines) windowLines << l.text;
    // The command line names its output folder as the window's header does.
    for (QString& line : cliLines) line.replace(cliOut, windowOut);
    QCOMPARE(cliLines, windowLines);

    // Four files, because the unreadable input produces none. The two folders must match name for
    // name and byte for byte.
    const auto windowFiles = FilesIn(windowOut), cliFiles = FilesIn(cliOut);
    QCOMPARE(int(windowFiles.size()), 4);
    QVERIFY(windowFiles == cliFiles);
  }

  void overwritePromptAnswers_data() {
    QTest::addColumn<QList<int>>("answers");
    QTest::addColumn<QStringList>("asked");     // targets the prompt named
    QTest::addColumn<QStringList>("replaced");  // targets written anew
    QTest::addColumn<QStringList>("logged");    // images with a result line
    const QStringList all = {"a1.jpg", "a2.jpg", "a3.jpg", "a4.jpg"};
    const QStringList images = {"a1.png", "a2.png", "a3.png", "a4.png"};
    // Every target is asked about and kept. Each image is still logged as OK.
    QTest::newRow("No to each") << QList<int>{QMessageBox::No, QMessageBox::No, QMessageBox::No,
                                               QMessageBox::No}
                                << all << QStringList{} << images;
    // Yes replaces a1 and No keeps a2. Yes to All on a3 replaces a3 and also a4, which is then
    // written without a prompt.
    QTest::newRow("Yes, No, then Yes to All")
        << QList<int>{QMessageBox::Yes, QMessageBox::No, QMessageBox::YesToAll}
        << QStringList{"a1.jpg", "a2.jpg", "a3.jpg"} << QStringList{"a1.jpg", "a3.jpg", "a4.jpg"}
        << images;
    // Cancel on the first prompt leaves a1 unreplaced and logged, and no later image is logged.
    QTest::newRow("Cancel stops after the image")
        << QList<int>{QMessageBox::Cancel} << QStringList{"a1.jpg"} << QStringList{}
        << QStringList{"a1.png"};
  }

  void overwritePromptAnswers() {
    QFETCH(QList<int>, answers);
    QFETCH(QStringList, asked);
    QFETCH(QStringList, replaced);
    QFETCH(QStringList, logged);
    // The prompts, log and files must be the same with one job and with two.
    for (int jobs : {1, 2}) {
      // The folder is named by data row and job count, so no run sees files left by another.
      const QString out = tmp.path() + QStringLiteral("/ask-%1-%2").arg(QTest::currentDataTag()).arg(jobs);
      const BatchInput input = ResizeConvertRun(photos, out);
      // Filling every target with "old" makes each one exist, so each can prompt, and shows
      // afterwards which ones were rewritten.
      for (const char* name : {"a1.jpg", "a2.jpg", "a3.jpg", "a4.jpg"})
        WriteBytes(out + "/" + name, "old");
      std::deque<QMessageBox::StandardButton> queue;
      for (int a : answers) queue.push_back(QMessageBox::StandardButton(a));
      const WindowRun r = RunWindow(input, jobs, queue);

      QStringList expectedPrompts;
      for (const QString& name : asked)
        expectedPrompts << "Warning|File \"" + name + "\" already exists. Would you like replace it?"
                           "|&Yes,&No,Yes to &All,Cancel|" + QString::number(QMessageBox::Warning);
      QCOMPARE(r.prompts, expectedPrompts);
      QVERIFY(!r.elapsedRanInPrompt);  // the time in the prompt is not counted
      // Images whose targets were kept still get an OK line, and the run ends with the blue
      // no-error line.
      std::vector<LogLine> expected = {{"Process started...", LogColor::Green}};
      for (const QString& name : logged) expected.push_back({"Processing " + name + "... OK", LogColor::Green});
      expected.push_back({"Done. No errors.", LogColor::Blue});
      QCOMPARE(Show(r.lines), Show(expected));
      for (const char* name : {"a1.jpg", "a2.jpg", "a3.jpg", "a4.jpg"}) {
        const bool isNew = ReadBytes(out + "/" + name) != "old";
        QVERIFY2(isNew == replaced.contains(name), name);
      }
      QCOMPARE(QDir(out).entryList(QDir::Files | QDir::Hidden).size(), 4);  // no temporary left
    }
  }

  // Presses Cancel before any image is processed. The log still opens and closes, and nothing is
  // written.
  void cancelBeforeTheFirstImage() {
    const QString out = tmp.path() + "/cancel-early";
    const BatchInput input = ResizeConvertRun(photos, out);
    Tfrm_Process* window = nullptr;
    std::vector<LogLine> lines;
    Tfrm_Process w(input, [&](const std::vector<LogLine>& l) { lines.insert(lines.end(), l.begin(), l.end()); });
    window = &w;
    // A zero-delay timer fires from the event loop that exec() starts, so Esc arrives right after
    // the window opens.
    QTimer::singleShot(0, window, [window] {
      QTest::keyClick(window, Qt::Key_Escape);  // Esc presses Cancel
    });
    w.exec();
    const std::vector<LogLine> expected = {{"Process started...", LogColor::Green},
                                           {"Done. No errors.", LogColor::Blue}};
    QCOMPARE(Show(lines), Show(expected));
    QVERIFY(QDir(out).entryList(QDir::Files | QDir::Hidden).isEmpty());
    QCOMPARE(w.Result().done, int64_t(0));
    // The total is still the four inputs even though none was done.
    QCOMPARE(w.findChild<QLabel*>("lbl_Of")->text(), QString("Processed: 0 of 4 (Errors: 0)"));
  }

  // Thirty larger 900 x 700 pictures, named m00 to m29, keep the run going long enough for Cancel
  // to land mid-run.
  void cancelDuringTheRun() {
    const QString in = tmp.path() + "/many";
    QDir().mkpath(in);
    for (int i = 0; i < 30; ++i) WritePicture(QStringLiteral("%1/m%2.png").arg(in).arg(i, 2, 10, QLatin1Char('0')), 900, 700, i);
    const QString out = tmp.path() + "/cancel-mid";
    const BatchInput input = ResizeConvertRun(in, out);
    bool pressed = false;
    // With one job, Cancel is clicked as soon as the first "Processing " line arrives.
    const WindowRun r = RunWindow(input, 1, {}, [&](Tfrm_Process& w, const std::vector<LogLine>& lines) {
      for (const LogLine& l : lines)
        if (!pressed && l.text.startsWith("Processing ")) {
          pressed = true;
          w.findChild<QPushButton*>("btn_Cancel")->click();
        }
    });
    QVERIFY(pressed);
    QVERIFY(r.result.aborted);
    QVERIFY(r.result.done < 30);
    int ok = 0;
    // Adding the bool counts the OK lines, which must equal result.done.
    for (const LogLine& l : r.lines) ok += l.text.endsWith("... OK");
    QCOMPARE(int64_t(ok), r.result.done);
    // An aborted run still ends with the blue no-error line.
    QCOMPARE(Show({r.lines.back()}), Show({{"Done. No errors.", LogColor::Blue}}));
    // The images that were finished are written; no later one was touched.
    QCOMPARE(int(QDir(out).entryList(QDir::Files | QDir::Hidden).size()), ok);
  }

  void taskbarProgressOnTheSessionBus() {
    if (busAddress.isEmpty()) QSKIP("no dbus-daemon to listen on");
    // A separately named connection to the private bus. The empty service name accepts the signal
    // from any sender.
    QDBusConnection listener = QDBusConnection::connectToBus(busAddress, "listener");
    QVERIFY(listener.isConnected());
    QVERIFY(listener.connect(QString(), TaskbarProgress::ObjectPath(), TaskbarProgress::Interface(),
                             "Update", this, SLOT(onUpdate(QString, QVariantMap))));
    updates.clear();
    const BatchInput input = ResizeConvertRun(photos, tmp.path() + "/taskbar");
    RunWindow(input, 1);
    // QTRY polls with event processing until the last update received hides the progress.
    QTRY_VERIFY(!updates.empty() && !updates.back().visible);
    QCOMPARE(updates.front().app, QString("application://io.github.pixmill.Pixmill.desktop"));
    QCOMPARE(updates.front().progress, 0.0);
    QVERIFY(updates.front().visible);
    // One update per percentage step: 0, 25, 50, 75 and 100%, then cleared.
    std::vector<double> shown;
    for (const Update& u : updates)
      if (u.visible) shown.push_back(u.progress);
    // With four images each finished image adds 0.25.
    QCOMPARE(shown, (std::vector<double>{0.0, 0.25, 0.5, 0.75, 1.0}));
    // Drops the named connection so that the name is free again.
    QDBusConnection::disconnectFromBus("listener");
  }
};

// QTEST_MAIN creates the QApplication that the widgets and modal loops need.
QTEST_MAIN(ProcessWindowTest)
#include "test_process.moc"
