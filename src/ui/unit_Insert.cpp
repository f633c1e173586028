#include "ui/unit_Insert.h"

#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHash>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QSet>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unordered_set>
#include <vector>

#include "imagefiles/FormatRegistry.h"
#include "imagefiles/ImageFileIO.h"
#include "services/Translate.h"
#include "ui/ImageListModel.h"

namespace {

// The dialog's texts (keys 83 to 87 of section "Pixmill" of the language file), looked up
// when a dialog is created and kept while it lives; one adding dialog exists at a time.
struct InsertTexts {
  QString abort, searching, found, adding, of;
};
InsertTexts& Texts() {
  static InsertTexts texts;
  return texts;
}
void LoadTexts() {
  const QString s = QStringLiteral("Pixmill");
  InsertTexts& t = Texts();
  t.abort = Translate(s, QStringLiteral("83"), QStringLiteral("Abort"));
  t.searching = Translate(s, QStringLiteral("84"), QStringLiteral("Searching for images..."));
  t.found = Translate(s, QStringLiteral("85"), QStringLiteral("found"));
  t.adding = Translate(s, QStringLiteral("86"), QStringLiteral("Adding images..."));
  t.of = Translate(s, QStringLiteral("87"), QStringLiteral("of"));
}

// How often the label and the list follow the worker: often enough to look live, rarely
// enough that a folder of thousands of files costs the window nothing.
constexpr int kRefreshMs = 50;

// ---- Folder search ---------------------------------------------------------------------

struct FolderId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FolderId& o) const { return dev == o.dev && ino == o.ino; }
};
struct FolderIdHash {
  size_t operator()(const FolderId& f) const { return std::hash<ino_t>()(f.ino) * 31 + f.dev; }
};

bool NameLess(const QString& a, const QString& b) {
  const int c = QString::compare(a, b, Qt::CaseInsensitive);
  return c != 0 ? c < 0 : a < b;
}

// A name that does not survive the trip through QString (bytes that are not UTF-8) could
// not be opened again by its decoded path; such entries are left out.
bool DecodeName(const char* bytes, QString& name) {
  name = QFile::decodeName(bytes);
  return QFile::encodeName(name) == bytes;
}

// `dir` ends with '/' (both forms). Every folder is entered at most once per search, by its
// device and inode, so links that lead back up the tree (or to the same folder twice) end.
void SearchOne(const QByteArray& dirBytes, const QString& dirText,
               std::unordered_set<FolderId, FolderIdHash>& visited, const std::atomic<bool>& abort,
               const std::function<void(const QString&, const QString&)>& onMatch) {
  if (abort.load(std::memory_order_relaxed)) return;
  DIR* d = ::opendir(dirBytes.constData());
  if (!d) return;  // unreadable or vanished: skipped
  struct stat self;
  if (::fstat(::dirfd(d), &self) != 0 || !visited.insert({self.st_dev, self.st_ino}).second) {
    ::closedir(d);
    return;
  }
  std::vector<QString> files;
  std::vector<QString> folders;
  while (const dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    if (n[0] == '.') continue;  // hidden, and "." / ".."
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN || type == DT_LNK) {
      struct stat st;  // follows links: a link counts as what it points to
      if (::fstatat(::dirfd(d), n, &st, 0) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    QString name;
    if (type == DT_REG) {
      // Only regular files: reading a pipe or a device named like an image would block.
      const char* dot = std::strrchr(n, '.');
      if (dot && AcceptedExtensions(QString::fromUtf8(dot)) && DecodeName(n, name))
        files.push_back(std::move(name));
    } else if (type == DT_DIR) {
      if (DecodeName(n, name)) folders.push_back(std::move(name));
    }
  }
  ::closedir(d);
  std::sort(files.begin(), files.end(), NameLess);
  std::sort(folders.begin(), folders.end(), NameLess);
  for (const QString& f : files) {
    if (abort.load(std::memory_order_relaxed)) return;
    onMatch(dirText, f);
  }
  for (const QString& f : folders) {
    if (abort.load(std::memory_order_relaxed)) return;
    SearchOne(dirBytes + QFile::encodeName(f) + '/', dirText + f + u'/', visited, abort, onMatch);
  }
}

// ---- Row fields ------------------------------------------------------------------------

// Type names by lower-case extension: a search gives thousands of files of a few types.
class TypeNames {
 public:
  QString For(const QString& name) {
    const qsizetype dot = name.lastIndexOf(u'.');
    const QString ext = dot < 0 ? QString() : name.mid(dot + 1).toLower();
    auto it = cache_.constFind(ext);
    if (it == cache_.constEnd()) it = cache_.insert(ext, ShellTypeName(name));
    return *it;
  }

 private:
  QHash<QString, QString> cache_;
};

// The one use of the image reader: width and height from the file's headers, no pixels
// decoded. A fresh record per file, so nothing of an earlier file lingers; a file whose
// information cannot be read is still added, with the size the reader reports (0x0).
QSize ReadImageSize(const QString& path) {
  ImageParams params;
  const FileResult read = ReadImageInfo(path, params);
  (void)read;
  return {params.Width, params.Height};
}

bool IsRegularFile(const QString& path) {
  struct stat st;
  return ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

void SearchImageFolder(const QString& folder, const std::atomic<bool>& abort,
                       const std::function<void(const QString& folder, const QString& name)>& onMatch) {
  QString dir = folder;
  if (!dir.endsWith(u'/')) dir += u'/';
  std::unordered_set<FolderId, FolderIdHash> visited;
  SearchOne(QFile::encodeName(dir), dir, visited, abort, onMatch);
}

// ---- The dialog ------------------------------------------------------------------------

// What the worker thread and the window share. The worker writes the counters and the
// finished rows; the window reads them on its refresh timer.
struct Tfrm_Insert::Work {
  QStringList pending;
  bool checkDuplicates = false;
  QSet<QString> known;  // folded full paths of the rows, when duplicates are checked
  std::function<void(bool, int)> hook;

  std::atomic<bool> abort{false};
  std::atomic<int> phase{0};  // 0 searching, 1 adding
  std::atomic<int> found{0};
  std::atomic<int> current{0};
  std::atomic<int> total{0};
  bool abortedSearch = false;  // written by the worker before it finishes

  std::mutex mutex;
  std::vector<ImageEntry> ready;  // rows read but not yet in the list

  std::thread thread;

  void Run(Tfrm_Insert* dialog);
};

void Tfrm_Insert::Work::Run(Tfrm_Insert* dialog) {
  // Search: files as they are, folders searched, anything else skipped.
  QStringList foundFiles;
  for (const QString& entry : pending) {
    if (abort) break;
    if (entry.isEmpty()) continue;
    const QFileInfo info(entry);
    const QString absolute = QDir::cleanPath(info.absoluteFilePath());
    if (info.isFile()) {
      foundFiles.append(absolute);
    } else if (info.isDir()) {
      SearchImageFolder(absolute, abort, [&](const QString& folder, const QString& name) {
        foundFiles.append(folder + name);
        found.store(int(foundFiles.size()), std::memory_order_relaxed);
        if (hook) hook(false, int(foundFiles.size()));
      });
    }
    found.store(int(foundFiles.size()), std::memory_order_relaxed);
  }
  if (abort) {
    abortedSearch = true;
  } else {
    // Adding: every accepted, still existing, new file becomes a row.
    total.store(int(foundFiles.size()));
    phase.store(1);
    TypeNames types;
    for (int i = 0; i < foundFiles.size(); ++i) {
      if (hook) hook(true, i + 1);
      if (abort) break;
      current.store(i + 1, std::memory_order_relaxed);
      const QString& path = foundFiles[i];
      const qsizetype slash = path.lastIndexOf(u'/');
      ImageEntry e;
      e.Name = path.mid(slash + 1);
      e.Path = path.left(slash + 1);
      if (!IsRegularFile(path) || !AcceptedExtensions(e.Name)) continue;
      if (checkDuplicates) {
        QString key = FoldAsciiLower(path);
        if (known.contains(key)) continue;
        known.insert(std::move(key));
      }
      const QSize size = ReadImageSize(path);
      e.Resolution = QStringLiteral("%1x%2").arg(size.width()).arg(size.height());
      e.WidthKey = size.width();
      e.Type = types.For(e.Name);
      std::lock_guard<std::mutex> lock(mutex);
      ready.push_back(std::move(e));
    }
  }
  QMetaObject::invokeMethod(dialog, &Tfrm_Insert::WorkFinished, Qt::QueuedConnection);
}

Tfrm_Insert::Tfrm_Insert(ImageListModel& list, QStringList pendingFiles, QWidget* parent)
    : QDialog(parent), list_(list), work_(std::make_unique<Work>()) {
  setObjectName(QStringLiteral("frm_Insert"));
  // A caption without a close box: the dialog closes when its work is done.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  LoadTexts();
  setWindowTitle(Texts().adding);
  setModal(true);

  Image1 = new QLabel(this);
  Image1->setObjectName(QStringLiteral("Image1"));
  Image1->setAccessibleName(Texts().searching);
  const int iconSize = style()->pixelMetric(QStyle::PM_LargeIconSize);
  Image1->setPixmap(QIcon::fromTheme(QStringLiteral("edit-find"),
                                     style()->standardIcon(QStyle::SP_FileDialogContentsView))
                        .pixmap(iconSize, iconSize));
  lbl_Add = new QLabel(Texts().searching, this);
  lbl_Add->setObjectName(QStringLiteral("lbl_Add"));
  lbl_Add->setAccessibleName(QStringLiteral("Progress"));
  // Wide enough for the longest count text, so the dialog does not resize while it counts.
  lbl_Add->setMinimumWidth(
      lbl_Add->fontMetrics().horizontalAdvance(Texts().adding + " 1000000 " + Texts().of + " 1000000"));
  btn_Abort = new QPushButton(Texts().abort, this);
  btn_Abort->setObjectName(QStringLiteral("btn_Abort"));
  btn_Abort->setAccessibleName(Texts().abort);
  btn_Abort->setAutoDefault(false);
  connect(btn_Abort, &QPushButton::clicked, this, &Tfrm_Insert::btn_AbortClick);

  auto* top = new QHBoxLayout;
  top->addWidget(Image1);
  top->addWidget(lbl_Add, 1);
  auto* bottom = new QHBoxLayout;
  bottom->addStretch(1);
  bottom->addWidget(btn_Abort);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addLayout(bottom);
  layout->setSizeConstraint(QLayout::SetFixedSize);

  refresh_ = new QTimer(this);
  refresh_->setInterval(kRefreshMs);
  connect(refresh_, &QTimer::timeout, this, &Tfrm_Insert::Refresh);

  work_->pending = std::move(pendingFiles);
  // Decided once, when the dialog is created: duplicates are looked for only when the list
  // already held rows, and then also among the rows this run adds.
  work_->checkDuplicates = list_.Count() > 0;
  if (work_->checkDuplicates) {
    const QStringList paths = list_.FullPaths();
    work_->known.reserve(paths.size());
    for (const QString& p : paths) work_->known.insert(FoldAsciiLower(p));
  }
}

Tfrm_Insert::~Tfrm_Insert() {
  work_->abort = true;
  if (work_->thread.joinable()) work_->thread.join();
}

int Tfrm_Insert::AddedCount() const { return added_; }

void Tfrm_Insert::SetStepHook(std::function<void(bool adding, int number)> hook) {
  work_->hook = std::move(hook);
}

void Tfrm_Insert::btn_AbortClick() { work_->abort = true; }

void Tfrm_Insert::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (started_) return;
  started_ = true;
  // Start once the dialog is on screen.
  QTimer::singleShot(10, this, &Tfrm_Insert::StartWork);
}

void Tfrm_Insert::StartWork() {
  refresh_->start();
  work_->thread = std::thread([this] { work_->Run(this); });
}

void Tfrm_Insert::Refresh() {
  Work& w = *work_;
  if (w.phase.load() == 0) {
    lbl_Add->setText(QStringLiteral("%1 %2 %3").arg(Texts().searching).arg(w.found.load()).arg(Texts().found));
    return;
  }
  if (!addingShown_) {
    addingShown_ = true;
    const int iconSize = style()->pixelMetric(QStyle::PM_LargeIconSize);
    Image1->setPixmap(QIcon::fromTheme(QStringLiteral("list-add"),
                                       style()->standardIcon(QStyle::SP_FileDialogNewFolder))
                          .pixmap(iconSize, iconSize));
    Image1->setAccessibleName(Texts().adding);
  }
  lbl_Add->setText(QStringLiteral("%1 %2 %3 %4")
                       .arg(Texts().adding)
                       .arg(w.current.load())
                       .arg(Texts().of)
                       .arg(w.total.load()));
  std::vector<ImageEntry> rows;
  {
    std::lock_guard<std::mutex> lock(w.mutex);
    rows.swap(w.ready);
  }
  if (!rows.empty()) {
    added_ += int(rows.size());
    list_.AppendMany(std::move(rows));
  }
}

void Tfrm_Insert::WorkFinished() {
  work_->thread.join();
  refresh_->stop();
  // An abort during the search adds nothing; after it, the rows read so far stay.
  if (!work_->abortedSearch) Refresh();
  finished_ = true;
  accept();
}

void Tfrm_Insert::closeEvent(QCloseEvent* event) {
  if (finished_)
    QDialog::closeEvent(event);
  else
    event->ignore();
}

void Tfrm_Insert::reject() {
  if (finished_) QDialog::reject();
}
