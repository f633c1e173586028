#pragma once
// Help of the main window, the Tasks dialog and every task editor: the HTML manual in the
// program's folder (help/index.html next to the executable) is opened with the desktop's
// default handler; when it is missing, a warning box says so and nothing else happens.
// One function so every window gives the same answer with the same text.
#include <QString>

class QWidget;

// The manual's path: help/index.html in the folder of the running executable.
QString HelpFilePath();
// Opens the manual, or shows the warning (caption "Warning", warning icon) over `parent`.
void OpenHelp(QWidget* parent);
