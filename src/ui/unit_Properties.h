#pragma once
// Image Properties: the file manager's property sheet of a file when the desktop offers one
// (org.freedesktop.FileManager1.ShowItemProperties over the session bus, only when that
// name is owned or can be activated), otherwise this program's own window.
//
// The window lists ReadFileProperties (file, picture, EXIF, XMP, IPTC, ICC profile,
// comments) in a three-column table (Group, Name, Value) with a filter field above it: the
// rows whose group, name or value hold the typed text (any case) stay. The file is read on
// a worker thread; the table shows "Reading..." until the rows arrive. The window is not
// modal and deletes itself when closed when created by ShowImageProperties.
#include <QDialog>
#include <QFutureWatcher>
#include <vector>

#include "imagefiles/FileProperties.h"

class QLabel;
class QLineEdit;
class QSortFilterProxyModel;
class QStandardItemModel;
class QTableView;

class Tfrm_Properties : public QDialog {
  Q_OBJECT
 public:
  explicit Tfrm_Properties(const QString& path, QWidget* parent = nullptr);
  ~Tfrm_Properties() override;

  QString FilePath() const { return path_; }
  // True once the rows are in the table.
  bool IsLoaded() const { return loaded_; }

 signals:
  void Loaded();

 private slots:
  void edt_FilterChanged(const QString& text);

 private:
  void Fill(const std::vector<PropertyRow>& rows);

  QString path_;
  bool loaded_ = false;
  QFutureWatcher<std::vector<PropertyRow>> watcher_;
  QLineEdit* edt_Filter;
  QTableView* tbl_Properties;
  QStandardItemModel* model_;
  QSortFilterProxyModel* filter_;
};

// Whether the file manager's property sheet may be asked for (on by default; tests turn it
// off so that they always get this program's window).
void SetFileManagerPropertiesEnabled(bool enabled);
// Asks the file manager to show the properties of `path`; false when no file manager on
// the session bus offers it (nothing was shown).
bool ShowFileManagerProperties(const QString& path);
// The file manager's sheet, else a new Tfrm_Properties shown without modality. Returns that
// window, or null when the request went to the file manager (whose error reply, should it
// come, opens this program's window then).
Tfrm_Properties* ShowImageProperties(const QString& path, QWidget* parent);
