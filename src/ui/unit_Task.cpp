/*
 * Lets the user pick a task kind from the Tasks dialog, a catalogue of every kind grouped under
 * General and Effects headings, and then opens the right editor for it. ChooseTaskKind either runs
 * that kind's editor through OpenTaskEditor and RunEditor, or adds the task directly when the kind
 * has no editor. An editor works on a copy of the list whose new entries are then merged into the
 * TaskListModel. Tfrm_Task fills a QStandardItemModel with heading and kind items; CatalogView
 * skips the headings on keyboard moves and CatalogDelegate sizes and paints them. Add, Enter and a
 * double click all go through ChooseItem, which closes the dialog unless multipleSelection_
 * returns true.
 */
#include "ui/unit_Task.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QStyledItemDelegate>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "tasks/TaskList.h"
#include "tasks/TaskSettings.h"
#include "ui/HelpLauncher.h"
#include "ui/PaletteIcon.h"
#include "ui/TaskListModel.h"
#include "ui/unit_Convert.h"
#include "ui/unit_Effects.h"
#include "ui/unit_Rename.h"
#include "ui/unit_Resize.h"
#include "ui/unit_Watermark.h"

// ---------------------------------------------------------------------------------------
// Choosing a kind

namespace {

// Runs an editor on a copy of the task list and then takes what it added into the model,
// so the list view hears of every change. The editor lives for this call only.
template <class Editor, class... Extra>
int RunEditor(TaskSettings& settings, TaskListModel& tasks, QWidget* parent, Extra... extra) {
  // The editor only ever sees this copy; the model learns of new entries solely through
  // AddEntriesFrom below.
  TaskList edited = tasks.List();
  {
    // The extra arguments go before parent, which is how the effects editor receives its kind; the
    // editor is destroyed at the closing brace, before the merge.
    Editor editor(settings, edited, extra..., parent);
    editor.exec();
  }
  return tasks.AddEntriesFrom(edited);
}

}  // namespace

// The six effects kinds share one editor that is told which kind it edits; a kind not listed here
// gives -1.
int OpenTaskEditor(TaskKind kind, TaskSettings& settings, TaskListModel& tasks, QWidget* parent) {
  switch (kind) {
    case TaskKind::Resize:
      return RunEditor<Tfrm_Resize>(settings, tasks, parent);
    case TaskKind::Rename:
      return RunEditor<Tfrm_Rename>(settings, tasks, parent);
    case TaskKind::Watermark:
      return RunEditor<Tfrm_Watermark>(settings, tasks, parent);
    case TaskKind::Convert:
      return RunEditor<Tfrm_Convert>(settings, tasks, parent);
    case TaskKind::Rotate:
    case TaskKind::Colorize:
    case TaskKind::Adjustment:
    case TaskKind::Crop:
    case TaskKind::Filter:
    case TaskKind::Round:
      return RunEditor<Tfrm_Effects>(settings, tasks, parent, kind);
    default:
      return -1;
  }
}

int ChooseTaskKind(TaskKind kind, TaskSettings& settings, TaskListModel& tasks, QWidget* parent) {
  // Kinds marked hasEditor go through their editor; the others are added at once under their
  // keyword with the current settings.
  if (TaskKindInfoOf(kind).hasEditor) return OpenTaskEditor(kind, settings, tasks, parent);
  return tasks.AddTask(TaskKeyword(kind), settings);
}

// ---------------------------------------------------------------------------------------
// The catalogue view

namespace {

// Roles beyond Qt's own; GroupRole is how every part of this file tells headings from kinds.
constexpr int KindRole = Qt::UserRole + 1;   // int(TaskKind) of an item
constexpr int GroupRole = Qt::UserRole + 2;  // true on a group heading
constexpr int kIconSize = 24;

// The client area at 100% with the reference font (line height 13 pixels); a larger
// desktop font grows the dialog in proportion.
constexpr int kClientWidth = 454;
constexpr int kClientHeight = 350;
constexpr double kReferenceLineHeight = 13.0;

// A large-icon list whose group headings are rows of their own, as wide as the view so
// the next item starts a new line. The keyboard steps over the headings.
class CatalogView : public QListView {
 public:
  explicit CatalogView(QWidget* parent) : QListView(parent) {}

 protected:
  // When a step lands on a heading, the loop walks on in the same direction to the first kind. For
  // example, Down onto the Effects heading reaches the first Effects item, while Up onto the
  // heading at row 0 finds nothing and keeps the current item.
  QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override {
    QModelIndex next = QListView::moveCursor(action, modifiers);
    if (!next.isValid() || !next.data(GroupRole).toBool()) return next;
    // MoveUp, MoveLeft, MovePrevious, MovePageUp and MoveHome count as backward.
    const bool forward = action == MoveDown || action == MoveRight || action == MoveNext ||
                         action == MovePageDown || action == MoveEnd;
    const int rows = model()->rowCount();
    for (int row = next.row(); row >= 0 && row < rows; row += forward ? 1 : -1) {
      const QModelIndex i = model()->index(row, 0);
      if (!i.data(GroupRole).toBool()) return i;
    }
    return currentIndex();
  }
};

class CatalogDelegate : public QStyledItemDelegate {
 public:
  CatalogDelegate(QListView* view, int cellWidth) : QStyledItemDelegate(view), view_(view), cellWidth_(cellWidth) {}

  // Headings are as wide as the viewport, less the spacing on both sides and one pixel, so each
  // wraps onto a line of its own, but never narrower than a cell. A kind is one cell wide and 6 +
  // 24 + 4 + line + 4 high; a 16-pixel line gives 54.
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const QFontMetrics fm(option.font);
    if (index.data(GroupRole).toBool()) {
      const int width = view_->viewport()->width() - 2 * view_->spacing() - 1;
      return QSize(std::max(width, cellWidth_), fm.height() + 8);
    }
    return QSize(cellWidth_, 6 + kIconSize + 4 + fm.height() + 4);
  }

  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const QPalette& pal = option.palette;
    const QRect r = option.rect;
    const QString text = index.data(Qt::DisplayRole).toString();
    p->save();
    if (index.data(GroupRole).toBool()) {
      // The heading: bold name, then a rule to the right edge.
      QFont bold = option.font;
      bold.setBold(true);
      p->setFont(bold);
      p->setPen(pal.color(QPalette::WindowText));
      const QFontMetrics fm(bold);
      const QRect textRect = r.adjusted(2, 0, 0, 0);
      p->drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter, text);
      // The rule starts 6 pixels after the text and is drawn only if there is room before the
      // right edge.
      const int x = textRect.left() + fm.horizontalAdvance(text) + 6;
      const int y = r.center().y();
      p->setPen(pal.color(QPalette::Mid));
      if (x < r.right()) p->drawLine(x, y, r.right() - 2, y);
      p->restore();
      return;
    }
    const bool selected = option.state & QStyle::State_Selected;
    const bool focused = view_->hasFocus();
    const QFontMetrics fm(option.font);
    // The icon is centred horizontally 6 pixels below the cell top; the caption is one line high
    // and starts 5 pixels below the icon's last pixel row.
    const QRect iconRect(r.left() + (r.width() - kIconSize) / 2, r.top() + 6, kIconSize, kIconSize);
    const QRect textRect(r.left() + 2, iconRect.bottom() + 5, r.width() - 4, fm.height());
    if (selected) {
      // The icon keeps its colours on a light tint; the caption is highlighted, greyed
      // while the list has no focus so the selection stays visible.
      QColor tint = pal.color(QPalette::Highlight);
      tint.setAlpha(48);
      p->fillRect(iconRect.adjusted(-4, -4, 4, 4), tint);
      // The caption highlight is the text width plus 6, centred, but never wider than the cell
      // less 4.
      const int w = std::min(textRect.width(), fm.horizontalAdvance(text) + 6);
      const QRect back(textRect.left() + (textRect.width() - w) / 2, textRect.top(), w, textRect.height());
      p->fillRect(back, focused ? pal.color(QPalette::Highlight) : pal.color(QPalette::Inactive, QPalette::Highlight));
      p->setPen(focused ? pal.color(QPalette::HighlightedText)
                        : pal.color(QPalette::Inactive, QPalette::HighlightedText));
    } else {
      p->setPen(pal.color(QPalette::Text));
    }
    index.data(Qt::DecorationRole).value<QIcon>().paint(p, iconRect);
    p->setFont(option.font);
    // Captions wider than the cell end in an ellipsis.
    p->drawText(textRect, Qt::AlignHCenter | Qt::AlignVCenter, fm.elidedText(text, Qt::ElideRight, textRect.width()));
    // The dotted frame appears only on the current, selected item while the list has focus.
    if (selected && focused && (option.state & QStyle::State_HasFocus)) {
      QColor frame = pal.color(QPalette::Highlight);
      p->setPen(QPen(frame, 1, Qt::DotLine));
      p->drawRect(r.adjusted(0, 0, -1, -1));
    }
    p->restore();
  }

 private:
  QListView* view_;
  int cellWidth_;
};

}  // namespace

// ---------------------------------------------------------------------------------------
// The dialog

Tfrm_Task::Tfrm_Task(TaskSettings& settings, TaskListModel& tasks, std::function<bool()> multipleSelection,
                     QWidget* parent)
    : QDialog(parent), settings_(settings), tasks_(tasks), multipleSelection_(std::move(multipleSelection)) {
  setObjectName(QStringLiteral("frm_Task"));
  setWindowTitle(QStringLiteral("Tasks"));
  setModal(true);

  items_ = new QStandardItemModel(this);
  int widest = 0;
  const QFontMetrics fm(font());
  // Empty at first, so the first kind always gets a heading. A heading is added each time the
  // group changes along AllTaskKinds, so kinds of one group share a heading only when they are
  // listed together.
  std::optional<TaskGroup> group;
  for (const TaskKindInfo& info : AllTaskKinds()) {
    if (group != info.group) {
      group = info.group;
      auto* heading = new QStandardItem(info.group == TaskGroup::General ? QStringLiteral("General")
                                                                          : QStringLiteral("Effects"));
      heading->setData(true, GroupRole);
      // Enabled but not selectable, so a click on a heading selects nothing.
      heading->setFlags(Qt::ItemIsEnabled);
      heading->setEditable(false);
      items_->appendRow(heading);
    }
    auto* item = new QStandardItem(PaletteIcon(QStringLiteral("task-") + QLatin1String(info.keyword)),
                                   QLatin1String(info.displayName));
    item->setData(int(info.kind), KindRole);
    item->setData(false, GroupRole);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    item->setData(QLatin1String(info.displayName), Qt::AccessibleTextRole);
    items_->appendRow(item);
    // The widest caption decides the cell width given to the delegate.
    widest = std::max(widest, fm.horizontalAdvance(QLatin1String(info.displayName)));
  }

  auto* view = new CatalogView(this);
  lw_Tasks = view;
  lw_Tasks->setObjectName(QStringLiteral("lw_Tasks"));
  lw_Tasks->setAccessibleName(QStringLiteral("Tasks"));
  lw_Tasks->setViewMode(QListView::IconMode);
  lw_Tasks->setFlow(QListView::LeftToRight);
  lw_Tasks->setWrapping(true);
  lw_Tasks->setResizeMode(QListView::Adjust);
  lw_Tasks->setMovement(QListView::Static);
  lw_Tasks->setUniformItemSizes(false);
  // The spacing grows with the font, but is at least 2 pixels.
  lw_Tasks->setSpacing(std::max(2, fm.height() / 4));
  lw_Tasks->setIconSize(QSize(kIconSize, kIconSize));
  lw_Tasks->setSelectionMode(QAbstractItemView::SingleSelection);
  lw_Tasks->setEditTriggers(QAbstractItemView::NoEditTriggers);
  lw_Tasks->setDragEnabled(false);
  lw_Tasks->setModel(items_);
  // The cell is the widest caption plus one line height, but at least 72 pixels (three icon
  // widths).
  lw_Tasks->setItemDelegate(new CatalogDelegate(lw_Tasks, std::max(widest + fm.height(), kIconSize * 3)));
  // Keys reach the view itself and mouse clicks reach its viewport, so both are filtered.
  lw_Tasks->installEventFilter(this);
  lw_Tasks->viewport()->installEventFilter(this);

  btn_OK = new QPushButton(QStringLiteral("Add"), this);
  btn_OK->setObjectName(QStringLiteral("btn_OK"));
  // Stays disabled until a kind is selected; lw_TasksSelectItem keeps it in step with the
  // selection.
  btn_OK->setEnabled(false);
  btn_Cancel = new QPushButton(QStringLiteral("Done"), this);
  btn_Cancel->setObjectName(QStringLiteral("btn_Cancel"));
  btn_Help = new QPushButton(QStringLiteral("Help"), this);
  btn_Help->setObjectName(QStringLiteral("btn_Help"));

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(lw_Tasks, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(btn_OK);
  buttons->addWidget(btn_Cancel);
  buttons->addWidget(btn_Help);
  layout->addLayout(buttons);

  connect(btn_OK, &QPushButton::clicked, this, &Tfrm_Task::btn_OKClick);
  connect(btn_Cancel, &QPushButton::clicked, this, &Tfrm_Task::btn_CancelClick);
  connect(btn_Help, &QPushButton::clicked, this, &Tfrm_Task::btn_HelpClick);
  connect(lw_Tasks->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          &Tfrm_Task::lw_TasksSelectItem);
  setTabOrder(lw_Tasks, btn_OK);
  setTabOrder(btn_OK, btn_Cancel);
  setTabOrder(btn_Cancel, btn_Help);
  lw_Tasks->setFocus();
}

QSize Tfrm_Task::ClientSize() const {
  // The scale is the font's line height over 13, never below 1. For example, a 17-pixel line gives
  // 1.3077, which turns 454 x 350 into 594 x 458.
  const double scale = std::max(1.0, QFontMetrics(font()).height() / kReferenceLineHeight);
  const QSize wanted(int(std::lround(kClientWidth * scale)), int(std::lround(kClientHeight * scale)));
  // The layout's minimum size wins where it is larger.
  return wanted.expandedTo(minimumSizeHint());
}

void Tfrm_Task::setVisible(bool visible) {
  // Sized before QDialog centres it on its parent; a font that needs more room than the
  // size gives makes the dialog taller, so every item shows without scrolling.
  if (visible && !isVisible()) {
    const QSize size = ClientSize();
    setFixedSize(size);
    // The layout is forced at once so the view's scroll range matches the fixed size. The vertical
    // maximum is the height the items lack; for example, a maximum of 40 with spacing 4 makes the
    // dialog 44 pixels taller.
    layout()->activate();
    lw_Tasks->doItemsLayout();
    const int missing = lw_Tasks->verticalScrollBar()->maximum();
    if (missing > 0) setFixedSize(size + QSize(0, missing + lw_Tasks->spacing()));
  }
  QDialog::setVisible(visible);
}

std::optional<TaskKind> Tfrm_Task::SelectedKind() const {
  const QModelIndexList rows = lw_Tasks->selectionModel()->selectedIndexes();
  // No selection, or a heading, gives no kind.
  if (rows.isEmpty() || rows.first().data(GroupRole).toBool()) return std::nullopt;
  return TaskKind(rows.first().data(KindRole).toInt());
}

// An empty kind clears the selection. Otherwise the first item of that kind becomes current and
// selected; a kind with no item changes nothing.
void Tfrm_Task::SelectKind(std::optional<TaskKind> kind) {
  if (!kind) {
    lw_Tasks->selectionModel()->clearSelection();
    return;
  }
  for (int row = 0; row < items_->rowCount(); ++row) {
    const QModelIndex i = items_->index(row, 0);
    if (!i.data(GroupRole).toBool() && TaskKind(i.data(KindRole).toInt()) == *kind) {
      lw_Tasks->selectionModel()->setCurrentIndex(i, QItemSelectionModel::ClearAndSelect);
      return;
    }
  }
}

// The view rectangle of that kind's item, or an empty QRect when no item has it.
QRect Tfrm_Task::ItemRect(TaskKind kind) const {
  for (int row = 0; row < items_->rowCount(); ++row) {
    const QModelIndex i = items_->index(row, 0);
    if (!i.data(GroupRole).toBool() && TaskKind(i.data(KindRole).toInt()) == kind) return lw_Tasks->visualRect(i);
  }
  return {};
}

void Tfrm_Task::lw_TasksSelectItem() { btn_OK->setEnabled(SelectedKind().has_value()); }

// With nothing selected, only the closing step below runs. Otherwise the kind's editor runs, or
// the task is added, and the same kind is then selected again.
void Tfrm_Task::ChooseItem() {
  if (const std::optional<TaskKind> kind = SelectedKind()) {
    ChooseTaskKind(*kind, settings_, tasks_, this);
    SelectKind(kind);
  }
  // A missing callback counts as single choice, so the dialog closes after one pick.
  if (!(multipleSelection_ && multipleSelection_())) accept();
}

void Tfrm_Task::btn_OKClick() { ChooseItem(); }

void Tfrm_Task::lw_TasksDblClick() { ChooseItem(); }

void Tfrm_Task::btn_CancelClick() { reject(); }

void Tfrm_Task::btn_HelpClick() { OpenHelp(this); }

bool Tfrm_Task::eventFilter(QObject* watched, QEvent* event) {
  if (watched == lw_Tasks && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    // Return and Enter on the list choose like Add and are consumed, so the list does not handle
    // them too.
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      ChooseItem();
      return true;
    }
  } else if (watched == lw_Tasks->viewport() && event->type() == QEvent::MouseButtonDblClick &&
             static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
    // The press before it has selected the item under the mouse (or cleared the selection
    // on empty space); the double click chooses like Add.
    lw_TasksDblClick();
    // Consumed, so the view does not also handle the double click.
    return true;
  }
  return QDialog::eventFilter(watched, event);
}
