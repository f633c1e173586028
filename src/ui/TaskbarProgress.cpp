#include "ui/TaskbarProgress.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QGuiApplication>
#include <QVariantMap>
#include <algorithm>

namespace {
// The entry the dock knows the program by: the desktop file installed with it.
QString DesktopEntry(const QString& desktopId) {
  // An explicit id wins. Otherwise ".desktop" is appended to the application's desktop file name,
  // or to a fixed name when none is set.
  if (!desktopId.isEmpty()) return desktopId;
  QString name = QGuiApplication::desktopFileName();
  if (name.isEmpty()) name = QStringLiteral("io.github.pixmill.Pixmill");
  return name + QStringLiteral(".desktop");
}
}  // namespace

TaskbarProgress::TaskbarProgress(QString desktopId)
    : appUri_(QStringLiteral("application://") + DesktopEntry(desktopId)) {}

TaskbarProgress::~TaskbarProgress() { Clear(); }

QString TaskbarProgress::ObjectPath() {
  return QStringLiteral("/com/canonical/unity/launcherentry/pixmill");
}

QString TaskbarProgress::Interface() { return QStringLiteral("com.canonical.Unity.LauncherEntry"); }

void TaskbarProgress::Show(double fraction) {
  // NaN fails every comparison, so it becomes 0 just like negatives; 2.5 is then capped to 1.
  if (!(fraction >= 0.0)) fraction = 0.0;  // NaN too
  Send(std::min(fraction, 1.0), true);
  // shown_ is set even when no bus is connected, so a later Clear() still tries to hide.
  shown_ = true;
}

void TaskbarProgress::Clear() {
  // Without a prior Show() nothing is sent, so destroying an unused object stays silent.
  if (!shown_) return;
  Send(0.0, false);
  shown_ = false;
}

void TaskbarProgress::Send(double fraction, bool visible) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  QDBusMessage signal =
      QDBusMessage::createSignal(ObjectPath(), Interface(), QStringLiteral("Update"));
  QVariantMap properties;
  properties.insert(QStringLiteral("progress"), fraction);
  properties.insert(QStringLiteral("progress-visible"), visible);
  // Signal arguments in order: the app URI, then the property map.
  signal << appUri_ << properties;
  bus.send(signal);
}
