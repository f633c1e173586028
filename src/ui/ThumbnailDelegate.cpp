// Painting of the thumbnail grid's cells.
#include "ui/ThumbnailDelegate.h"

#include <QApplication>
#include <QListView>
#include <QPainter>
#include <QScrollBar>

#include "ui/ImageListModel.h"
#include "ui/ThumbnailLoader.h"

namespace {
// The cell's square matches the loader's thumbnail side, so a thumbnail never needs scaling here.
constexpr int kSide = ThumbnailLoader::kThumbnailSide;
constexpr int kPlaceholderIcon = 48;
}  // namespace

ThumbnailDelegate::ThumbnailDelegate(ThumbnailLoader* loader, QObject* parent)
    : QStyledItemDelegate(parent), loader_(loader) {}

QSize ThumbnailDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
  // Padding sits above the square, between square and caption, and below the caption. With a
  // 16-pixel font the cell is 106 x 125.
  return {kSide + 2 * kPadding, kSide + 3 * kPadding + option.fontMetrics.height()};
}

void ThumbnailDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const {
  if (!index.isValid()) return;
  // Saved and restored, so pen, brush, font and render hints do not leak into the next cell.
  painter->save();
  const QRect cell = option.rect;
  const QPalette& pal = option.palette;
  const bool selected = option.state & QStyle::State_Selected;
  if (selected) {
    painter->fillRect(cell, pal.button());
    painter->setPen(QPen(pal.highlight().color(), 1));
    painter->setBrush(Qt::NoBrush);
    // A 1-pixel pen draws one pixel beyond a rect's right and bottom edges. Shrinking by one keeps
    // the frame inside the cell.
    painter->drawRect(cell.adjusted(0, 0, -1, -1));
  }

  // The square is centred horizontally and starts kPadding below the cell's top.
  const QRect square(cell.x() + (cell.width() - kSide) / 2, cell.y() + kPadding, kSide, kSide);
  // Stays Loading when there is no loader, so the icon is then painted in Normal mode.
  ThumbnailLoader::State state = ThumbnailLoader::State::Loading;
  const QString path = index.data(ImageListModel::FullPathRole).toString();
  const QImage thumb = loader_ ? loader_->Thumbnail(path, &state) : QImage();
  if (!thumb.isNull()) {
    // Logical size divides out the image's pixel ratio: a 200 x 120 image at ratio 2 paints as 100
    // x 60. It is centred with a vertical offset of (100 - 60) / 2 = 20.
    const QSizeF logical = thumb.deviceIndependentSize();
    const QRectF target(square.x() + (kSide - logical.width()) / 2.0,
                        square.y() + (kSide - logical.height()) / 2.0, logical.width(),
                        logical.height());
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->drawImage(target, thumb);
  } else {
    // The file icon while the thumbnail is made, and for a file that gives none.
    const QIcon icon = index.data(Qt::DecorationRole).value<QIcon>();
    // The 48-pixel icon is centred in the square, 26 pixels in from each side.
    const QRect iconRect(square.x() + (kSide - kPlaceholderIcon) / 2,
                         square.y() + (kSide - kPlaceholderIcon) / 2, kPlaceholderIcon,
                         kPlaceholderIcon);
    // A failed thumbnail shows the icon greyed (Disabled mode).
    icon.paint(painter, iconRect, Qt::AlignCenter,
               state == ThumbnailLoader::State::Failed ? QIcon::Disabled : QIcon::Normal);
  }

  // bottom() is the square's last row, so +1 starts just below it, then kPadding more.
  const QRect caption(cell.x() + kPadding, square.bottom() + 1 + kPadding,
                      cell.width() - 2 * kPadding, option.fontMetrics.height());
  const QString text = option.fontMetrics.elidedText(index.data(Qt::DisplayRole).toString(),
                                                     Qt::ElideRight, caption.width());
  painter->setFont(option.font);
  painter->setPen(selected ? pal.buttonText().color() : pal.text().color());
  painter->drawText(caption, Qt::AlignHCenter | Qt::AlignTop | Qt::TextSingleLine, text);

  if (option.state & QStyle::State_HasFocus) {
    QStyleOptionFocusRect focus;
    // Copies the base QStyleOption part (state, palette, font, direction) before the rect is
    // overridden.
    focus.QStyleOption::operator=(option);
    focus.rect = cell.adjusted(1, 1, -1, -1);
    focus.backgroundColor = selected ? pal.button().color() : pal.base().color();
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, painter, widget);
  }
  painter->restore();
}

ThumbnailDelegate* ThumbnailDelegate::SetUpView(QListView* view, ImageListModel* model,
                                                ThumbnailLoader* loader) {
  // The view is the delegate's parent and therefore owns it.
  auto* delegate = new ThumbnailDelegate(loader, view);
  view->setModel(model);
  view->setModelColumn(ImageListModel::ColName);
  view->setItemDelegate(delegate);
  view->setViewMode(QListView::IconMode);
  view->setFlow(QListView::LeftToRight);
  view->setWrapping(true);
  view->setResizeMode(QListView::Adjust);
  view->setMovement(QListView::Static);
  view->setSpacing(4);
  // Safe to declare uniform because sizeHint() ignores the index.
  view->setUniformItemSizes(true);
  view->setWordWrap(false);
  view->setTextElideMode(Qt::ElideRight);
  view->setEditTriggers(QAbstractItemView::NoEditTriggers);
  view->setSelectionMode(QAbstractItemView::ExtendedSelection);
  view->setSelectionRectVisible(true);
  view->setDragEnabled(false);
  view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  view->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  view->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  view->verticalScrollBar()->setSingleStep(20);
  if (loader) {
    // The pixel ratio is passed once, at setup; the loader drops its thumbnails when the ratio
    // changes.
    loader->SetDevicePixelRatio(view->devicePixelRatioF());
    // update() merges: many thumbnails arriving in one turn repaint the grid once.
    QObject::connect(loader, &ThumbnailLoader::ThumbnailReady, view,
                     [view] { view->viewport()->update(); });
  }
  return delegate;
}
