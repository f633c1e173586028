#include "ui/unit_Process.h"

#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QMetaObject>
#include <QProgressBar>
#include <QPushButton>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <climits>
#include <new>
#include <system_error>

#include "process/RunTexts.h"
#include "services/Translate.h"
#include "ui/TaskbarProgress.h"

namespace {

// The window's texts (section "Pixmill" of the language file), looked up when a window is
// created and kept while it lives; one batch window exists at a time.
struct ProcessTexts {
  QString caption, source, output, processed, of, errors, elapsed, total, cancel, alreadyExists;
};
ProcessTexts texts;
void LoadTexts() {
  const QString s = QStringLiteral("Pixmill");
  texts.caption = Translate(s, QStringLiteral("98"), QStringLiteral("Processing"));
  texts.source = Translate(s, QStringLiteral("125"), QStringLiteral("Source:"));
  texts.output = Translate(s, QStringLiteral("126"), QStringLiteral("Output:"));
  texts.processed = Translate(s, QStringLiteral("127"), QStringLiteral("Processed:"));
  texts.of = Translate(s, QStringLiteral("87"), QStringLiteral("of"));
  texts.errors = Translate(s, QStringLiteral("128"), QStringLiteral("Errors:"));
  texts.elapsed = Translate(s, QStringLiteral("163"), QStringLiteral("Time elapsed:"));
  texts.total = Translate(s, QStringLiteral("131"), QStringLiteral("Total:"));
  texts.cancel = Translate(s, QStringLiteral("70"), QStringLiteral("Cancel"));
  texts.alreadyExists = Translate(s, QStringLiteral("97"), QStringLiteral("already exists. Would you like replace it?"));
}

// Reports arriving closer together than this are handed over together: a run of many
// quick images costs the event loop a few deliveries per second, not one per image.
constexpr int kCoalesceMs = 20;

QString OfText(int64_t done, int64_t total, int64_t errors) {
  return QStringLiteral("%1 %2 %3 %4 (%5 %6)")
      .arg(texts.processed)
      .arg(static_cast<qlonglong>(done))
      .arg(texts.of)
      .arg(static_cast<qlonglong>(total))
      .arg(texts.errors)
      .arg(static_cast<qlonglong>(errors));
}

int ClampToInt(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, 0, INT_MAX)); }

}  // namespace

// Hands the engine's reports to the window; every call arrives inside Deliver().
class Tfrm_Process::Observer : public BatchObserver {
 public:
  explicit Observer(Tfrm_Process& w) : w_(w) {}
  void Log(const QString& text, uint32_t color) override {
    w_.pendingLog_.push_back({text, color});
  }
  void Progress(int64_t done, int64_t total, int64_t errors) override {
    w_.SetProgress(done, total, errors);
  }
  void CurrentSource(const QString& name) override {
    w_.SetLabel(w_.lbl_Source, texts.source + QLatin1Char(' ') + name);
  }
  void CurrentTarget(const QString& outputName) override {
    w_.SetLabel(w_.lbl_Dest, texts.output + QLatin1Char(' ') + outputName);
  }
  OverwriteAnswer AskOverwrite(const QString& fileName) override {
    return w_.AskOverwrite(fileName);
  }
  void Finished(const BatchResult& result) override {
    w_.result_ = result;
    w_.ended_ = true;
  }

 private:
  Tfrm_Process& w_;
};

Tfrm_Process::Tfrm_Process(BatchInput input,
                           std::function<void(const std::vector<LogLine>&)> appendLog,
                           QWidget* parent, int jobs)
    : QDialog(parent),
      input_(std::move(input)),
      appendLog_(std::move(appendLog)),
      jobs_(jobs),
      taskbar_(std::make_unique<TaskbarProgress>()),
      observer_(std::make_unique<Observer>(*this)) {
  setObjectName(QStringLiteral("frm_Process"));
  LoadTexts();
  setWindowTitle(texts.caption);
  // A title without buttons: the window closes itself when the run has ended.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  setModal(true);
  result_.total = static_cast<int64_t>(input_.Images.size());

  auto* panel = new QFrame(this);
  panel->setObjectName(QStringLiteral("pnl_Info"));
  panel->setFrameShape(QFrame::Panel);
  panel->setFrameShadow(QFrame::Sunken);
  auto* panelLayout = new QVBoxLayout(panel);
  auto makeLabel = [&](const char* name, QWidget* owner) {
    auto* label = new QLabel(owner);
    label->setObjectName(QLatin1String(name));
    // Long file names are cut short in the middle instead of widening the window.
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    label->setTextFormat(Qt::PlainText);
    return label;
  };
  lbl_Source = makeLabel("lbl_Source", panel);
  lbl_Dest = makeLabel("lbl_Dest", panel);
  lbl_Of = makeLabel("lbl_Of", panel);
  lbl_Elapsed = makeLabel("lbl_Elapsed", panel);
  for (QLabel* l : {lbl_Source, lbl_Dest, lbl_Of, lbl_Elapsed}) panelLayout->addWidget(l);

  lbl_Total = new QLabel(texts.total, this);
  lbl_Total->setObjectName(QStringLiteral("lbl_Total"));
  lastPercent_ = QStringLiteral("0%");
  lbl_Percent = new QLabel(lastPercent_, this);
  lbl_Percent->setObjectName(QStringLiteral("lbl_Percent"));
  lbl_Percent->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  auto* totalRow = new QHBoxLayout;
  totalRow->addWidget(lbl_Total);
  totalRow->addStretch(1);
  totalRow->addWidget(lbl_Percent);

  prg_Total = new QProgressBar(this);
  prg_Total->setObjectName(QStringLiteral("prg_Total"));
  prg_Total->setTextVisible(false);
  prg_Total->setRange(0, std::max(1, ClampToInt(result_.total)));
  prg_Total->setValue(0);
  prg_Total->setAccessibleName(texts.total);
  lbl_Total->setBuddy(prg_Total);

  btn_Cancel = new QPushButton(texts.cancel, this);
  btn_Cancel->setObjectName(QStringLiteral("btn_Cancel"));
  btn_Cancel->setAccessibleName(texts.cancel);
  btn_Cancel->setDefault(true);
  btn_Cancel->setAutoDefault(true);
  connect(btn_Cancel, &QPushButton::clicked, this, &Tfrm_Process::btn_CancelClick);
  auto* buttonRow = new QHBoxLayout;
  buttonRow->addStretch(1);
  buttonRow->addWidget(btn_Cancel);
  buttonRow->addStretch(1);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(panel);
  layout->addLayout(totalRow);
  layout->addWidget(prg_Total);
  layout->addStretch(1);
  layout->addLayout(buttonRow);

  SetLabel(lbl_Source, texts.source + QStringLiteral(" ..."));
  SetLabel(lbl_Dest, texts.output + QStringLiteral(" ..."));
  lbl_Of->setText(OfText(0, result_.total, 0));
  lbl_Elapsed->setText(texts.elapsed + QLatin1Char(' ') + ElapsedText(0));

  // 392 x 223 at the desktop's scale, larger only when its font needs more room.
  setFixedSize(layout->sizeHint().expandedTo(QSize(392, 223)));

  tmr_Start = new QTimer(this);
  tmr_Start->setObjectName(QStringLiteral("tmr_Start"));
  tmr_Start->setSingleShot(true);
  tmr_Start->setInterval(100);
  connect(tmr_Start, &QTimer::timeout, this, &Tfrm_Process::StartRun);

  tmr_Elapsed = new QTimer(this);
  tmr_Elapsed->setObjectName(QStringLiteral("tmr_Elapsed"));
  tmr_Elapsed->setInterval(1000);
  connect(tmr_Elapsed, &QTimer::timeout, this, &Tfrm_Process::ElapsedTick);
  tmr_Elapsed->start();

  tmr_Deliver = new QTimer(this);
  tmr_Deliver->setObjectName(QStringLiteral("tmr_Deliver"));
  tmr_Deliver->setSingleShot(true);
  connect(tmr_Deliver, &QTimer::timeout, this, &Tfrm_Process::Deliver);
}

Tfrm_Process::~Tfrm_Process() {
  // The engine stops its workers (a pending question is answered Cancel) before the window
  // and the processors they use go.
  engine_.reset();
}

const BatchResult& Tfrm_Process::Result() const { return result_; }

void Tfrm_Process::SetLabel(QLabel* label, const QString& text) {
  const int width = label->contentsRect().width();
  if (label->isVisible() && width > 0 && label->fontMetrics().horizontalAdvance(text) > width) {
    label->setText(label->fontMetrics().elidedText(text, Qt::ElideMiddle, width));
    label->setToolTip(text);
  } else {
    label->setText(text);
    label->setToolTip(QString());
  }
}

void Tfrm_Process::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (!started_ && !tmr_Start->isActive() && !event->spontaneous()) tmr_Start->start();
}

void Tfrm_Process::closeEvent(QCloseEvent* event) {
  if (ended_) {
    taskbar_->Clear();
    QDialog::closeEvent(event);
    return;
  }
  // The window manager asked: the run stops after the images in progress, then the window
  // closes itself.
  event->ignore();
  btn_CancelClick();
}

void Tfrm_Process::reject() {
  if (ended_)
    QDialog::reject();
  else
    btn_CancelClick();
}

void Tfrm_Process::btn_CancelClick() {
  abortRequested_ = true;
  if (engine_) engine_->RequestAbort();
}

void Tfrm_Process::ElapsedTick() {
  ++elapsedSeconds_;
  lbl_Elapsed->setText(texts.elapsed + QLatin1Char(' ') + ElapsedText(elapsedSeconds_));
}

void Tfrm_Process::StartRun() {
  if (started_) return;
  started_ = true;
  taskbar_->Show(0.0);
  try {
    processors_ = SetUpBatchRun(input_, jobs_);
    engine_ = std::make_unique<BatchEngine>(input_, *observer_, processors_.list);
    // Called on a worker thread when reports wait and none were waiting: one queued call
    // at a time reaches the window's thread.
    engine_->SetNotifier([this] {
      if (!posted_.exchange(true))
        QMetaObject::invokeMethod(this, &Tfrm_Process::Notified, Qt::QueuedConnection);
    });
    if (abortRequested_) engine_->RequestAbort();
    engine_->Start();
  } catch (const std::exception& e) {
    // Nothing of the run has happened: say why and close.
    engine_.reset();
    const QString why = dynamic_cast<const std::bad_alloc*>(&e)
                            ? RunText::NotEnoughMemory()
                            : QString::fromLocal8Bit(e.what());
    pendingLog_.push_back({QStringLiteral("Cannot start the run: ") + why, LogColor::Red});
    ended_ = true;
    EndRun();
  }
}

void Tfrm_Process::Notified() {
  if (tmr_Deliver->isActive()) return;
  const qint64 since = sinceDelivery_.isValid() ? sinceDelivery_.elapsed() : kCoalesceMs;
  if (since >= kCoalesceMs)
    Deliver();
  else
    tmr_Deliver->start(static_cast<int>(kCoalesceMs - since));
}

void Tfrm_Process::Deliver() {
  if (!engine_ || ended_) return;
  if (delivering_) {
    // Reached from the event loop of an open prompt: the outer delivery goes on after it.
    redeliver_ = true;
    return;
  }
  tmr_Deliver->stop();
  posted_.store(false);  // reports queued from now on notify again
  delivering_ = true;
  try {
    engine_->DeliverReports(0);
  } catch (...) {
    // The window could not take a report (no memory): the engine has stopped the run and
    // still delivers its end.
  }
  delivering_ = false;
  sinceDelivery_.start();
  FlushLog();
  if (ended_) {
    EndRun();
  } else if (redeliver_) {
    redeliver_ = false;
    Notified();
  }
}

void Tfrm_Process::FlushLog() {
  if (pendingLog_.empty()) return;
  std::vector<LogLine> lines;
  lines.swap(pendingLog_);
  if (appendLog_) appendLog_(lines);
}

void Tfrm_Process::EndRun() {
  FlushLog();
  tmr_Elapsed->stop();
  taskbar_->Clear();
  done(QDialog::Accepted);
}

void Tfrm_Process::SetProgress(int64_t done, int64_t total, int64_t errors) {
  lbl_Of->setText(OfText(done, total, errors));
  prg_Total->setMaximum(std::max(1, ClampToInt(total)));
  prg_Total->setValue(std::min(ClampToInt(done), prg_Total->maximum()));
  const QString percent = PercentText(done, total);
  if (percent != lastPercent_) {
    lastPercent_ = percent;
    lbl_Percent->setText(percent);
    if (total > 0) taskbar_->Show(static_cast<double>(done) / static_cast<double>(total));
  }
}

OverwriteAnswer Tfrm_Process::AskOverwrite(const QString& fileName) {
  // The lines so far are shown while the user decides; the time in the prompt is not
  // counted.
  FlushLog();
  tmr_Elapsed->stop();
  QMessageBox box(QMessageBox::Warning, QStringLiteral("Warning"),
                  QStringLiteral("File \"%1\" %2").arg(fileName, texts.alreadyExists),
                  QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel | QMessageBox::YesToAll,
                  this);
  box.setObjectName(QStringLiteral("msg_Overwrite"));
  box.setTextFormat(Qt::PlainText);
  box.setDefaultButton(QMessageBox::Yes);
  box.setEscapeButton(QMessageBox::Cancel);  // Esc and the close box answer Cancel
  const int answer = box.exec();
  tmr_Elapsed->start();
  switch (answer) {
    case QMessageBox::Yes:
      return OverwriteAnswer::Yes;
    case QMessageBox::No:
      return OverwriteAnswer::No;
    case QMessageBox::YesToAll:
      return OverwriteAnswer::YesToAll;
    default:
      return OverwriteAnswer::Cancel;
  }
}
