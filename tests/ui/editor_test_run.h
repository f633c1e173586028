#pragma once
// Helpers of the task editor tests: finding a dialog's widgets by objectName, answering the
// message box an action opens, leaving a field, and running the same batch twice, once
// through the engine with the settings and task list an editor left and once through the
// command-line program with `--set` values, to compare the files they write.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFocusEvent>
#include <QImage>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QTimer>
#include <QtTest>
#include <functional>
#include <map>

#include "process/BatchEngine.h"
#include "process/BatchSetup.h"

namespace editortest {

template <class T>
T* Find(const QObject& parent, const char* name) {
  T* w = parent.findChild<T*>(QLatin1String(name));
  if (!w) qFatal("no %s named %s", T::staticMetaObject.className(), name);
  return w;
}

struct BoxSeen {
  bool shown = false;
  QString title;
  QString text;
};

// Runs `action`; the first message box that opens meanwhile is recorded and closed.
inline BoxSeen AnswerBox(const std::function<void()>& action) {
  BoxSeen seen;
  QTimer poll;
  poll.setInterval(5);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || seen.shown) return;
    seen.shown = true;
    seen.title = box->windowTitle();
    seen.text = box->text();
    box->done(QMessageBox::Ok);
  });
  poll.start();
  action();
  poll.stop();
  return seen;
}

// What leaving the field delivers to it, without depending on window activation.
inline void Leave(QWidget* field) {
  QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
  QApplication::sendEvent(field, &out);
}

// Replaces the text of a line edit by typing (text beyond ASCII, which key events cannot
// carry here, arrives as an input method would commit it).
inline void Type(QLineEdit* edit, const QString& text) {
  edit->selectAll();
  edit->del();
  bool ascii = true;
  for (QChar c : text) ascii = ascii && c.unicode() < 128;
  if (ascii)
    QTest::keyClicks(edit, text);
  else
    edit->insert(text);
}

// A small picture with gradients and some structure, so resampling has work.
inline bool WritePicture(const QString& path, int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      image.setPixel(x, y, qRgb(x * 255 / width, y * 255 / height, ((x ^ y) * 7) & 255));
  return image.save(path, "PNG");
}

inline QByteArray ReadBytes(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

inline std::map<QString, QByteArray> FilesIn(const QString& folder) {
  std::map<QString, QByteArray> files;
  for (const QString& name : QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name))
    files[name] = ReadBytes(folder + "/" + name);
  return files;
}

class QuietObserver : public BatchObserver {
 public:
  void Log(const QString&, uint32_t) override {}
  OverwriteAnswer AskOverwrite(const QString&) override { return OverwriteAnswer::Cancel; }
};

// The engine run of `tasks` with `settings` on the image files of `inputFolder` (not
// recursive), written into `outputFolder`; the number of failed images.
inline int64_t RunEngine(const TaskSettings& settings, const TaskList& tasks,
                         const QString& inputFolder, const QString& outputFolder) {
  BatchInput input;
  for (const QString& name : QDir(inputFolder).entryList(QDir::Files, QDir::Name))
    input.Images.push_back({name, inputFolder + "/"});
  input.Settings = settings;
  input.Tasks = tasks;
  input.OutputFolder = outputFolder;
  QDir().mkpath(outputFolder);
  BatchProcessors processors = SetUpBatchRun(input, 1);
  QuietObserver observer;
  BatchEngine engine(input, observer, processors.list);
  return engine.Run().errors;
}

// pixmill-batch with `args`; its exit code, -1 when it did not finish, -2 when it is not
// built.
inline int RunCli(const QStringList& args) {
  const QString exe = QStringLiteral(PIXMILL_BATCH_EXE);
  if (!QFile::exists(exe)) return -2;
  QProcess p;
  p.start(exe, args);
  if (!p.waitForFinished(60000)) return -1;
  return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

}  // namespace editortest
