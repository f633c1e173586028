#pragma once
// The image list: the one store of the rows a batch run processes, in their displayed
// order. Row i is image i of a run; the report view (lw_Files, a QTreeView) and the
// thumbnail grid (lw_Thumbs, a QListView in icon mode) are both views of this model.
//
// The list keeps itself sorted by the current sort state as rows arrive (each new row is
// inserted where the comparison places it); removing rows never re-sorts. Duplicate
// detection uses a hash set of full paths with the ASCII letters folded to lower case, so
// adding n files to a list of m rows costs O(n + m).
//
// Roles: DisplayRole gives each column's text, DecorationRole (column 0) the desktop's icon
// for a file of that name (looked up by the name's type, without opening the file, cached
// per extension), FullPathRole the row's full path. The header shows no sort arrow by
// itself: the report view connects its header's sectionClicked(column) to ColumnClick and
// then sets the header's indicator to SortColumn() / SortOrder().
#include <QAbstractTableModel>
#include <QHash>
#include <QIcon>
#include <QSet>
#include <QString>
#include <vector>

struct ImageEntry {
  QString Name;        // file name with extension
  QString Resolution;  // "1600x1200"
  QString Type;        // the desktop's type description of the extension
  QString Path;        // folder, ending with '/'
  int WidthKey = 0;    // width, the sort key of the Resolution column
  QString FullPath() const { return Path + Name; }
};

class ImageListModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  enum Column { ColName = 0, ColResolution = 1, ColType = 2, ColPath = 3, ColumnCount = 4 };
  // Role giving the row's full path (both views).
  static constexpr int FullPathRole = Qt::UserRole + 1;

  explicit ImageListModel(QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation o, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

  int Count() const { return int(rows_.size()); }
  const ImageEntry& At(int row) const { return rows_[size_t(row)]; }
  QStringList FullPaths() const;

  // lw_FilesCompare: below, equal to or above zero.
  static int Compare(const ImageEntry& a, const ImageEntry& b, int column, bool descending);
  int SortColumn() const { return sortColumn_; }
  bool SortDescending() const { return sortDescending_; }
  Qt::SortOrder SortOrder() const {
    return sortDescending_ ? Qt::DescendingOrder : Qt::AscendingOrder;
  }
  // lw_FilesColumnClick: same column inverts the order, another sorts ascending; the whole
  // list is re-sorted in one layout change (selections and current items follow their rows).
  // A column outside 0..3 is ignored.
  void ColumnClick(int column);

  // Inserts the row where the current sort state places it (after rows comparing equal);
  // returns its index.
  int Append(ImageEntry entry);
  // Appends many rows in one model change (each placed as Append would).
  void AppendMany(std::vector<ImageEntry> entries);
  // Deletes the given rows (any order, duplicates ignored), highest index first.
  void RemoveRows(QList<int> rows);
  void Clear();
  // True when a row has this full path, ASCII letters compared without case.
  bool ContainsPath(const QString& fullPath) const;

 private:
  QIcon IconFor(const QString& name) const;
  void AddPath(const ImageEntry& e);
  void DropPath(const ImageEntry& e);

  std::vector<ImageEntry> rows_;
  QHash<QString, int> pathCount_;  // folded full path -> rows holding it
  int sortColumn_ = ColName;
  bool sortDescending_ = false;
  mutable QHash<QString, QIcon> icons_;  // lower-case extension -> icon
};

// ASCII letters folded to lower case, other characters unchanged.
QString FoldAsciiLower(const QString& s);

// The desktop's description of the file type of `fileName` (the Type column), looked up by
// the name alone, without opening the file, at most 80 characters. Thread-safe (the adding
// worker calls it).
QString ShellTypeName(const QString& fileName);
