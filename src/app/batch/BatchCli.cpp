/*
 * Runs the pixmill-batch command line. ParseArguments turns the arguments into Options, and
 * CollectImages gathers image paths from files, folders and .pmf project files and sorts them by
 * name. RunBatchCli then prints help or versions, hands --info to RunInfo, prints a dry-run plan,
 * or starts a BatchEngine whose reports reach a CliObserver that writes the log, JSON lines,
 * progress and overwrite prompts. Task settings are built in a fixed order: settings file, then
 * each --set, then --font. BatchCliMain prepares an offscreen Qt application, a message filter and
 * the SIGINT handler, whose flag the report loop polls to request an abort.
 */
#include "app/batch/BatchCli.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLocale>
#include <QSet>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <dirent.h>
#include <unistd.h>

#include "PixmillVersion.h"
#include "app/batch/InfoCommand.h"
#include "app/batch/Shorthands.h"
#include "app/batch/RunModes.h"
#include "imagefiles/FormatRegistry.h"
#include "imagefiles/codecs/Codec.h"
#include "imaging/ImageOps.h"
#include "process/BatchSetup.h"
#include "process/RunTexts.h"
#include "services/ProfileFile.h"
#include "services/SettingNames.h"
#include "services/SettingsFile.h"
#include "services/TextDecoding.h"
#include "tasks/TaskKind.h"
#include "tasks/TaskList.h"

namespace {

// Prefix of every error line and of the usage hint.
constexpr const char* kProgram = "pixmill-batch";
constexpr const char* kVersion = kPixmillVersion;

// Written only by OnInterrupt, a signal handler. Read by RunBatchCli's report loop and its exit
// decision.
std::atomic<bool> g_interrupted{false};

// Thrown only by ParseArguments and caught only in RunBatchCli, which prints the message and
// returns the usage exit status.
struct UsageError {
  QString message;
};

struct Options {
  bool help = false, version = false, info = false, json = false, quiet = false;
  bool dryRun = false;
  int64_t shardK = 0, shardN = 0;  // 0: the whole list
  bool keepTimestamps = true, preserveFolders = false;
  std::optional<bool> autoOrient;  // --auto-orient / --no-auto-orient; else the settings file
  std::optional<bool> fastDecode;  // --fast-decode / --no-fast-decode; else the settings file
  std::optional<QString> output;
  std::optional<QString> tasks;
  std::optional<QString> settingsFile;
  QStringList sets;            // --set and the short options' assignments, in order
  QStringList shorthandTasks;  // tasks the short options check
  std::optional<QString> font;
  QString overwrite;  // empty: by terminal
  int jobs = 0;       // 0: one per core
  QStringList inputs;
};

// Accepts the forms --name=value, --name value, -xVALUE and -x VALUE. An argument that does not
// start with '-', a lone "-", and everything after "--" are inputs, kept in their order.
Options ParseArguments(const QStringList& args) {
  Options o;
  bool optionsEnded = false;
  for (qsizetype i = 0; i < args.size(); ++i) {
    const QString arg = args[i];
    if (optionsEnded || !arg.startsWith(QLatin1Char('-')) || arg == QLatin1String("-")) {
      o.inputs << arg;
      continue;
    }
    if (arg == QLatin1String("--")) {
      optionsEnded = true;
      continue;
    }
    QString name = arg, value;
    bool hasValue = false;
    if (arg.startsWith(QLatin1String("--"))) {
      const qsizetype eq = arg.indexOf(QLatin1Char('='));
      // Splits at the first '=' only, so "--set=Resize.Percent=25" gives the name "--set" and the
      // value "Resize.Percent=25".
      if (eq > 0) {
        name = arg.left(eq);
        value = arg.mid(eq + 1);
        hasValue = true;
      }
    } else if (arg.size() > 2) {  // -oDIR
      name = arg.left(2);
      value = arg.mid(2);
      hasValue = true;
    }
    // Without an attached value, the next argument is consumed even if it starts with '-', so "-o
    // -q" makes "-q" the output folder. At the end of the list it throws.
    auto takeValue = [&]() -> QString {
      if (hasValue) return value;
      if (i + 1 >= args.size())
        throw UsageError{QStringLiteral("option '%1' needs a value").arg(name)};
      return args[++i];
    };
    // Flags refuse an attached value, e.g. "--quiet=1".
    auto noValue = [&]() {
      if (hasValue)
        throw UsageError{QStringLiteral("option '%1' takes no value").arg(name)};
    };
    if (name == QLatin1String("-o") || name == QLatin1String("--output")) o.output = takeValue();
    else if (name == QLatin1String("-t") || name == QLatin1String("--tasks")) o.tasks = takeValue();
    else if (name == QLatin1String("-s") || name == QLatin1String("--settings")) o.settingsFile = takeValue();
    else if (name == QLatin1String("--set")) o.sets << takeValue();
    else if (name == QLatin1String("--font")) o.font = takeValue();
    else if (name == QLatin1String("-j") || name == QLatin1String("--jobs")) {
      const QString v = takeValue();
      bool ok = false;
      o.jobs = v.toInt(&ok);
      // toInt fails on "4x" or an empty string, which is refused like 0 or 257.
      if (!ok || o.jobs < 1 || o.jobs > 256)
        throw UsageError{QStringLiteral("bad --jobs value '%1' (use a number from 1 to 256)").arg(v)};
    }
    else if (name == QLatin1String("--overwrite")) {
      o.overwrite = takeValue();
      // The comparison is case-sensitive, so "Yes" is refused.
      static const QStringList modes = {"ask", "yes", "no", "all", "cancel"};
      if (!modes.contains(o.overwrite))
        throw UsageError{QStringLiteral("bad --overwrite answer '%1' (use ask, yes, no, all or cancel)")
                             .arg(o.overwrite)};
    } else if (name == QLatin1String("--keep-timestamps")) noValue(), o.keepTimestamps = true;
    else if (name == QLatin1String("--no-keep-timestamps")) noValue(), o.keepTimestamps = false;
    else if (name == QLatin1String("--preserve-folders")) noValue(), o.preserveFolders = true;
    else if (name == QLatin1String("--auto-orient")) noValue(), o.autoOrient = true;
    else if (name == QLatin1String("--no-auto-orient")) noValue(), o.autoOrient = false;
    else if (name == QLatin1String("--fast-decode")) noValue(), o.fastDecode = true;
    else if (name == QLatin1String("--no-fast-decode")) noValue(), o.fastDecode = false;
    else if (name == QLatin1String("-q") || name == QLatin1String("--quiet")) noValue(), o.quiet = true;
    else if (name == QLatin1String("--info")) noValue(), o.info = true;
    else if (name == QLatin1String("--json")) noValue(), o.json = true;
    else if (name == QLatin1String("--dry-run")) noValue(), o.dryRun = true;
    else if (name == QLatin1String("--shard")) {
      // On success ParseShard fills both numbers. Without --shard, shardN stays 0 and the whole
      // list is run.
      QString error;
      if (!ParseShard(takeValue(), o.shardK, o.shardN, error)) throw UsageError{error};
    }
    else if (name == QLatin1String("-h") || name == QLatin1String("--help")) noValue(), o.help = true;
    else if (name == QLatin1String("--version")) noValue(), o.version = true;
    else if (bool needsValue = false; IsShorthandOption(name, needsValue)) {
      if (!needsValue) noValue();
      ShorthandEffect effect;
      QString error;
      // A shorthand's assignments join o.sets in command-line order. A --set of the same key given
      // later therefore wins, and one given earlier loses.
      if (!ExpandShorthand(name, needsValue ? takeValue() : QString(), effect, error))
        throw UsageError{error};
      o.sets << effect.sets;
      o.shorthandTasks << effect.tasks;
    }
    else throw UsageError{QStringLiteral("unknown option '%1'").arg(arg)};
  }
  return o;
}

// ---------------------------------------------------------------------------------------
// Inputs

bool IsHidden(const QFileInfo& info) { return info.fileName().startsWith(QLatin1Char('.')); }

// Files of the folder (matching the accepted extensions, in name order), then its
// subfolders depth first. Symbolic links to folders are followed once.
struct Search {
  // Absolute paths in the order they were met; sorting happens in CollectImages.
  QStringList found;
  // Keeps a folder reached twice, through a link or by being named twice, from being searched
  // twice, and ends loops of links.
  QSet<QString> visited;  // canonical folders searched
  QString skip;           // canonical output folder
  // Both point at the caller's lists and must outlive the search.
  QStringList* problems;
  QStringList* notes;
};

// A folder whose canonical path is empty, such as one that no longer exists, is passed over
// without a message. The output folder is skipped only when met below an input; named directly
// (top), it is searched.
void SearchFolder(const QString& folder, Search& s, bool top) {
  const QString canonical = QFileInfo(folder).canonicalFilePath();
  if (canonical.isEmpty() || s.visited.contains(canonical)) return;
  if (!top && canonical == s.skip) return;
  s.visited.insert(canonical);
  QDir dir(folder);
  if (!dir.isReadable()) {
    *s.problems << QStringLiteral("cannot read folder '%1'").arg(folder);
    return;
  }
  const QFileInfoList files = dir.entryInfoList(QDir::Files, QDir::Name);
  for (const QFileInfo& f : files)
    if (!IsHidden(f) && AcceptedExtensions(f.fileName())) s.found << f.absoluteFilePath();
  // Qt's folder listing leaves out names whose bytes are not valid in the file-name
  // encoding: they could not be opened through a QString path anyway. Such an image is
  // reported instead of being passed over in silence.
  if (DIR* d = opendir(QFile::encodeName(folder).constData())) {
    // Each raw name is decoded and encoded again. A name that does not come back byte for byte
    // cannot be represented as a QString path, and is reported if it would otherwise have been
    // taken as an image.
    while (const dirent* e = readdir(d)) {
      const QByteArray raw(e->d_name);
      const QString name = QFile::decodeName(raw);
      if (QFile::encodeName(name) != raw && !name.startsWith(QLatin1Char('.')) &&
          AcceptedExtensions(name))
        *s.problems << QStringLiteral("cannot read '%1/%2': the file name is not valid in the "
                                      "system's file name encoding")
                           .arg(folder, name);
    }
    closedir(d);
  }
  // Subfolders come after the folder's own files, in name order and depth first; hidden ones are
  // skipped.
  const QFileInfoList dirs = dir.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
  for (const QFileInfo& d : dirs)
    if (!IsHidden(d)) SearchFolder(d.absoluteFilePath(), s, false);
}

// Declared ahead because ReadProject and AddPath call each other.
void AddPath(const QString& path, Search& s, bool fromProject);

// Relative lines are taken from the project file's folder, absolute ones as they are. Lines are
// not trimmed, so surrounding spaces are part of the path, and only blank lines are dropped.
void ReadProject(const QString& path, Search& s) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) {
    *s.problems << QStringLiteral("cannot read project file '%1': %2").arg(path, f.errorString());
    return;
  }
  QString text = DecodeText(f.readAll());
  // CRLF is folded first; otherwise each CR of a CRLF would become an extra empty line.
  text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
  text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  const QDir base = QFileInfo(path).absoluteDir();
  for (const QString& line : text.split(QLatin1Char('\n'))) {
    if (line.trimmed().isEmpty()) continue;
    AddPath(base.absoluteFilePath(line), s, true);
  }
}

void AddPath(const QString& path, Search& s, bool fromProject) {
  const QFileInfo info(path);
  if (info.isFile()) {
    // fromProject keeps projects from nesting: a .pmf named inside a project falls through to the
    // extension test like any other file.
    if (!fromProject && info.suffix().compare(QLatin1String("pmf"), Qt::CaseInsensitive) == 0) {
      ReadProject(info.absoluteFilePath(), s);
    } else if (AcceptedExtensions(info.fileName())) {
      s.found << QDir::cleanPath(info.absoluteFilePath());
    } else {
      *s.notes << QStringLiteral("'%1' is not an accepted image file; skipped").arg(path);
    }
  } else if (info.isDir()) {
    SearchFolder(QDir::cleanPath(info.absoluteFilePath()), s, true);
  } else if (fromProject) {
    // A project line that names nothing is passed over, as when a project is opened.
    *s.notes << QStringLiteral("'%1' (in a project file) does not exist; skipped").arg(path);
  } else {
    *s.problems << QStringLiteral("cannot read input '%1': no such file or folder").arg(path);
  }
}

// ---------------------------------------------------------------------------------------
// The run's front end on a terminal or pipe

class CliObserver : public BatchObserver {
 public:
  // --json implies quiet, so log lines never mix with the JSON lines on stdout.
  CliObserver(CliIo& io, bool quiet, QString policy, bool json = false)
      : io_(io), quiet_(quiet || json), json_(json), policy_(std::move(policy)) {}

  // Dropped when quiet. Otherwise the progress line, if shown, is erased, the log line written,
  // and the progress line drawn again below it.
  void Log(const QString& text, uint32_t) override {
    if (quiet_) return;
    // The progress line may share the terminal with the log: lift it above the log line.
    const bool redraw = progressShown_;
    ClearProgress();
    io_.out << text << '\n';
    io_.out.flush();
    if (redraw) ShowProgress();
  }
  // Drawn only on a terminal. Between the first and the last update, one that comes less than 100
  // ms after the last drawn one is dropped: updates at 30 ms and 80 ms are skipped, one at 120 ms
  // is drawn. done == 0 restarts the elapsed time.
  void Progress(int64_t done, int64_t total, int64_t errors) override {
    if (!io_.stderrIsTerminal) return;
    // A few updates a second are enough for the eye.
    const auto now = std::chrono::steady_clock::now();
    if (done != total && done != 0 && now - lastProgress_ < std::chrono::milliseconds(100)) return;
    lastProgress_ = now;
    if (done == 0) runStart_ = now;
    progressText_ = ProgressLine(done, total, errors,
                                 std::chrono::duration<double>(now - runStart_).count());
    ShowProgress();
  }
  // Written even when quiet or in JSON mode, since errors go to stderr.
  void ImageFailed(const QString& name, const QString& message) override {
    ClearProgress();
    io_.err << kProgram << ": " << name << ": " << message << '\n';
    io_.err.flush();
  }
  // The policies yes and all answer without asking; no and cancel print a note and answer. Any
  // other policy prompts until an answer is known: case and surrounding spaces are ignored,
  // unknown answers repeat the prompt, and no input stream or end of input means Cancel.
  OverwriteAnswer AskOverwrite(const QString& fileName) override {
    if (policy_ == QLatin1String("yes")) return OverwriteAnswer::Yes;
    if (policy_ == QLatin1String("all")) return OverwriteAnswer::YesToAll;
    if (policy_ == QLatin1String("no") || policy_ == QLatin1String("cancel")) {
      ClearProgress();
      io_.err << kProgram << ": \"" << fileName << "\" already exists; not replaced\n";
      io_.err.flush();
      return policy_ == QLatin1String("no") ? OverwriteAnswer::No : OverwriteAnswer::Cancel;
    }
    ClearProgress();
    for (;;) {
      io_.err << "File \"" << fileName << "\" already exists. Would you like replace it? "
              << "[y]es, [n]o, [c]ancel, yes to [a]ll: ";
      io_.err.flush();
      if (!io_.in) return OverwriteAnswer::Cancel;
      QString line;
      if (!io_.in->readLineInto(&line)) {
        io_.err << '\n';
        return OverwriteAnswer::Cancel;  // end of input: as closing the dialog
      }
      const QString a = line.trimmed().toLower();
      if (a == QLatin1String("y") || a == QLatin1String("yes")) return OverwriteAnswer::Yes;
      if (a == QLatin1String("n") || a == QLatin1String("no")) return OverwriteAnswer::No;
      if (a == QLatin1String("c") || a == QLatin1String("cancel")) return OverwriteAnswer::Cancel;
      if (a == QLatin1String("a") || a == QLatin1String("all")) return OverwriteAnswer::YesToAll;
    }
  }
  // Clears the progress line so that whatever follows on the terminal starts at the left edge.
  void Finished(const BatchResult&) override { ClearProgress(); }
  // --json: one line per image.
  void ImageFinished(const ImageOutcome& outcome) override {
    if (outcome.status == ImageOutcome::Written) ++tally.written;
    if (outcome.status == ImageOutcome::Kept) ++tally.kept;
    if (outcome.status == ImageOutcome::Failed) ++tally.failed;
    if (!json_) return;
    const bool redraw = progressShown_;
    ClearProgress();
    io_.out << OutcomeJson(outcome) << '\n';
    io_.out.flush();
    if (redraw) ShowProgress();
  }
  // Read by RunBatchCli after the run for the JSON summary.
  RunTally tally;

 private:
  void ShowProgress() {
    // Carriage return and the ANSI erase-to-end-of-line redraw the progress in place.
    io_.err << "\r\x1b[K" << progressText_;
    io_.err.flush();
    progressShown_ = true;
  }
  void ClearProgress() {
    if (!progressShown_) return;
    io_.err << "\r\x1b[K";
    io_.err.flush();
    progressShown_ = false;
  }
  CliIo& io_;
  bool quiet_;
  bool json_;
  QString policy_;
  // Lets ClearProgress write the erase sequence only when a progress line is on screen, so nothing
  // stray reaches a log between images.
  bool progressShown_ = false;
  QString progressText_;
  std::chrono::steady_clock::time_point lastProgress_{};
  // Replaced at the first progress report with done == 0, so the elapsed time counts from the
  // run's start, not from construction.
  std::chrono::steady_clock::time_point runStart_ = std::chrono::steady_clock::now();
};

// Makes sure an application object exists when RunBatchCli is called without BatchCliMain. The
// arguments are static because QGuiApplication needs argc and argv to stay valid while it lives;
// the application is never deleted.
void EnsureApplication() {
  if (QCoreApplication::instance()) return;
  // Text drawing of the watermark needs QtGui; no display is needed.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  static int argc = 1;
  static char name[] = "pixmill-batch";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* app = new QGuiApplication(argc, argv);
  (void)app;
}

// Prints one line per section, wrapped before 92 columns. The label "  %1:" pads the section to 10
// columns, 2 + 10 + 1 = 13, which matches the continuation indent. A section that reappears after
// another one gets a second label.
QString SetKeysHelp() {
  QString text;
  QString section;
  QString line;
  for (const TaskSettingKey& k : TaskSettingKeys()) {
    if (section != QLatin1String(k.section)) {
      if (!line.isEmpty()) text += line + QLatin1Char('\n');
      section = QLatin1String(k.section);
      line = QStringLiteral("  %1:").arg(section, -10);
    }
    // Int keys get no suffix, Bool keys "(0/1)" and every other type "(text)".
    const char* type = k.type == TaskSettingKey::Int ? "" : k.type == TaskSettingKey::Bool ? "(0/1)" : "(text)";
    const QString item = QStringLiteral(" %1%2").arg(QLatin1String(k.key), QLatin1String(type));
    if (line.size() + item.size() > 92) {
      text += line + QLatin1Char('\n');
      line = QString(13, QLatin1Char(' '));
    }
    line += item;
  }
  return text + line + QLatin1Char('\n');
}

// The names each enumerated key takes besides its number.
QString SetNamesHelp() {
  // Each key is padded to 24 columns after two spaces, so names start after column 26. Wrapped
  // lines use that indent, and a line longer than 26 already holds a name and gets a comma before
  // the next one.
  QString text;
  for (const QString& key : NamedSettingKeys()) {
    const qsizetype dot = key.indexOf(QLatin1Char('.'));
    QString line = QStringLiteral("  %1").arg(key, -24);
    for (const QString& name : SettingNamesText(*SettingNamesFor(key.left(dot), key.mid(dot + 1)))
                                   .split(QStringLiteral(", "))) {
      if (line.size() > 26) line += QLatin1Char(',');
      if (line.size() + name.size() + 1 > 92) {
        text += line + QLatin1Char('\n');
        line = QString(26, QLatin1Char(' '));
      }
      line += QLatin1Char(' ') + name;
    }
    text += line + QLatin1Char('\n');
  }
  return text;
}

}  // namespace

// Static text with the generated key and name tables and the shorthand help spliced in; the order
// of the pieces is the order printed.
QString BatchCliHelpText() {
  QString h;
  h += QStringLiteral(
      "Usage: pixmill-batch [OPTIONS] INPUT...\n"
      "Processes images with the given tasks and writes the results into the output folder.\n"
      "When rename is the only task, the files are copied under their new names.\n"
      "\n"
      "  INPUT                  image files, folders (searched recursively for images; hidden\n"
      "                         files and folders are skipped) or project files (*.pmf, one\n"
      "                         path per line). The images are processed in name order.\n"
      "  -o, --output DIR       output folder (required; created when missing)\n"
      "  -t, --tasks LIST       comma-separated task keywords, all checked, order irrelevant:\n"
      "                         resize, watermark, convert, rename, removeinfo, removeexif,\n"
      "                         flipvertical, fliphorizontal, rotate, colorize, adjustment,\n"
      "                         crop, filter, round, shadow\n"
      "  -s, --settings FILE    a settings file in the pixmill.ini format; its sections\n"
      "                         [Resize] [Watermark] [Convert] [Rename] [Effects] give the\n"
      "                         task parameters (defaults otherwise)\n"
      "  --set SECTION.KEY=VALUE  one task parameter, with the sections and keys of the\n"
      "                         settings file (repeatable; later wins), e.g. --set Resize.ResizeType=1\n"
      "                         --set Resize.Percent=25. Booleans are 1 or 0.\n"
      "  --overwrite ANSWER     answer when a target exists: ask, yes, no, all (yes to all)\n"
      "                         or cancel (default: ask on a terminal, otherwise no)\n"
      "  --keep-timestamps, --no-keep-timestamps\n"
      "                         give processed outputs the source's modification time\n"
      "                         (default on; copies always keep it)\n"
      "  --preserve-folders     mirror each image's folder path under the output folder\n"
      "  --auto-orient, --no-auto-orient\n"
      "                         turn each image upright by its EXIF orientation before the\n"
      "                         tasks and record orientation 1 (default off, or [Settings]\n"
      "                         AutoOrient of the settings file); only Rename checked then\n"
      "                         decodes and writes the images instead of copying them\n"
      "  --fast-decode, --no-fast-decode\n"
      "                         decode JPEG images at 1/2, 1/4 or 1/8 size, camera raw\n"
      "                         images at half size, when the resize makes them at least half\n"
      "                         as small, then resize from there: faster, very slightly\n"
      "                         different from the exact output\n"
      "                         (default off, or [Settings] FastDecode of the settings file)\n"
      "  --font SPEC            watermark font: FAMILY[,SIZE][,#RRGGBB][,bold][,italic]\n"
      "                         [,underline][,strikeout]; SIZE is the character height in\n"
      "                         pixels. Default: \"Tahoma,19,#FFFFFF\".\n"
      "                         Example: --font \"DejaVu Sans,32,#FF0000,bold,italic\"\n"
      "  --info                 print the image information of the INPUT files instead\n"
      "  --json                 with --info: as JSON; for a run (or --dry-run): one JSON\n"
      "                         object per image (source, target, status ok/kept/error,\n"
      "                         error, milliseconds) and a summary object, instead of the log\n"
      "  --dry-run              show, in list order, each source, its target and what the run\n"
      "                         would do (write, copy, overwrite, skip, ask, cancel); reads no\n"
      "                         image and writes or creates nothing\n"
      "  --shard K/N            process only images K, K+N, K+2N, ... of the name-ordered list\n"
      "                         (1 <= K <= N), with the whole list's names and numbers: N runs\n"
      "                         write together exactly what one run writes\n"
      "  -j, --jobs N           images processed at once (default: one per core); the\n"
      "                         log, prompts, names and output files are the same as with 1\n"
      "  -q, --quiet            no log on stdout\n"
      "  --help                 this text\n"
      "  --version              the version, and those of the image codec libraries\n"
      "\n"
      "Keys for --set and the settings file:\n");
  h += SetKeysHelp();
  h += QStringLiteral(
      "Names for the enumerated keys (instead of the number, any case, listed by value;\n"
      "spaces, '-' and '_' are ignored), e.g. --set Resize.Filter=Lanczos3:\n");
  h += SetNamesHelp();
  h += QStringLiteral(
      "  Effects.Saturation is the adjustment saturation, Effects.ColorizeSaturation the\n"
      "  colorize one.\n"
      "\n");
  h += ShorthandHelpText();
  h += QStringLiteral(
      "\n"
      "Stdout carries the log of the run; errors and, on a terminal, progress go to stderr.\n"
      "Exit status: 0 no image failed, 1 some image failed or an input could not be read,\n"
      "2 bad usage or the run could not start, 130 stopped by Ctrl+C (the image in\n"
      "progress is finished first; a second Ctrl+C stops at once).\n");
  return h;
}

// The first item is the family; each later item is a size, a colour or a style word in any case. A
// later size or colour replaces an earlier one. The result starts from a default WatermarkFont and
// replaces the whole font, from the settings file too, only on success. An empty item, as in
// "Tahoma,,19", is refused.
bool ParseFontSpec(const QString& spec, WatermarkFont& font, QString& error) {
  const QStringList items = spec.split(QLatin1Char(','));
  WatermarkFont f;
  f.Family = items.value(0).trimmed();
  if (f.Family.isEmpty()) {
    error = QStringLiteral("bad --font '%1': the family name is missing").arg(spec);
    return false;
  }
  for (qsizetype i = 1; i < items.size(); ++i) {
    const QString item = items[i].trimmed();
    const QString lower = item.toLower();
    bool ok = false;
    const int size = item.toInt(&ok);
    if (ok) {
      if (size <= 0 || size > 10000) {
        error = QStringLiteral("bad --font size '%1' (1 to 10000 pixels)").arg(item);
        return false;
      }
      f.PixelHeight = size;
    } else if (item.startsWith(QLatin1Char('#')) && item.size() == 7) {
      const uint rgb = item.mid(1).toUInt(&ok, 16);
      if (!ok) {
        error = QStringLiteral("bad --font colour '%1' (use #RRGGBB)").arg(item);
        return false;
      }
      // Stored as 0x00BBGGRR.
      f.Color = ((rgb & 0xFF) << 16) | (rgb & 0xFF00) | ((rgb >> 16) & 0xFF);
    } else if (lower == QLatin1String("bold")) {
      f.Bold = true;
    } else if (lower == QLatin1String("italic")) {
      f.Italic = true;
    } else if (lower == QLatin1String("underline")) {
      f.Underline = true;
    } else if (lower == QLatin1String("strikeout")) {
      f.StrikeOut = true;
    } else {
      error = QStringLiteral("bad --font item '%1'").arg(item);
      return false;
    }
  }
  font = f;
  return true;
}

// An output folder that does not exist yet has an empty canonical path, so no folder is skipped.
// The same file named twice is listed twice; only folders are guarded against repeats.
std::vector<BatchImage> CollectImages(const QStringList& inputs, QStringList& problems,
                                      QStringList& notes, const QString& outputFolder) {
  Search s;
  s.problems = &problems;
  s.notes = &notes;
  if (!outputFolder.isEmpty()) s.skip = QFileInfo(outputFolder).canonicalFilePath();
  for (const QString& input : inputs) AddPath(input, s, false);
  const QStringList& found = s.found;

  std::vector<BatchImage> images;
  images.reserve(static_cast<size_t>(found.size()));
  for (const QString& path : found) {
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    // Splits each absolute path at its last slash: "/a/b/c.jpg" gives name "c.jpg" and folder
    // "/a/b/".
    images.push_back({path.mid(slash + 1), path.left(slash + 1)});
  }
  // The image list keeps itself sorted by the upper-cased name while it fills.
  const QLocale locale;
  // Keys are upper-cased once per image in the current locale, then compared by code unit. The
  // stable sort keeps equal names, such as "a.jpg" in two folders, in the order they were found.
  std::vector<QString> keys;
  keys.reserve(images.size());
  for (const BatchImage& im : images) keys.push_back(locale.toUpper(im.Name));
  std::vector<size_t> order(images.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return QString::compare(keys[a], keys[b], Qt::CaseSensitive) < 0;
  });
  std::vector<BatchImage> sorted;
  sorted.reserve(images.size());
  for (size_t i : order) sorted.push_back(images[i]);
  return sorted;
}

// Help and version need no application object and are handled first, help before version. Every
// later path creates the application, and all usage errors return before any folder is created.
int RunBatchCli(const QStringList& arguments, CliIo& io) {
  auto usage = [&](const QString& message) {
    io.err << kProgram << ": " << message << '\n'
           << "Try '" << kProgram << " --help' for more information.\n";
    io.err.flush();
    return BatchCliExit::Usage;
  };

  Options opt;
  try {
    opt = ParseArguments(arguments);
  } catch (const UsageError& e) {
    return usage(e.message);
  }
  if (opt.help) {
    io.out << BatchCliHelpText();
    io.out.flush();
    return BatchCliExit::Ok;
  }
  if (opt.version) {
    io.out << kProgram << ' ' << kVersion << '\n';
    // The codec libraries found at run time, so that a report names what decoded and encoded.
    for (const QString& library : {codecs::WebPLibraryVersion(), codecs::AVIFLibraryVersion(),
                                   codecs::HEIFLibraryVersion(), codecs::JXLLibraryVersion()})
      io.out << library << '\n';
    io.out.flush();
    return BatchCliExit::Ok;
  }
  EnsureApplication();
  if (opt.info) {
    if (opt.inputs.isEmpty()) return usage(QStringLiteral("no input given"));
    return RunInfo(opt.inputs, opt.json, io.out, io.err);
  }

  if (opt.inputs.isEmpty()) return usage(QStringLiteral("no input given"));
  if (!opt.output || opt.output->isEmpty())
    return usage(QStringLiteral("missing output folder (-o DIR)"));
  if (!opt.tasks && opt.shorthandTasks.isEmpty())
    return usage(QStringLiteral("no tasks given (-t LIST)"));

  // Tasks
  QStringList keywords;
  // The -t list and the shorthands' tasks are merged. Empty items are skipped and repeats dropped
  // keeping the first, so "resize,,convert,resize" gives resize and convert. A list of only commas
  // ends in the no-tasks error.
  QStringList taskParts = opt.tasks ? opt.tasks->split(QLatin1Char(',')) : QStringList();
  taskParts << opt.shorthandTasks;
  for (const QString& part : taskParts) {
    const QString k = part.trimmed();
    if (k.isEmpty()) continue;
    if (!TaskKindFromKeyword(k))
      return usage(QStringLiteral("unknown task keyword '%1' (known: %2)")
                       .arg(k, AllTaskKeywords().join(QStringLiteral(", "))));
    if (!keywords.contains(k)) keywords << k;
  }
  if (keywords.isEmpty()) return usage(RunText::NoTasks());

  // Parameters: settings file, then --set in order, then the font.
  BatchInput input;
  if (opt.settingsFile) {
    // The file is opened only to prove it readable; ProfileFile reads it on its own.
    QFile f(*opt.settingsFile);
    if (!QFileInfo(*opt.settingsFile).isFile() || !f.open(QIODevice::ReadOnly))
      return usage(QStringLiteral("cannot read settings file '%1'").arg(*opt.settingsFile));
    const ProfileFile file(*opt.settingsFile);
    LoadTaskSettings(file, input.Settings);
    // Both [Settings] values default to false and can be replaced later by --auto-orient or
    // --fast-decode.
    input.AutoOrient = file.ReadBool(QStringLiteral("Settings"), QStringLiteral("AutoOrient"), false);
    input.FastDecode = file.ReadBool(QStringLiteral("Settings"), QStringLiteral("FastDecode"), false);
  }
  // Each assignment splits at its first '.' and first '=' and applies in order, so a later one for
  // the same key wins. "Resize.Percent=25" gives section Resize, key Percent, value 25.
  // "Resize=1.5" is refused because its dot follows the '='.
  for (const QString& set : opt.sets) {
    const qsizetype eq = set.indexOf(QLatin1Char('='));
    const qsizetype dot = set.indexOf(QLatin1Char('.'));
    if (eq < 0 || dot < 0 || dot > eq)
      return usage(QStringLiteral("bad --set '%1' (use SECTION.KEY=VALUE)").arg(set));
    const QString section = set.left(dot), key = set.mid(dot + 1, eq - dot - 1);
    if (!FindTaskSettingKey(section, key))
      return usage(QStringLiteral("unknown --set key '%1'").arg(set.left(eq)));
    QString error;
    if (!SetTaskSetting(input.Settings, section, key, set.mid(eq + 1), error))
      return usage(QStringLiteral("bad --set '%1': %2").arg(set, error));
  }
  // Applied after the settings file and every --set.
  if (opt.font) {
    QString error;
    if (!ParseFontSpec(*opt.font, input.Settings.WatermarkFont, error)) return usage(error);
  }
  for (const QString& k : keywords) {
    // Every refusal from AddTask is reported with the watermark hint.
    if (!input.Tasks.AddTask(k, input.Settings))
      return usage(QStringLiteral("%1 (set Watermark.ImagePath, Watermark.Text or Watermark.AsFilename=1)")
                       .arg(QLatin1String(kWatermarkRefusal)));
  }

  // Images
  QStringList problems, notes;
  // Resolved against the current folder and cleaned before the search, so CollectImages can
  // compare it with the folders it meets.
  const QString output = QDir::cleanPath(QDir::current().absoluteFilePath(*opt.output));
  input.Images = CollectImages(opt.inputs, problems, notes, output);
  // Problems are printed here but still make the exit status report a failure at the end, even
  // when every image succeeds.
  for (const QString& p : problems) io.err << kProgram << ": " << p << '\n';
  for (const QString& n : notes) io.err << kProgram << ": " << n << '\n';
  io.err.flush();
  // With nothing to process the run counts as bad usage, whatever the problems were.
  if (input.Images.empty()) {
    io.err << kProgram << ": " << RunText::NoImages() << '\n';
    io.err.flush();
    return BatchCliExit::Usage;
  }
  input.OutputFolder = output;
  input.KeepImageTimestamps = opt.keepTimestamps;
  input.PreserveFolderStructure = opt.preserveFolders;
  if (opt.autoOrient) input.AutoOrient = *opt.autoOrient;
  if (opt.fastDecode) input.FastDecode = *opt.fastDecode;

  // One share of the list, named as the whole list's run names it.
  if (opt.shardN > 0) {
    // The size before SelectShard, which leaves only this shard's images in input.Images and
    // returns the lines to print.
    const int64_t listed = static_cast<int64_t>(input.Images.size());
    for (const QString& n : SelectShard(input, opt.shardK, opt.shardN))
      io.err << kProgram << ": " << n << '\n';
    if (input.Images.empty()) {
      // More shards than images: this one has nothing to do, which is no failure.
      io.err << kProgram << ": shard " << opt.shardK << '/' << opt.shardN << " has no images ("
             << listed << " in the list)\n";
      io.err.flush();
      return problems.isEmpty() ? BatchCliExit::Ok : BatchCliExit::Failures;
    }
    io.err.flush();
  }

  QString policy = opt.overwrite;
  // Without --overwrite, a terminal on stdin is asked and anything else answers no.
  if (policy.isEmpty()) policy = io.stdinIsTerminal ? QStringLiteral("ask") : QStringLiteral("no");

  // Handled before the output folder is created. --quiet drops only the header and summary, not
  // the step lines, and the JSON form ignores --quiet.
  if (opt.dryRun) {
    // Names and decisions as the run would make them; no file is opened or created.
    const std::vector<DryRunStep> steps = PlanDryRun(input, policy);
    if (opt.json) {
      for (const DryRunStep& step : steps) io.out << DryRunJson(step) << '\n';
      io.out << DryRunSummaryJson(steps) << '\n';
    } else {
      if (!opt.quiet)
        for (const LogLine& line : RunHeaderLines(input)) io.out << line.text << '\n';
      for (const DryRunStep& step : steps) io.out << DryRunLine(step) << '\n';
      if (!opt.quiet) io.out << DryRunSummary(steps) << '\n';
    }
    io.out.flush();
    return problems.isEmpty() ? BatchCliExit::Ok : BatchCliExit::Failures;
  }

  // Output folder
  if (!QDir().mkpath(output) || !QFileInfo(output).isDir()) {
    io.err << kProgram << ": cannot create output folder '" << output << "'\n";
    io.err.flush();
    return BatchCliExit::Usage;
  }

  CliObserver observer(io, opt.quiet, policy, opt.json);
  // The header goes through the observer, so --quiet and --json suppress it like the rest of the
  // log.
  for (const LogLine& line : RunHeaderLines(input)) observer.Log(line.text, line.color);
  const auto runStart = std::chrono::steady_clock::now();

  // Workers, threads per image and one pipeline per worker, as every front end sets them.
  const BatchProcessors processors = SetUpBatchRun(input, opt.jobs);
  BatchEngine engine(input, observer, processors.list);
  try {
    // A thread that cannot be started ends the run with the usage status before any image is
    // processed.
    engine.Start();
  } catch (const std::system_error& e) {
    io.err << kProgram << ": cannot start the run: " << QString::fromLocal8Bit(e.what()) << '\n';
    io.err.flush();
    return BatchCliExit::Usage;
  }
  // The flag is checked after each delivery while reports remain. RequestAbort may be called on
  // every later pass, and the image in progress still finishes.
  while (engine.DeliverReports(100, 20)) {
    if (g_interrupted.load()) engine.RequestAbort();
  }
  const BatchResult result = engine.Result();
  if (opt.json) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - runStart)
                        .count();
    // Marked interrupted only if Ctrl+C actually aborted the run; a Ctrl+C after the last image
    // leaves a completed summary.
    io.out << RunSummaryJson(result, observer.tally, ms, g_interrupted.load() && result.aborted)
           << '\n';
    io.out.flush();
  }
  // A Ctrl+C that arrives after the last image is not reported as an interruption.
  if (g_interrupted.load() && result.aborted) {
    io.err << kProgram << ": interrupted after " << result.done << " of " << result.total
           << " images\n";
    io.err.flush();
    return BatchCliExit::Interrupted;
  }
  if (result.errors > 0 || !problems.isEmpty()) return BatchCliExit::Failures;
  return BatchCliExit::Ok;
}

namespace {
// Only an atomic store and a call to signal run in the handler. Restoring the default action makes
// a second Ctrl+C end the process at once.
void OnInterrupt(int) {
  // The first Ctrl+C finishes the image in progress and ends the run; a second one kills.
  g_interrupted.store(true);
  std::signal(SIGINT, SIG_DFL);
}
}  // namespace

namespace {
// The handler that was in place before FilterMessages; every message that is not dropped goes to
// it.
QtMessageHandler g_previousHandler = nullptr;
// The offscreen platform warns about a missing runtime folder, which a command-line
// program does not use.
void FilterMessages(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  // Only this one warning is dropped; every other message passes.
  if (type == QtWarningMsg && message.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR")))
    return;
  if (g_previousHandler)
    g_previousHandler(type, context, message);
  else
    std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
}
}  // namespace

int BatchCliMain(int argc, char** argv) {
  // Must be set before the QGuiApplication is built, since the platform is chosen then. The
  // message handler is installed first so that warnings from that construction are filtered.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  g_previousHandler = qInstallMessageHandler(FilterMessages);
  QGuiApplication app(argc, argv);
  QTextStream out(stdout), err(stderr), in(stdin);
  // A terminal on stdin makes ask the default policy, and a terminal on stderr turns on the
  // progress line.
  CliIo io{out, err, &in, isatty(0) != 0, isatty(2) != 0};
  std::signal(SIGINT, OnInterrupt);
  // Kept only when bad_alloc escapes RunBatchCli.
  int status = BatchCliExit::Failures;
  try {
    // mid(1) drops the program name, so ParseArguments sees only options and inputs.
    status = RunBatchCli(app.arguments().mid(1), io);
  } catch (const std::bad_alloc&) {
    // Out of memory outside any one image (an image's own shortage is an error of that
    // image): the run ends with what it has done, and says why.
    err << kProgram << ": " << RunText::NotEnoughMemory() << '\n';
  }
  // Whatever the streams still hold is written before exit, on the memory-shortage path as well.
  out.flush();
  err.flush();
  return status;
}
