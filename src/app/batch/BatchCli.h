#pragma once
// The command-line front end `pixmill-batch`: argument parsing, input collection, the
// batch run with its log on stdout, and the exit status.
#include <QString>
#include <QStringList>
#include <QTextStream>
#include <vector>

#include "process/BatchEngine.h"
#include "tasks/TaskSettings.h"

namespace BatchCliExit {
inline constexpr int Ok = 0;          // no image failed
inline constexpr int Failures = 1;    // some image failed or an input could not be read
inline constexpr int Usage = 2;       // bad usage, or the run could not start
inline constexpr int Interrupted = 130;  // stopped by Ctrl+C
}  // namespace BatchCliExit

// Where the CLI talks. `in` answers the overwrite question when it is asked.
struct CliIo {
  QTextStream& out;
  QTextStream& err;
  QTextStream* in = nullptr;
  bool stdinIsTerminal = false;   // decides the default overwrite answer (ask or no)
  bool stderrIsTerminal = false;  // a progress line on stderr
};

// Runs the CLI on the arguments (without the program name); returns the exit status.
// Creates an offscreen QGuiApplication when no application object exists.
int RunBatchCli(const QStringList& arguments, CliIo& io);
// main(): standard streams, terminal detection, Ctrl+C as Cancel.
int BatchCliMain(int argc, char** argv);

QString BatchCliHelpText();

// --font: FAMILY[,SIZE][,#RRGGBB][,bold][,italic][,underline][,strikeout]. False with a
// message for a bad item.
bool ParseFontSpec(const QString& spec, WatermarkFont& font, QString& error);

// The images of the inputs in the order an empty image list takes them (by name, upper
// case, code unit by code unit; equal names in the order found). Folders are searched
// recursively for accepted extensions, skipping hidden files and folders; *.pmf files
// hold one path per line. A subfolder that is `outputFolder` is not searched, so the
// results of an earlier run are not taken as inputs. Messages about inputs that cannot be
// read go to `problems`, about skipped ones to `notes`.
std::vector<BatchImage> CollectImages(const QStringList& inputs, QStringList& problems,
                                      QStringList& notes, const QString& outputFolder = QString());
