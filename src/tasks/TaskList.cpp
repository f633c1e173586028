/*
 * Builds an entry's caption from the stored settings and keeps the task list. TaskCaption picks
 * the caption by the keyword's kind, and AddTask adds an entry only when a caption came out. Each
 * addition replaces the entry of the same keyword and re-sorts the list by caption. Checking and
 * removal take indices into the sorted list, so an index holds only until the next addition.
 */
#include "tasks/TaskList.h"

#include <algorithm>

// An image path outranks AsFilename: with an image and no text the caption is "Watermark (Image)"
// whatever AsFilename says.
std::optional<QString> WatermarkCaption(const TaskSettings& s) {
  // A text of blanks counts as a text.
  const bool image = !s.WatermarkImagePath.isEmpty();
  const bool text = !s.WatermarkText.isEmpty();
  if (image && text) return QStringLiteral("Watermark (Image, Text)");
  if (image) return QStringLiteral("Watermark (Image)");
  if (text || s.AsFilename) return QStringLiteral("Watermark (Text)");
  return std::nullopt;
}

// Values go in as stored, unchecked; with the initial sizes, ResizeType 3 and IsInInches false
// give "Resize (6x4 cm)".
std::optional<QString> TaskCaption(const QString& keyword, const TaskSettings& s) {
  const std::optional<TaskKind> kind = TaskKindFromKeyword(keyword);
  if (!kind) return std::nullopt;
  switch (*kind) {
    case TaskKind::Resize:
      switch (s.ResizeType) {
        case 1:
          return QStringLiteral("Resize (%1%)").arg(s.Percent);
        case 2:
          return QStringLiteral("Resize (%1x%2)").arg(s.WidthPixels).arg(s.HeightPixels);
        case 3:
          return QStringLiteral("Resize (%1x%2 %3)")
              .arg(s.WidthInches)
              .arg(s.HeightInches)
              .arg(s.IsInInches ? QStringLiteral("inches") : QStringLiteral("cm"));
        default:
          // No mode chosen: the run leaves the images at their size.
          return QStringLiteral("Resize");
      }
    case TaskKind::Watermark:
      return WatermarkCaption(s);
    case TaskKind::Convert: {
      const QString name = OutputFormatName(s.Format);
      // A format outside the named list, such as 9 or -1, gives the bare "Convert".
      return name.isEmpty() ? QStringLiteral("Convert") : QStringLiteral("Convert (%1)").arg(name);
    }
    case TaskKind::Rename:
      // With Prefix set and the initial name this gives Rename (prefix+"Image_"); the name goes in
      // as is.
      return (s.Prefix ? QStringLiteral("Rename (prefix+\"") : QStringLiteral("Rename (\"")) +
             s.RenameName + QStringLiteral("\")");
    case TaskKind::RemoveInfo:
      return QStringLiteral("Remove Info");
    case TaskKind::RemoveExif:
      return QStringLiteral("Remove EXIF");
    case TaskKind::FlipVertical:
      return QStringLiteral("Effects: Flip Vertical");
    case TaskKind::FlipHorizontal:
      return QStringLiteral("Effects: Flip Horizontal");
    case TaskKind::Rotate: {
      static const char* const angles[] = {"90 degrees", "180 degrees", "270 degrees"};
      // Rotate 1 gives "Effects: Rotate (180 degrees)"; an index outside 0..2 keeps the bare
      // caption instead of reading past the array.
      if (s.Rotate < 0 || s.Rotate > 2) return QStringLiteral("Effects: Rotate");
      return QStringLiteral("Effects: Rotate (%1)").arg(QLatin1String(angles[s.Rotate]));
    }
    case TaskKind::Colorize:
      return QStringLiteral("Effects: Colorize (H:%1, S:%2, L:%3)")
          .arg(s.Hue)
          .arg(s.ColorizeSaturation)
          .arg(s.Luminosity);
    case TaskKind::Adjustment:
      return QStringLiteral("Effects: Adjustment (B:%1, C:%2, S:%3)")
          .arg(s.Brightness)
          .arg(s.Contrast)
          .arg(s.AdjustSaturation);
    case TaskKind::Crop:
      return QStringLiteral("Effects: Crop (%1, %2, %3, %4)")
          .arg(s.CropX1)
          .arg(s.CropY1)
          .arg(s.CropX2)
          .arg(s.CropY2);
    case TaskKind::Filter: {
      const QString name = EffectFilterName(s.EffectFilter);
      // An unnamed filter shows its number: 12 gives "Effects: Filter (12)".
      return QStringLiteral("Effects: Filter (%1)").arg(name.isEmpty() ? QString::number(s.EffectFilter) : name);
    }
    case TaskKind::Round:
      return QStringLiteral("Effects: Round (%1, %2)").arg(s.RoundWidth).arg(s.RoundHeight);
    case TaskKind::Shadow:
      return QStringLiteral("Effects: Shadow");
  }
  return std::nullopt;
}

void TaskList::AddTaskEntry(const QString& keyword, const QString& caption) {
  const int existing = IndexOf(keyword);
  // Erasing first keeps one entry per keyword; the new entry is checked even when the replaced one
  // was not.
  if (existing >= 0) entries_.erase(entries_.begin() + existing);
  entries_.push_back(TaskEntry{caption, keyword, true});
  Sort();
}

bool TaskList::AddTask(const QString& keyword, const TaskSettings& settings) {
  const std::optional<QString> caption = TaskCaption(keyword, settings);
  if (!caption) return false;
  AddTaskEntry(keyword, *caption);
  return true;
}

bool TaskList::IsTaskChecked(const QString& keyword) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const TaskEntry& e) { return e.checked && e.keyword == keyword; });
}

int TaskList::CheckedTaskCount() const {
  return static_cast<int>(
      std::count_if(entries_.begin(), entries_.end(), [](const TaskEntry& e) { return e.checked; }));
}

int TaskList::IndexOf(const QString& keyword) const {
  for (size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].keyword == keyword) return static_cast<int>(i);
  return -1;
}

void TaskList::SetChecked(int index, bool checked) {
  if (index >= 0 && index < Count()) entries_[static_cast<size_t>(index)].checked = checked;
}

void TaskList::RemoveAt(int index) {
  if (index >= 0 && index < Count()) entries_.erase(entries_.begin() + index);
}

void TaskList::RemoveSelected(const std::vector<int>& selected) {
  // Sorted and unique so that removing from the highest index down leaves the lower indices on
  // their entries: {2, 0, 2} removes 2, then 0.
  std::vector<int> rows = selected;
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) RemoveAt(*it);
}

std::vector<TaskEntry> TaskList::CheckedEntries() const {
  std::vector<TaskEntry> out;
  for (const TaskEntry& e : entries_)
    if (e.checked) out.push_back(e);
  return out;
}

void TaskList::Sort() {
  // Code unit by code unit; the fixed words that start the captions make this order the
  // same under any character comparison.
  std::stable_sort(entries_.begin(), entries_.end(), [](const TaskEntry& a, const TaskEntry& b) {
    return QString::compare(a.caption, b.caption, Qt::CaseSensitive) < 0;
  });
}
