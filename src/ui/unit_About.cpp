/*
 * Builds a modal box of fixed size. A picture sits on the left of a column that holds the
 * program's name in large bold type, the version line and, when the build supplies a home page, a
 * clickable link. A centred OK button below accepts the dialog. All setup happens in the
 * constructor, and every widget is a child of the dialog.
 */
#include "ui/unit_About.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "services/Translate.h"
#include "ui/PaletteIcon.h"

Tfrm_About::Tfrm_About(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("frm_About"));
  setWindowTitle(Translate(QStringLiteral("v2.7"), QStringLiteral("23"), QStringLiteral("About")));

  auto* picture = new QLabel(this);
  picture->setObjectName(QStringLiteral("img_Logo"));
  picture->setAccessibleName(QStringLiteral("Pixmill picture"));
  // The pixmap is requested at the dialog's device pixel ratio, so the 64×64 logical size stays
  // sharp on dense screens (128×128 device pixels at ratio 2).
  picture->setPixmap(PaletteIcon(QStringLiteral("pixmill"), false).pixmap(QSize(64, 64), devicePixelRatioF()));
  picture->setAlignment(Qt::AlignTop);

  auto* product = new QLabel(QStringLiteral("Pixmill"), this);
  product->setObjectName(QStringLiteral("lbl_Product"));
  QFont f = product->font();
  f.setBold(true);
  // Scales whatever size the label inherits, so 9 pt becomes 14.4 pt.
  f.setPointSizeF(f.pointSizeF() * 1.6);
  product->setFont(f);

  auto* version = new QLabel(
      Translate(QStringLiteral("v2.7"), QStringLiteral("25"), QStringLiteral("Version")) + u' ' +
          QLatin1String(kPixmillVersion),
      this);
  version->setObjectName(QStringLiteral("lbl_Version"));

  // The project's page from the build; without one the line stays empty.
  const QString site = QString::fromUtf8(kPixmillHomepageUrl);
  auto* link = new QLabel(this);
  // The address is HTML-escaped before it fills both the href and the visible text, and a hidden
  // label takes no room in the column.
  if (!site.isEmpty()) link->setText(QStringLiteral("<a href=\"%1\">%1</a>").arg(site.toHtmlEscaped()));
  link->setVisible(!site.isEmpty());
  link->setObjectName(QStringLiteral("lbl_Link"));
  link->setAccessibleName(QStringLiteral("Web site"));
  link->setTextFormat(Qt::RichText);
  link->setTextInteractionFlags(Qt::TextBrowserInteraction);
  link->setOpenExternalLinks(true);

  auto* ok = new QPushButton(Translate(QStringLiteral("v2.7"), QStringLiteral("28"), QStringLiteral("OK")), this);
  ok->setObjectName(QStringLiteral("btn_OK"));
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);

  auto* texts = new QVBoxLayout;
  texts->addWidget(product);
  texts->addWidget(version);
  texts->addSpacing(8);
  texts->addWidget(link);
  texts->addStretch(1);

  auto* top = new QHBoxLayout;
  top->addWidget(picture);
  top->addSpacing(12);
  top->addLayout(texts, 1);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(ok);
  buttons->addStretch(1);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 16, 16, 12);
  layout->addLayout(top);
  layout->addSpacing(12);
  layout->addLayout(buttons);
  // Pins the dialog to its layout's size hint, so it cannot be resized.
  layout->setSizeConstraint(QLayout::SetFixedSize);
}
