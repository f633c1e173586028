#include "ui/EditorFrame.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "ui/HelpLauncher.h"

namespace {
// The client area at 100% with the reference font, whose line is 13 pixels high; a larger
// desktop font grows the frame in proportion (display scaling is applied by Qt itself).
constexpr int kClientWidth = 476;
constexpr int kClientHeight = 375;
constexpr double kReferenceLineHeight = 13.0;
}  // namespace

EditorFrame::EditorFrame(const QString& caption, QWidget* parent) : QDialog(parent) {
  setWindowTitle(caption);
  setModal(true);
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);

  auto* layout = new QVBoxLayout(this);
  pages_ = new QTabWidget(this);
  pages_->setObjectName(QStringLiteral("pgc_Main"));
  layout->addWidget(pages_, 1);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto* ok = new QPushButton(QStringLiteral("OK"), this);
  ok->setObjectName(QStringLiteral("btn_OK"));
  ok->setDefault(true);
  auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
  cancel->setObjectName(QStringLiteral("btn_Cancel"));
  cancel->setAutoDefault(false);
  auto* help = new QPushButton(QStringLiteral("Help"), this);
  help->setObjectName(QStringLiteral("btn_Help"));
  help->setAutoDefault(false);
  buttons->addWidget(ok);
  buttons->addWidget(cancel);
  buttons->addWidget(help);
  layout->addLayout(buttons);

  connect(ok, &QPushButton::clicked, this, &EditorFrame::btn_OKClick);
  connect(cancel, &QPushButton::clicked, this, &EditorFrame::btn_CancelClick);
  connect(help, &QPushButton::clicked, this, &EditorFrame::btn_HelpClick);
}

QWidget* EditorFrame::AddPage(const QString& title, const QString& objectName) {
  auto* page = new QWidget(pages_);
  page->setObjectName(objectName);
  pages_->addTab(page, title);
  return page;
}

void EditorFrame::btn_OKClick() {
  if (Accept()) accept();
}

void EditorFrame::btn_CancelClick() { reject(); }

void EditorFrame::btn_HelpClick() { OpenHelp(this); }

QSize EditorFrame::FrameSize() const {
  const double scale = std::max(1.0, QFontMetrics(font()).height() / kReferenceLineHeight);
  const QSize wanted(int(std::lround(kClientWidth * scale)), int(std::lround(kClientHeight * scale)));
  // Never smaller than the pages need, so no control is clipped with a large font.
  return wanted.expandedTo(minimumSizeHint());
}

void EditorFrame::setVisible(bool visible) {
  // Sized before QDialog centres it on its parent.
  if (visible && !isVisible()) setFixedSize(FrameSize());
  QDialog::setVisible(visible);
}
