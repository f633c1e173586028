#pragma once
// The arguments of the desktop program: `pixmill [PATH...]`. Every argument up to the first
// empty one names a file or folder for the image list; a file manager's "Open With" hands
// paths (the desktop entry says %F), and a file:// URL from one that passes URLs anyway is
// taken as its local path. The paths then go through the adding dialog like any others, so
// what names no image is dropped there, not here.
#include <QStringList>

struct GuiCommandLine {
  QStringList paths;           // absolute, in argument order
  bool quitAfterShow = false;  // `--quit-after-show`: end at the first paint (start-up timing)
};

// `args` without the program name; relative paths are made absolute against the current folder.
GuiCommandLine ParseGuiCommandLine(const QStringList& args);
