#pragma once
// Help of the main window, the Tasks dialog and every task editor: the HTML manual
// Pixmill.html is opened with the desktop's default handler; when it is missing, a warning
// box says so and nothing else happens. One function so every window gives the same answer
// with the same text.
//
// The manual is looked for in help/ next to the executable (the build tree, where the build
// copies it) and then in ../share/doc/pixmill/ relative to the executable's folder (an
// installed tree, whatever its prefix: bin/ and share/ are siblings).
#include <QString>
#include <QStringList>

class QWidget;

// The folders searched for Pixmill.html, in order.
QStringList HelpFolders();
// Replaces the searched folders (tests point them at folders of their own); an empty list
// brings back the folders next to the executable.
void SetHelpFoldersForTesting(const QStringList& folders);
// The manual's path: Pixmill.html in the first folder that holds it, otherwise the path in
// the first folder (which does not exist).
QString HelpFilePath();
// Opens the manual, or shows the warning (caption "Warning", warning icon) over `parent`.
void OpenHelp(QWidget* parent);
