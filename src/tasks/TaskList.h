#pragma once
// The task list: at most one entry per kind, kept in ascending caption order. An entry
// holds no parameters; a run reads TaskSettings as it is at that moment.
#include <QString>
#include <optional>
#include <vector>

#include "tasks/TaskKind.h"
#include "tasks/TaskSettings.h"

struct TaskEntry {
  QString caption;  // built when the entry was added, never updated
  QString keyword;
  bool checked = true;

  bool operator==(const TaskEntry&) const = default;
};

// The text of the refusal when a watermark has neither image nor text.
inline constexpr const char* kWatermarkRefusal = "Please specify watermark image or text.";

// Caption of the watermark entry from the stored image path, text and AsFilename; nullopt
// when both are empty and AsFilename is false (the entry is refused).
std::optional<QString> WatermarkCaption(const TaskSettings& settings);
// Caption of the entry of `keyword` built from `settings`; nullopt for the watermark
// refusal and for an unknown keyword.
std::optional<QString> TaskCaption(const QString& keyword, const TaskSettings& settings);

class TaskList {
 public:
  const std::vector<TaskEntry>& Entries() const { return entries_; }
  int Count() const { return static_cast<int>(entries_.size()); }
  bool IsEmpty() const { return entries_.empty(); }
  const TaskEntry& At(int index) const { return entries_.at(static_cast<size_t>(index)); }

  // Replaces the entry of the same keyword (if any) by a new checked entry and re-sorts.
  void AddTaskEntry(const QString& keyword, const QString& caption);
  // Builds the caption from `settings` and adds the entry; false (nothing changed) when
  // the caption is refused or the keyword is unknown.
  bool AddTask(const QString& keyword, const TaskSettings& settings);

  bool IsTaskChecked(const QString& keyword) const;
  int CheckedTaskCount() const;
  // Index of the entry with this keyword, or -1.
  int IndexOf(const QString& keyword) const;
  void SetChecked(int index, bool checked);

  void RemoveAt(int index);
  // Deletes the entries at the given indices (any order, duplicates and indices out of
  // range ignored), from the last to the first.
  void RemoveSelected(const std::vector<int>& selected);
  void Clear() { entries_.clear(); }

  // The checked entries in list order.
  std::vector<TaskEntry> CheckedEntries() const;

 private:
  void Sort();
  std::vector<TaskEntry> entries_;
};
