#pragma once
// Progress on the program's taskbar or dock entry, through the Unity launcher D-Bus signal
// (com.canonical.Unity.LauncherEntry.Update) on the session bus, which docks and task
// managers of most desktops follow. Without a session bus every call does nothing.
#include <QString>

class TaskbarProgress {
 public:
  // `desktopId`: the program's desktop entry, e.g. "io.github.pixmill.Pixmill.desktop";
  // empty: the application's desktop file name (set in main()).
  explicit TaskbarProgress(QString desktopId = {});
  // Clears a progress still shown.
  ~TaskbarProgress();
  TaskbarProgress(const TaskbarProgress&) = delete;
  TaskbarProgress& operator=(const TaskbarProgress&) = delete;

  // Shows `fraction` (clamped to 0..1).
  void Show(double fraction);
  // Hides the progress.
  void Clear();
  bool IsShown() const { return shown_; }

  // The D-Bus names of the signal (tests listen for it).
  static QString ObjectPath();
  static QString Interface();

 private:
  void Send(double fraction, bool visible);

  QString appUri_;
  bool shown_ = false;
};
