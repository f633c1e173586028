/*
 * Builds the small status panel of the processed preview and places it. The constructor lays out a
 * raised frame that holds a 32-pixel picture and one text label. SetStatus and Status write and
 * read that label. showEvent centres the panel each time it is shown. The window flags and
 * attributes set here keep the panel from becoming the active window or taking focus.
 */
#include "ui/unit_LoadFull.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QScreen>
#include <QShowEvent>
#include <QVBoxLayout>

#include "ui/PaletteIcon.h"

Tfrm_LoadFull::Tfrm_LoadFull(QWidget* parent, QWidget* centreOn)
    : QDialog(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus),
      centreOn_(centreOn ? centreOn : parent) {
  setObjectName(QStringLiteral("frm_LoadFull"));
  setAccessibleName(QStringLiteral("Processing"));
  // Together with Qt::WindowDoesNotAcceptFocus and the NoFocus policy below, showing the panel
  // leaves the active window and its keyboard focus unchanged.
  setAttribute(Qt::WA_ShowWithoutActivating);
  setFocusPolicy(Qt::NoFocus);
  setFixedSize(332, 68);

  pnl_Read = new QFrame(this);
  pnl_Read->setObjectName(QStringLiteral("pnl_Read"));
  pnl_Read->setFrameShape(QFrame::StyledPanel);
  pnl_Read->setFrameShadow(QFrame::Raised);
  img_Read = new QLabel(pnl_Read);
  img_Read->setObjectName(QStringLiteral("img_Read"));
  img_Read->setFixedSize(32, 32);
  img_Read->setPixmap(PaletteIcon(QStringLiteral("preview")).pixmap(32, 32));
  lbl_Read = new QLabel(LoadingText(), pnl_Read);
  lbl_Read->setObjectName(QStringLiteral("lbl_Read"));
  lbl_Read->setAccessibleName(QStringLiteral("Status"));

  auto* row = new QHBoxLayout(pnl_Read);
  row->setContentsMargins(16, 8, 16, 8);
  row->setSpacing(16);
  row->addWidget(img_Read);
  row->addWidget(lbl_Read, 1);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(pnl_Read);
}

void Tfrm_LoadFull::SetStatus(const QString& text) { lbl_Read->setText(text); }

QString Tfrm_LoadFull::Status() const { return lbl_Read->text(); }

void Tfrm_LoadFull::showEvent(QShowEvent* event) {
  // Centred on the main window (its frame), or on the screen when there is none.
  QRect area;
  // A hidden window's frame says nothing about where the user looks, so then the screen's
  // available area is used instead.
  if (centreOn_ && centreOn_->isVisible())
    area = centreOn_->frameGeometry();
  else if (const QScreen* s = screen())
    area = s->availableGeometry();
  // Worked example: an area of 0,0 1920x1040 has the centre (959,519); minus half of 332x68 gives
  // the top-left (793,485). With no window and no screen the area stays invalid and the panel
  // keeps its position.
  if (area.isValid()) move(area.center() - QPoint(width() / 2, height() / 2));
  QDialog::showEvent(event);
}
