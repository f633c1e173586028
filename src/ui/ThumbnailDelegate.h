#pragma once
// The thumbnail grid lw_Thumbs: a QListView in icon mode over the image list model
// (column 0), drawn by this delegate.
//
// Each cell is a 100 x 100 square holding the row's thumbnail (centred, never enlarged),
// with the row's Name below it, elided to the cell's width. While the thumbnail is being
// made, and when it cannot be made, the square shows the row's file icon. A selected cell
// lies on the palette's button colour inside a 1 pixel frame in the palette's highlight
// colour, so the grid follows the desktop's light or dark palette.
//
// The delegate asks the loader for a thumbnail each time it paints a cell: only cells on
// screen are requested, the latest paint first, and the view repaints when the loader
// reports a thumbnail ready.
//
// Use (the main window):
//   auto* loader = new ThumbnailLoader(window);
//   ThumbnailDelegate::SetUpView(lw_Thumbs, model, loader);   // once
// then to show the grid: show the view (optionally loader->Prefetch(model->FullPaths()) to
// fill the rest and the cache in the background); to empty it when hidden: loader->Clear().
#include <QStyledItemDelegate>

class QListView;
class ThumbnailLoader;
class ImageListModel;

class ThumbnailDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  // Pixels around the thumbnail square inside a cell, and between square and caption.
  static constexpr int kPadding = 3;

  ThumbnailDelegate(ThumbnailLoader* loader, QObject* parent = nullptr);

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

  // Sets `view` up as the thumbnail grid over `model`: icon mode, cells left to right and
  // wrapped, vertical scrolling only (by pixel), 4 pixels of spacing, several cells
  // selectable (also by dragging a rectangle), no editing, a delegate of this class (owned by
  // the view), the loader told the display's pixel ratio, and repaints when a thumbnail
  // arrives. Returns the delegate.
  static ThumbnailDelegate* SetUpView(QListView* view, ImageListModel* model,
                                      ThumbnailLoader* loader);

 private:
  ThumbnailLoader* loader_;
};
