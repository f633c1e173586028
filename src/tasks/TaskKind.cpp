/*
 * Holds the fifteen task kinds in one table built on first use and answers lookups on it. A kind
 * is looked up through its enum value used as an index, a keyword through a linear search, and the
 * keyword list is read in table order. The table rows must therefore follow the declaration order
 * of TaskKind.
 */
#include "tasks/TaskKind.h"

const std::array<TaskKindInfo, 15>& AllTaskKinds() {
  // A function-local static, built once and shared by every later call; each row sits at its
  // kind's enum value.
  static const std::array<TaskKindInfo, 15> kinds = {{
      {TaskKind::Resize, TaskKeywords::Resize, "Resize", TaskGroup::General, 6, true},
      {TaskKind::Watermark, TaskKeywords::Watermark, "Watermark", TaskGroup::General, 16, true},
      {TaskKind::Convert, TaskKeywords::Convert, "Convert", TaskGroup::General, 0, true},
      {TaskKind::Rename, TaskKeywords::Rename, "Rename", TaskGroup::General, 0, true},
      {TaskKind::RemoveInfo, TaskKeywords::RemoveInfo, "Remove Info", TaskGroup::General, 5, false},
      {TaskKind::RemoveExif, TaskKeywords::RemoveExif, "Remove EXIF", TaskGroup::General, 4, false},
      {TaskKind::FlipVertical, TaskKeywords::FlipVertical, "Flip Vertical", TaskGroup::Effects, 7, false},
      {TaskKind::FlipHorizontal, TaskKeywords::FlipHorizontal, "Flip Horizontal", TaskGroup::Effects, 8,
       false},
      {TaskKind::Rotate, TaskKeywords::Rotate, "Rotate", TaskGroup::Effects, 9, true},
      {TaskKind::Colorize, TaskKeywords::Colorize, "Colorize", TaskGroup::Effects, 10, true},
      {TaskKind::Adjustment, TaskKeywords::Adjustment, "Adjustment", TaskGroup::Effects, 11, true},
      {TaskKind::Crop, TaskKeywords::Crop, "Crop", TaskGroup::Effects, 12, true},
      {TaskKind::Filter, TaskKeywords::Filter, "Filter", TaskGroup::Effects, 13, true},
      {TaskKind::Round, TaskKeywords::Round, "Round", TaskGroup::Effects, 14, true},
      {TaskKind::Shadow, TaskKeywords::Shadow, "Shadow", TaskGroup::Effects, 15, false},
  }};
  return kinds;
}

const TaskKindInfo& TaskKindInfoOf(TaskKind kind) {
  // Direct indexing: Rotate, the ninth enumerator (value 8), finds the Rotate row only because row
  // 8 is the Rotate row.
  return AllTaskKinds()[static_cast<size_t>(kind)];
}

QString TaskKeyword(TaskKind kind) { return QString::fromLatin1(TaskKindInfoOf(kind).keyword); }

QString TaskDisplayName(TaskKind kind) {
  return QString::fromLatin1(TaskKindInfoOf(kind).displayName);
}

std::optional<TaskKind> TaskKindFromKeyword(const QString& keyword) {
  // Exact comparison of the whole text, case-sensitive, so " rotate" or "Rotate" gives nullopt.
  for (const TaskKindInfo& info : AllTaskKinds())
    if (keyword == QLatin1String(info.keyword)) return info.kind;
  return std::nullopt;
}

QStringList AllTaskKeywords() {
  QStringList list;
  // In table order, so the list lines up with AllTaskKinds() index by index.
  for (const TaskKindInfo& info : AllTaskKinds()) list << QString::fromLatin1(info.keyword);
  return list;
}
