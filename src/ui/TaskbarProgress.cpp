#include "ui/TaskbarProgress.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantMap>
#include <algorithm>

TaskbarProgress::TaskbarProgress(QString desktopId)
    : appUri_(QStringLiteral("application://") + desktopId) {}

TaskbarProgress::~TaskbarProgress() { Clear(); }

QString TaskbarProgress::ObjectPath() {
  return QStringLiteral("/com/canonical/unity/launcherentry/pixmill");
}

QString TaskbarProgress::Interface() { return QStringLiteral("com.canonical.Unity.LauncherEntry"); }

void TaskbarProgress::Show(double fraction) {
  if (!(fraction >= 0.0)) fraction = 0.0;  // NaN too
  Send(std::min(fraction, 1.0), true);
  shown_ = true;
}

void TaskbarProgress::Clear() {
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
  signal << appUri_ << properties;
  bus.send(signal);
}
