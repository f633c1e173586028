#pragma once
// The fixed texts of a batch run in one place: the log lines the front end shows (run
// header, start, one line per image, summary), their colours, the refusals before a run,
// and the failure messages the engine itself gives an image. Front ends and tests compare
// against these texts, so every one of them is part of the run's visible output.
#include <QString>
#include <cstdint>

#include "tasks/TaskList.h"

// Log colours, 0x00BBGGRR.
namespace LogColor {
inline constexpr uint32_t Black = 0x000000;
inline constexpr uint32_t Green = 0x008000;
inline constexpr uint32_t Red = 0x0000FF;
inline constexpr uint32_t Blue = 0xFF0000;
}  // namespace LogColor

struct LogLine {
  QString text;
  uint32_t color = LogColor::Black;
  bool operator==(const LogLine&) const = default;
};

namespace RunText {

// Run header (logged by the front end before the run starts).
inline QString OutputFolderHeading() { return QStringLiteral("Output directory: "); }
inline QString TasksHeading() { return QStringLiteral("Selected tasks: "); }
inline QString SettingsHeading() { return QStringLiteral("Settings: "); }
inline QString KeepTimestampsItem() { return QStringLiteral("  Keep image timestamps"); }
inline QString PreserveFoldersItem() { return QStringLiteral("  Preserve folder structure"); }
// An indented item under a heading (the folder, a task caption).
inline QString HeaderItem(const QString& text) { return QStringLiteral("  ") + text; }

// The run's own log lines.
inline LogLine Started() { return {QStringLiteral("Process started..."), LogColor::Green}; }
inline LogLine ImageDone(const QString& name) {
  return {QStringLiteral("Processing %1... OK").arg(name), LogColor::Green};
}
inline LogLine ImageFailed(const QString& name) {
  return {QStringLiteral("Processing %1... Error").arg(name), LogColor::Red};
}
inline LogLine Summary(int64_t errors) {
  if (errors == 0) return {QStringLiteral("Done. No errors."), LogColor::Blue};
  return {QStringLiteral("Done. %1 errors.").arg(static_cast<qlonglong>(errors)), LogColor::Red};
}

// Why a run cannot start.
inline QString NoImages() { return QStringLiteral("Please add at least one image."); }
inline QString NoTasks() { return QStringLiteral("Please add at least one task."); }
inline QString NoCheckedTask() { return QStringLiteral("Please select at least one task."); }

// Failure messages the engine gives an image (the processors give their own).
inline QString NotEnoughMemory() { return QStringLiteral("Not enough memory"); }
inline QString ProcessingFailed() { return QStringLiteral("Processing failed"); }
inline QString NoProcessor() { return QStringLiteral("Image processing is not available"); }
inline QString InvalidOutputName(const QString& name) {
  return QStringLiteral("\"%1\" is not a valid output file name").arg(name);
}
inline QString NoSourceTime(const QString& path) {
  return QStringLiteral("Cannot read the time of \"%1\"").arg(path);
}

}  // namespace RunText

// Why a run cannot start (RunText::NoImages, NoTasks, NoCheckedTask), or an empty string.
QString StartRefusal(int64_t imageCount, const TaskList& tasks);
// done / total * 100, rounded half to even, with "%".
QString PercentText(int64_t done, int64_t total);
// "mm:ss"; the minutes wrap after 59:59.
QString ElapsedText(int64_t seconds);
