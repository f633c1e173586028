/*
 * Exposes a TaskList to Qt item views as a flat, single-column list whose rows carry a caption, a
 * check state and a keyword. Every change to the list goes through this model and is wrapped in
 * the matching model signals, so attached views redraw. Additions reset the whole model and then
 * ask the list where the entry landed. Removals are announced row by row, and check toggles emit
 * dataChanged for one cell only.
 */
#include "ui/TaskListModel.h"

#include <algorithm>

TaskListModel::TaskListModel(QObject* parent) : QAbstractListModel(parent) {}

int TaskListModel::rowCount(const QModelIndex& parent) const {
  // The list is flat: only the invisible root has rows.
  return parent.isValid() ? 0 : list_.Count();
}

QVariant TaskListModel::data(const QModelIndex& index, int role) const {
  // Rows outside the list give an empty QVariant instead of reaching At().
  if (!index.isValid() || index.row() < 0 || index.row() >= list_.Count()) return {};
  const TaskEntry& e = list_.At(index.row());
  switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
      return e.caption;
    case Qt::CheckStateRole:
      return e.checked ? Qt::Checked : Qt::Unchecked;
    case KeywordRole:
      return e.keyword;
    default:
      return {};
  }
}

bool TaskListModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  // Only check-state edits are accepted, which matches flags(): items are checkable but not
  // editable.
  if (role != Qt::CheckStateRole || !index.isValid() || index.row() >= list_.Count()) return false;
  // Anything other than Qt::Checked, including Qt::PartiallyChecked, counts as unchecked. The call
  // returns true even when the state did not change.
  SetChecked(index.row(), value.toInt() == Qt::Checked);
  return true;
}

QVariant TaskListModel::headerData(int section, Qt::Orientation o, int role) const {
  if (o == Qt::Horizontal && section == 0 && role == Qt::DisplayRole) return QStringLiteral("Action");
  return {};
}

Qt::ItemFlags TaskListModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable | Qt::ItemNeverHasChildren;
}

int TaskListModel::AddTaskEntry(const QString& keyword, const QString& caption) {
  // A reset rather than insertRows, because adding may replace an existing entry and the list
  // decides where it stands. The row is therefore looked up only afterwards.
  beginResetModel();
  list_.AddTaskEntry(keyword, caption);
  endResetModel();
  return list_.IndexOf(keyword);
}

int TaskListModel::AddTask(const QString& keyword, const TaskSettings& settings) {
  const std::optional<QString> caption = TaskCaption(keyword, settings);
  // When no caption can be built, -1 is returned without touching the model.
  if (!caption) return -1;
  return AddTaskEntry(keyword, *caption);
}

int TaskListModel::AddEntriesFrom(const TaskList& edited) {
  QString last;
  for (const TaskEntry& e : edited.Entries()) {
    const int i = list_.IndexOf(e.keyword);
    // Entries equal to ours (by TaskEntry's operator==) are skipped, so unchanged entries cost no
    // reset.
    if (i >= 0 && list_.At(i) == e) continue;
    AddTaskEntry(e.keyword, e.caption);
    last = e.keyword;
  }
  // The last keyword's row is looked up only at the end, because each later add may have moved it.
  return last.isEmpty() ? -1 : list_.IndexOf(last);
}

void TaskListModel::RemoveRows(const QList<int>& rows) {
  std::vector<int> selected(rows.begin(), rows.end());
  std::sort(selected.begin(), selected.end());
  // Sorted and deduplicated, e.g. {3, 1, 3} becomes {1, 3}.
  selected.erase(std::unique(selected.begin(), selected.end()), selected.end());
  // Rows go from the highest down, so a removal never shifts a row still to be removed: {1, 3}
  // removes 3, then 1.
  for (auto it = selected.rbegin(); it != selected.rend(); ++it) {
    if (*it < 0 || *it >= list_.Count()) continue;
    beginRemoveRows({}, *it, *it);
    list_.RemoveAt(*it);
    endRemoveRows();
  }
}

void TaskListModel::SetChecked(int row, bool checked) {
  // Out-of-range rows and unchanged states return without emitting a signal.
  if (row < 0 || row >= list_.Count() || list_.At(row).checked == checked) return;
  list_.SetChecked(row, checked);
  const QModelIndex i = index(row);
  emit dataChanged(i, i, {Qt::CheckStateRole});
}

void TaskListModel::Clear() {
  // An empty list skips the reset, so views do not re-layout for nothing.
  if (list_.IsEmpty()) return;
  beginResetModel();
  list_.Clear();
  endResetModel();
}
