// The image list model: rows kept in the order of the current sort state, the comparison
// rule of every column, and the icons and type names of the desktop.
#include "ui/ImageListModel.h"

#include <QFileIconProvider>
#include <QLocale>
#include <QMimeDatabase>

#include <algorithm>
#include <numeric>

namespace {

const char* const kCaptions[ImageListModel::ColumnCount] = {"Name", "Resolution", "Type", "Path"};

// Runs of new rows inserted one model change each; more than this many runs (rows landing
// all over a long list) reset the model once instead.
constexpr size_t kMaxInsertRuns = 32;
// The same for removals of scattered rows.
constexpr size_t kMaxRemoveRuns = 32;

int Sign(int v) { return (v > 0) - (v < 0); }

QString UpperName(const QString& name) {
  static const QLocale locale = QLocale::system();
  return locale.toUpper(name);
}

// Code unit by code unit, ASCII letters folded to upper case.
int CompareFolded(const QString& a, const QString& b) {
  const qsizetype n = std::min(a.size(), b.size());
  const QChar* pa = a.constData();
  const QChar* pb = b.constData();
  for (qsizetype i = 0; i < n; ++i) {
    char16_t ca = pa[i].unicode(), cb = pb[i].unicode();
    if (ca >= u'a' && ca <= u'z') ca = char16_t(ca - 32);
    if (cb >= u'a' && cb <= u'z') cb = char16_t(cb - 32);
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// What a row is compared by in one column, computed once per row for bulk work.
struct SortKey {
  QString text;  // upper-cased Name, or the Type or Path as they are
  int width = 0;
};

SortKey MakeKey(const ImageEntry& e, int column) {
  switch (column) {
    case ImageListModel::ColName: return {UpperName(e.Name), 0};
    case ImageListModel::ColResolution: return {QString(), e.WidthKey};
    case ImageListModel::ColType: return {e.Type, 0};
    case ImageListModel::ColPath: return {e.Path, 0};
    default: return {};
  }
}

int CompareKeys(const SortKey& a, const SortKey& b, int column, bool descending) {
  int r = 0;
  switch (column) {
    case ImageListModel::ColName: r = Sign(a.text.compare(b.text, Qt::CaseSensitive)); break;
    case ImageListModel::ColResolution: r = a.width < b.width ? -1 : (a.width > b.width ? 1 : 0); break;
    case ImageListModel::ColType:
    case ImageListModel::ColPath: r = CompareFolded(a.text, b.text); break;
    default: break;
  }
  return descending ? -r : r;
}

}  // namespace

QString FoldAsciiLower(const QString& s) {
  QString out = s;
  for (QChar& c : out) {
    const char16_t u = c.unicode();
    if (u >= u'A' && u <= u'Z') c = QChar(char16_t(u + 32));
  }
  return out;
}

QString ShellTypeName(const QString& fileName) {
  const QMimeDatabase db;
  return db.mimeTypeForFile(fileName, QMimeDatabase::MatchExtension).comment().left(80);
}

ImageListModel::ImageListModel(QObject* parent) : QAbstractTableModel(parent) {}

int ImageListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : int(rows_.size());
}

int ImageListModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : ColumnCount;
}

QVariant ImageListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= Count()) return {};
  const ImageEntry& e = rows_[size_t(index.row())];
  switch (role) {
    case Qt::DisplayRole:
      switch (index.column()) {
        case ColName: return e.Name;
        case ColResolution: return e.Resolution;
        case ColType: return e.Type;
        case ColPath: return e.Path;
        default: return {};
      }
    case Qt::DecorationRole:
      if (index.column() == ColName) return IconFor(e.Name);
      return {};
    case FullPathRole: return e.FullPath();
    default: return {};
  }
}

QVariant ImageListModel::headerData(int section, Qt::Orientation o, int role) const {
  if (o == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < ColumnCount)
    return QString::fromLatin1(kCaptions[section]);
  return {};
}

Qt::ItemFlags ImageListModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  return Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemNeverHasChildren;
}

QStringList ImageListModel::FullPaths() const {
  QStringList out;
  out.reserve(qsizetype(rows_.size()));
  for (const ImageEntry& e : rows_) out.push_back(e.FullPath());
  return out;
}

int ImageListModel::Compare(const ImageEntry& a, const ImageEntry& b, int column,
                            bool descending) {
  return CompareKeys(MakeKey(a, column), MakeKey(b, column), column, descending);
}

void ImageListModel::ColumnClick(int column) {
  if (column < 0 || column >= ColumnCount) return;
  sortDescending_ = column == sortColumn_ ? !sortDescending_ : false;
  sortColumn_ = column;

  const size_t n = rows_.size();
  std::vector<SortKey> keys;
  keys.reserve(n);
  for (const ImageEntry& e : rows_) keys.push_back(MakeKey(e, column));
  std::vector<int> order(n);
  std::iota(order.begin(), order.end(), 0);
  const bool desc = sortDescending_;
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    return CompareKeys(keys[size_t(a)], keys[size_t(b)], column, desc) < 0;
  });

  emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
  std::vector<int> newRowOf(n);
  std::vector<ImageEntry> sorted;
  sorted.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    newRowOf[size_t(order[i])] = int(i);
    sorted.push_back(std::move(rows_[size_t(order[i])]));
  }
  rows_ = std::move(sorted);
  const QModelIndexList before = persistentIndexList();
  QModelIndexList after;
  after.reserve(before.size());
  for (const QModelIndex& i : before)
    after.push_back(index(newRowOf[size_t(i.row())], i.column()));
  changePersistentIndexList(before, after);
  emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

int ImageListModel::Append(ImageEntry entry) {
  const SortKey key = MakeKey(entry, sortColumn_);
  // The first row that sorts after the new one (rows comparing equal stay before it).
  size_t lo = 0, hi = rows_.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (CompareKeys(key, MakeKey(rows_[mid], sortColumn_), sortColumn_, sortDescending_) < 0)
      hi = mid;
    else
      lo = mid + 1;
  }
  const int row = int(lo);
  beginInsertRows({}, row, row);
  AddPath(entry);
  rows_.insert(rows_.begin() + qsizetype(lo), std::move(entry));
  endInsertRows();
  return row;
}

void ImageListModel::AppendMany(std::vector<ImageEntry> entries) {
  if (entries.empty()) return;
  if (entries.size() == 1) {
    Append(std::move(entries.front()));
    return;
  }
  const int column = sortColumn_;
  const bool desc = sortDescending_;

  // The new rows in sort order; equal ones keep the order they came in, as successive
  // Appends would place them.
  std::vector<SortKey> keys;
  keys.reserve(entries.size());
  for (const ImageEntry& e : entries) keys.push_back(MakeKey(e, column));
  std::vector<size_t> order(entries.size());
  std::iota(order.begin(), order.end(), size_t(0));
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return CompareKeys(keys[a], keys[b], column, desc) < 0;
  });

  // Merge walk: an existing row comes before a new row comparing equal. finalRow[j] is
  // where the j-th new row (in sort order) ends up.
  std::vector<size_t> finalRow(order.size());
  size_t i = 0;
  for (size_t j = 0; j < order.size(); ++j) {
    while (i < rows_.size() &&
           CompareKeys(MakeKey(rows_[i], column), keys[order[j]], column, desc) <= 0)
      ++i;
    finalRow[j] = i + j;
  }
  for (const ImageEntry& e : entries) AddPath(e);

  // Runs of consecutive final rows, each inserted in one change, lowest first: after the
  // earlier runs are in, a run's final row is also its insertion row.
  size_t runs = 1;
  for (size_t j = 1; j < finalRow.size(); ++j)
    if (finalRow[j] != finalRow[j - 1] + 1) ++runs;

  if (!rows_.empty() && runs > kMaxInsertRuns) {
    beginResetModel();
    std::vector<ImageEntry> merged;
    merged.reserve(rows_.size() + entries.size());
    size_t r = 0;
    for (size_t j = 0; j < order.size(); ++j) {
      while (merged.size() < finalRow[j]) merged.push_back(std::move(rows_[r++]));
      merged.push_back(std::move(entries[order[j]]));
    }
    while (r < rows_.size()) merged.push_back(std::move(rows_[r++]));
    rows_ = std::move(merged);
    endResetModel();
    return;
  }
  size_t j = 0;
  while (j < order.size()) {
    size_t end = j + 1;
    while (end < order.size() && finalRow[end] == finalRow[end - 1] + 1) ++end;
    const int first = int(finalRow[j]);
    beginInsertRows({}, first, first + int(end - j) - 1);
    std::vector<ImageEntry> run;
    run.reserve(end - j);
    for (size_t k = j; k < end; ++k) run.push_back(std::move(entries[order[k]]));
    rows_.insert(rows_.begin() + first, std::make_move_iterator(run.begin()),
                 std::make_move_iterator(run.end()));
    endInsertRows();
    j = end;
  }
}

void ImageListModel::RemoveRows(QList<int> rows) {
  rows.erase(std::remove_if(rows.begin(), rows.end(), [this](int r) { return r < 0 || r >= Count(); }),
             rows.end());
  if (rows.isEmpty()) return;
  std::sort(rows.begin(), rows.end(), std::greater<int>());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  if (rows.size() == Count()) {
    Clear();
    return;
  }
  // Runs of consecutive rows, highest first.
  std::vector<std::pair<int, int>> runs;  // (first, last)
  for (int r : rows) {
    if (!runs.empty() && runs.back().first == r + 1)
      runs.back().first = r;
    else
      runs.push_back({r, r});
  }
  if (runs.size() > kMaxRemoveRuns) {
    beginResetModel();
    std::vector<bool> drop(rows_.size(), false);
    for (int r : rows) drop[size_t(r)] = true;
    std::vector<ImageEntry> kept;
    kept.reserve(rows_.size() - size_t(rows.size()));
    for (size_t r = 0; r < rows_.size(); ++r) {
      if (drop[r])
        DropPath(rows_[r]);
      else
        kept.push_back(std::move(rows_[r]));
    }
    rows_ = std::move(kept);
    endResetModel();
    return;
  }
  for (const auto& [first, last] : runs) {
    beginRemoveRows({}, first, last);
    for (int r = first; r <= last; ++r) DropPath(rows_[size_t(r)]);
    rows_.erase(rows_.begin() + first, rows_.begin() + last + 1);
    endRemoveRows();
  }
}

void ImageListModel::Clear() {
  beginResetModel();
  rows_.clear();
  pathCount_.clear();
  endResetModel();
}

bool ImageListModel::ContainsPath(const QString& fullPath) const {
  return pathCount_.contains(FoldAsciiLower(fullPath));
}

void ImageListModel::AddPath(const ImageEntry& e) { ++pathCount_[FoldAsciiLower(e.FullPath())]; }

void ImageListModel::DropPath(const ImageEntry& e) {
  const auto it = pathCount_.find(FoldAsciiLower(e.FullPath()));
  if (it == pathCount_.end()) return;
  if (--it.value() <= 0) pathCount_.erase(it);
}

QIcon ImageListModel::IconFor(const QString& name) const {
  const qsizetype dot = name.lastIndexOf(u'.');
  const QString ext = dot > 0 ? name.mid(dot + 1).toLower() : QString();
  if (const auto it = icons_.constFind(ext); it != icons_.constEnd()) return it.value();
  // The theme's icon for the type the name stands for (what the desktop's file manager
  // shows), else the generic file icon. The file is never opened.
  const QMimeDatabase db;
  const QMimeType type = db.mimeTypeForFile(name, QMimeDatabase::MatchExtension);
  QIcon icon = QIcon::fromTheme(type.iconName());
  if (icon.isNull()) icon = QIcon::fromTheme(type.genericIconName());
  if (icon.isNull()) icon = QFileIconProvider().icon(QAbstractFileIconProvider::File);
  icons_.insert(ext, icon);
  return icon;
}
