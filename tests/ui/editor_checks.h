#pragma once
// Helpers of the task editor tests: finding controls by objectName, typing into a numeric
// field and leaving it, answering the message boxes an action raises, and running the same
// images through the batch engine (with the editor's TaskSettings, or with settings built
// from the command line's --set values) and through the command-line program.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFocusEvent>
#include <QImage>
#include <QMessageBox>
#include <QProcess>
#include <QTimer>
#include <QtTest>
#include <functional>
#include <map>

#include "process/BatchEngine.h"
#include "process/BatchSetup.h"
#include "services/SettingsFile.h"
#include "ui/IntField.h"

namespace editortest {

template <typename T>
T* Find(QWidget& parent, const char* name) {
  T* w = parent.findChild<T*>(QString::fromLatin1(name));
  if (!w) qFatal("no control %s", name);
  return w;
}

// Leaving a field as Tab would: the edit's exit handling runs.
inline void Leave(QWidget* field) {
  QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
  QApplication::sendEvent(field, &out);
}

// Replaces the field's text as typed keys would (the field's validator decides what stays).
inline void Type(QLineEdit* field, const QString& text) {
  field->selectAll();
  field->del();
  QTest::keyClicks(field, text);
}

// The named controls Tab visits, in order, starting from the dialog (Qt's own inner
// widgets, such as the page control's tab bar, left out).
inline QStringList TabStops(QWidget& dialog) {
  QStringList stops;
  for (QWidget* w = dialog.nextInFocusChain(); w && w != &dialog; w = w->nextInFocusChain()) {
    if (!(w->focusPolicy() & Qt::TabFocus) || !w->isVisibleTo(&dialog) || !w->isEnabled()) continue;
    if (w->objectName().isEmpty() || w->objectName().startsWith(QLatin1String("qt_"))) continue;
    stops << w->objectName();
  }
  return stops;
}

struct Boxes {
  QStringList titles;
  QStringList texts;
  QList<QMessageBox::Icon> icons;
};

// Runs `action`, closing (and recording) every message box it opens.
inline Boxes AnswerBoxes(const std::function<void()>& action) {
  Boxes seen;
  QTimer timer;
  timer.setInterval(5);
  QObject::connect(&timer, &QTimer::timeout, [&] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      seen.titles << box->windowTitle();
      seen.texts << box->text();
      seen.icons << box->icon();
      box->done(QMessageBox::Ok);
    }
  });
  timer.start();
  action();
  return seen;
}

// A small picture with gradients and edges, so every effect and encoder has work.
inline bool WritePicture(const QString& path, int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      image.setPixel(x, y, qRgb(x * 255 / width, y * 255 / height, ((x / 4 + y / 4) % 2) * 200 + 20));
  return image.save(path, "PNG");
}

inline QByteArray ReadBytes(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

using Files = std::map<QString, QByteArray>;

inline Files FilesIn(const QString& folder) {
  Files files;
  for (const QString& name : QDir(folder).entryList(QDir::Files, QDir::Name))
    files[name] = ReadBytes(folder + "/" + name);
  return files;
}

class QuietObserver : public BatchObserver {
 public:
  void Log(const QString&, uint32_t) override {}
  void ImageFailed(const QString& name, const QString& message) override {
    failures << name + ": " + message;
  }
  OverwriteAnswer AskOverwrite(const QString&) override { return OverwriteAnswer::Yes; }
  QStringList failures;
};

// The images of `inputs` processed as a window's run would process them; returns the files
// written into `output` (empty when an image failed).
inline Files RunEngine(const TaskSettings& settings, const TaskList& tasks, const QString& inputs,
                       const QString& output) {
  BatchInput in;
  for (const QString& name : QDir(inputs).entryList(QDir::Files, QDir::Name)) in.Images.push_back({name, inputs + "/"});
  in.Settings = settings;
  in.Tasks = tasks;
  in.OutputFolder = output;
  QDir().mkpath(output);
  BatchProcessors processors = SetUpBatchRun(in, 1);
  QuietObserver observer;
  {
    BatchEngine engine(in, observer, processors.list);
    engine.Start();
    while (engine.DeliverReports(100)) {
    }
  }
  if (!observer.failures.isEmpty()) {
    qWarning() << observer.failures;
    return {};
  }
  return FilesIn(output);
}

// TaskSettings as the command line builds them from SECTION.KEY=VALUE strings, applied
// over `s` (the defaults unless given).
inline TaskSettings SettingsFromSets(const QStringList& sets, TaskSettings s = {}) {
  for (const QString& set : sets) {
    const qsizetype eq = set.indexOf('='), dot = set.indexOf('.');
    QString error;
    if (!SetTaskSetting(s, set.left(dot), set.mid(dot + 1, eq - dot - 1), set.mid(eq + 1), error))
      qFatal("bad set %s", qPrintable(set));
  }
  return s;
}

// The command-line program on the same images with `-t keyword` and the --set values;
// false when it is not built.
inline bool RunCli(const QString& keyword, const QStringList& sets, const QString& inputs, const QString& output,
                   Files& files) {
  const QString exe = QStringLiteral(PIXMILL_BATCH_EXE);
  if (!QFile::exists(exe)) return false;
  QStringList args{QStringLiteral("-o"), output, QStringLiteral("-t"), keyword};
  for (const QString& set : sets) args << QStringLiteral("--set") << set;
  args << inputs;
  QProcess p;
  p.start(exe, args);
  if (!p.waitForFinished(60000) || p.exitCode() != 0) qWarning() << p.readAllStandardError();
  files = FilesIn(output);
  return true;
}

}  // namespace editortest
