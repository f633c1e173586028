#pragma once
// The fifteen kinds of processing task, their keywords and display names.
#include <QString>
#include <QStringList>
#include <array>
#include <optional>

enum class TaskKind {
  Resize,
  Watermark,
  Convert,
  Rename,
  RemoveInfo,
  RemoveExif,
  FlipVertical,
  FlipHorizontal,
  Rotate,
  Colorize,
  Adjustment,
  Crop,
  Filter,
  Round,
  Shadow,
};

enum class TaskGroup { General, Effects };

// Keywords as stored in a task entry; compared exactly (case-sensitive).
namespace TaskKeywords {
inline constexpr const char* Resize = "resize";
inline constexpr const char* Watermark = "watermark";
inline constexpr const char* Convert = "convert";
inline constexpr const char* Rename = "rename";
inline constexpr const char* RemoveInfo = "removeinfo";
inline constexpr const char* RemoveExif = "removeexif";
inline constexpr const char* FlipVertical = "flipvertical";
inline constexpr const char* FlipHorizontal = "fliphorizontal";
inline constexpr const char* Rotate = "rotate";
inline constexpr const char* Colorize = "colorize";
inline constexpr const char* Adjustment = "adjustment";
inline constexpr const char* Crop = "crop";
inline constexpr const char* Filter = "filter";
inline constexpr const char* Round = "round";
inline constexpr const char* Shadow = "shadow";
}  // namespace TaskKeywords

struct TaskKindInfo {
  TaskKind kind;
  const char* keyword;
  const char* displayName;  // as the Tasks dialog lists it
  TaskGroup group;
  int pipelineStep;         // step of the per-image pipeline; 0 when the kind has no step
  bool hasEditor;           // false: added at once with its fixed caption
};

// All kinds in catalogue order (the order of the Tasks dialog).
const std::array<TaskKindInfo, 15>& AllTaskKinds();
const TaskKindInfo& TaskKindInfoOf(TaskKind kind);

QString TaskKeyword(TaskKind kind);
QString TaskDisplayName(TaskKind kind);
// The kind of an exact keyword; nullopt for anything else ("Resize" is not a keyword).
std::optional<TaskKind> TaskKindFromKeyword(const QString& keyword);
// The fifteen keywords in catalogue order.
QStringList AllTaskKeywords();
