/*
 * Shows an image file's properties, either in the desktop file manager's own dialog over the
 * session D-Bus or in this program's window. Tfrm_Properties reads the rows with
 * ReadFileProperties on a worker thread and shows a "Reading..." row until the watcher's finished
 * signal hands the result to Fill, which then emits Loaded. The filter field narrows the rows
 * through a proxy model. ShowImageProperties calls the file manager asynchronously and opens the
 * own window only if that call fails and the parent still lives. ShowFileManagerProperties blocks
 * and reports whether the call succeeded.
 */
#include "ui/unit_Properties.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QPointer>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QStandardItemModel>
#include <QTableView>
#include <QUrl>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

namespace {

// A process-wide switch read by FileManagerOffered; when false, every request goes to the own
// window.
bool g_fileManagerEnabled = true;
const QString kFileManagerService = QStringLiteral("org.freedesktop.FileManager1");

}  // namespace

Tfrm_Properties::Tfrm_Properties(const QString& path, QWidget* parent) : QDialog(parent), path_(path) {
  setObjectName(QStringLiteral("frm_Properties"));
  setWindowTitle(QStringLiteral("Properties of %1").arg(QFileInfo(path).fileName()));
  setSizeGripEnabled(true);
  resize(620, 520);

  auto* layout = new QVBoxLayout(this);
  auto* label = new QLabel(QStringLiteral("&Filter:"), this);
  edt_Filter = new QLineEdit(this);
  edt_Filter->setObjectName(QStringLiteral("edt_Filter"));
  edt_Filter->setAccessibleName(QStringLiteral("Filter"));
  edt_Filter->setPlaceholderText(QStringLiteral("Type to show only the matching rows"));
  edt_Filter->setClearButtonEnabled(true);
  label->setBuddy(edt_Filter);
  auto* filterRow = new QHBoxLayout;
  filterRow->addWidget(label);
  filterRow->addWidget(edt_Filter, 1);
  layout->addLayout(filterRow);

  model_ = new QStandardItemModel(0, 3, this);
  model_->setHorizontalHeaderLabels({QStringLiteral("Group"), QStringLiteral("Name"), QStringLiteral("Value")});
  filter_ = new QSortFilterProxyModel(this);
  filter_->setSourceModel(model_);
  // -1 makes a row match when the text appears in any of its three columns.
  filter_->setFilterKeyColumn(-1);
  filter_->setFilterCaseSensitivity(Qt::CaseInsensitive);

  tbl_Properties = new QTableView(this);
  tbl_Properties->setObjectName(QStringLiteral("tbl_Properties"));
  tbl_Properties->setAccessibleName(QStringLiteral("Properties"));
  tbl_Properties->setModel(filter_);
  tbl_Properties->setEditTriggers(QAbstractItemView::NoEditTriggers);
  tbl_Properties->setSelectionBehavior(QAbstractItemView::SelectRows);
  tbl_Properties->setAlternatingRowColors(true);
  tbl_Properties->setWordWrap(false);
  tbl_Properties->verticalHeader()->hide();
  tbl_Properties->horizontalHeader()->setStretchLastSection(true);
  tbl_Properties->setColumnWidth(0, 90);
  tbl_Properties->setColumnWidth(1, 170);
  layout->addWidget(tbl_Properties, 1);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
  QPushButton* close = buttons->button(QDialogButtonBox::Close);
  close->setObjectName(QStringLiteral("btn_Close"));
  close->setAccessibleName(QStringLiteral("Close"));
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);

  connect(edt_Filter, &QLineEdit::textChanged, this, &Tfrm_Properties::edt_FilterChanged);
  // A placeholder row that Fill removes once the rows arrive.
  model_->appendRow({new QStandardItem(QString()), new QStandardItem(QStringLiteral("Reading...")),
                     new QStandardItem(QString())});
  // The connection is made before setFuture, so a read that has already finished still emits
  // finished.
  connect(&watcher_, &QFutureWatcherBase::finished, this, [this] { Fill(watcher_.result()); });
  watcher_.setFuture(QtConcurrent::run(ReadFileProperties, path_));
  edt_Filter->setFocus();
}

// Closing the window during a slow read waits here until the read has ended.
Tfrm_Properties::~Tfrm_Properties() { watcher_.waitForFinished(); }

void Tfrm_Properties::edt_FilterChanged(const QString& text) {
  // Surrounding spaces do not hide rows; an empty text shows every row.
  filter_->setFilterFixedString(text.trimmed());
}

void Tfrm_Properties::Fill(const std::vector<PropertyRow>& rows) {
  // This also removes the placeholder row; each call replaces the whole table.
  model_->removeRows(0, model_->rowCount());
  for (const PropertyRow& r : rows) {
    auto* value = new QStandardItem(r.value);
    // Rows do not wrap, so values longer than 60 characters carry their full text as a tooltip; a
    // 61-character value gets one, a 60-character value does not.
    value->setToolTip(r.value.size() > 60 ? r.value : QString());
    model_->appendRow({new QStandardItem(r.group), new QStandardItem(r.name), value});
  }
  tbl_Properties->resizeRowsToContents();
  loaded_ = true;
  emit Loaded();
}

void SetFileManagerPropertiesEnabled(bool enabled) { g_fileManagerEnabled = enabled; }

namespace {

// True when a file manager on the session bus owns or can be started for the name.
bool FileManagerOffered(QDBusConnection& bus) {
  if (!g_fileManagerEnabled || !bus.isConnected() || !bus.interface()) return false;
  // Calling a name nobody owns or can start would only wait for the bus's error.
  if (bus.interface()->isServiceRegistered(kFileManagerService).value()) return true;
  // The name is not owned now, but the bus can start a service for it on demand.
  return bus.interface()->activatableServiceNames().value().contains(kFileManagerService);
}

QDBusMessage PropertiesCall(const QString& path) {
  QDBusMessage call = QDBusMessage::createMethodCall(kFileManagerService, QStringLiteral("/org/freedesktop/FileManager1"),
                                                     kFileManagerService, QStringLiteral("ShowItemProperties"));
  // The arguments are a list of file URIs and an empty startup id.
  call << QStringList{QUrl::fromLocalFile(path).toString()} << QString();
  return call;
}

Tfrm_Properties* ShowOwnProperties(const QString& path, QWidget* parent) {
  auto* window = new Tfrm_Properties(path, parent);
  // The window deletes itself when closed, so callers must not keep or free the returned pointer.
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->show();
  return window;
}

}  // namespace

bool ShowFileManagerProperties(const QString& path) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!FileManagerOffered(bus)) return false;
  // Blocks the caller for up to 5000 ms; a timeout or an error reply yields false.
  return bus.call(PropertiesCall(path), QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage;
}

Tfrm_Properties* ShowImageProperties(const QString& path, QWidget* parent) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!FileManagerOffered(bus)) return ShowOwnProperties(path, parent);
  // The call runs while the window stays responsive; should the file manager answer with
  // an error, this program's window follows.
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(PropertiesCall(path), 10000), parent);
  // The QPointer turns null if the parent dies before the reply, so no window is opened for a
  // destroyed parent; a null parent never gets the fallback window.
  QPointer<QWidget> owner(parent);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [watcher, path, owner] {
    // deleteLater is used because the watcher is still inside its own signal.
    watcher->deleteLater();
    if (watcher->isError() && owner) ShowOwnProperties(path, owner);
  });
  return nullptr;
}
