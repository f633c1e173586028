#pragma once
// The settings file pixmill.ini: the menu options, window geometry and the task parameters.
#include <QString>
#include <climits>
#include <vector>

#include "tasks/TaskSettings.h"

class ProfileFile;

// Options and sizes of the main window as the settings file stores them.
struct AppOptions {
  bool ViewList = true;  // [View] List: list view (true) or thumbnails
  bool ViewLog = true;   // [View] Log
  bool CheckforUpdateonStartup = true;
  bool FitImageinFullPreview = true;
  bool LoadEXIFThumbnails = true;
  bool KeepImageTimestamps = true;
  bool PreserveFolderStructure = false;
  bool RememberTaskSettings = false;
  bool MultipleTaskSelection = true;
  // [Settings] AutoOrient: images are turned upright by their EXIF orientation before the
  // tasks (missing from older files: off).
  bool AutoOrient = false;
  // [Settings] FastDecode: JPEG images the resize reduces to half their size or less are
  // decoded at a reduced size; faster, very slightly different from the exact output
  // (missing from older files: off).
  bool FastDecode = false;
  int PHeight = 600;
  int PWidth = 800;
  int Height = 619;
  int Width = 800;
  int ListWidth = 537;
  int LogHeight = 130;
  int Col0Width = 150;
  int Col1Width = 80;
  int Col2Width = 100;
  int Col3Width = 203;

  bool operator==(const AppOptions&) const = default;
};

// One key of a task section and the TaskSettings field it holds: a member of the record,
// or, for the parts of the watermark font, a pair of accessor functions. Integer keys may
// carry the range of values the program accepts for them (the font keys): a stored value
// outside it is not loaded, and --set refuses it.
struct TaskSettingKey {
  enum Type { Int, Bool, String };
  const char* section;
  const char* key;
  Type type;
  int TaskSettings::*intField = nullptr;
  bool TaskSettings::*boolField = nullptr;
  QString TaskSettings::*stringField = nullptr;
  int (*getInt)(const TaskSettings&) = nullptr;
  void (*setInt)(TaskSettings&, int) = nullptr;
  QString (*getString)(const TaskSettings&) = nullptr;
  void (*setString)(TaskSettings&, const QString&) = nullptr;
  int minValue = INT_MIN;
  int maxValue = INT_MAX;

  int GetInt(const TaskSettings& s) const { return getInt ? getInt(s) : s.*intField; }
  void SetInt(TaskSettings& s, int v) const { setInt ? setInt(s, v) : void(s.*intField = v); }
  bool GetBool(const TaskSettings& s) const { return s.*boolField; }
  void SetBool(TaskSettings& s, bool v) const { s.*boolField = v; }
  QString GetString(const TaskSettings& s) const { return getString ? getString(s) : s.*stringField; }
  void SetString(TaskSettings& s, const QString& v) const {
    setString ? setString(s, v) : void(s.*stringField = v);
  }
  bool InRange(int v) const { return v >= minValue && v <= maxValue; }
};

// The task keys in file order: sections Resize, Watermark, Convert, Rename, Effects.
// [Effects] Saturation holds AdjustSaturation; ColorizeSaturation has a key of its own,
// which, when missing, takes the value of Saturation. [Resize] NoEnlarge and the font keys
// of [Watermark] (FontName; FontSize, the character height in pixels 1..10000; FontColor,
// 0x00BBGGRR; FontStyle, 1 bold + 2 italic + 4 underline + 8 strike-out) are missing from
// older files, which then load the initial values.
const std::vector<TaskSettingKey>& TaskSettingKeys();
// The key of a section and name (ASCII case ignored), or null.
const TaskSettingKey* FindTaskSettingKey(const QString& section, const QString& key);
// Sets one field from its text: integers in decimal (or "$"/"0x" hexadecimal) or, for an
// enumerated key, the name of the value (services/SettingNames.h), booleans
// "1"/"0"/"true"/"false"/"yes"/"no"/"on"/"off", strings as they stand. False with a
// message for an unknown key, a value of the wrong kind or outside the key's range.
bool SetTaskSetting(TaskSettings& settings, const QString& section, const QString& key,
                    const QString& value, QString& error);

void LoadTaskSettings(const ProfileFile& file, TaskSettings& settings);
void SaveTaskSettings(ProfileFile& file, const TaskSettings& settings);
void LoadOptions(const ProfileFile& file, AppOptions& options);
// [Settings] CheckforUpdateonStartup, [View], the other [Settings] keys, then [Form].
void SaveOptions(ProfileFile& file, const AppOptions& options);

// "pixmill.ini" in the user's configuration folder.
QString SettingsFilePath();
// Every value from the file (defaults for what is missing); the task sections are read
// whatever RememberTaskSettings says.
void LoadSettings(const QString& path, AppOptions& options, TaskSettings& settings);
// The options, and the task sections only when options.RememberTaskSettings is set.
// Throws ProfileWriteError when a key cannot be written.
void SaveSettings(const QString& path, const AppOptions& options, const TaskSettings& settings);
// Deletes the file (a failure is ignored) and loads the defaults, or what the file still holds.
void RestoreDefaultSettings(const QString& path, AppOptions& options, TaskSettings& settings);
