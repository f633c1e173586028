#pragma once
// Answering the modal windows an action opens, for the tests of the task commands: every
// message box is recorded and closed with OK; every task editor (or the Tasks dialog) is
// recorded with the tabs it shows and handed to a chooser that names the button to press.
// Buttons are clicked from the event loop, so an OK that raises a box does not block the
// polling timer; an editor that is active again after its button was pressed (a refused
// OK) is cancelled.
#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <functional>

#include "ui/EditorFrame.h"

namespace modaltest {

struct Seen {
  QStringList dialogs;      // objectName of each dialog, or "box: <text>"
  QList<bool> tabsVisible;  // of the last editor: which of its tabs show
};

// `button` gets each new dialog and returns the objectName of the button to press
// ("btn_OK", "btn_Cancel"); empty leaves the dialog to the caller.
inline Seen AnswerModals(const std::function<void()>& action,
                         const std::function<QString(QDialog*)>& button) {
  Seen seen;
  // A dialog already open when the action starts is the caller's.
  QList<QPointer<QWidget>> handled{QApplication::activeModalWidget()};
  bool pressing = false;
  QTimer timer;
  timer.setInterval(5);
  auto press = [&pressing](QDialog* d, const QString& name) {
    auto* b = d->findChild<QPushButton*>(name);
    if (!b) qFatal("no button %s", qPrintable(name));
    pressing = true;
    QMetaObject::invokeMethod(
        b,
        [&pressing, b] {
          pressing = false;
          b->click();
        },
        Qt::QueuedConnection);
  };
  QObject::connect(&timer, &QTimer::timeout, [&] {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || pressing) return;
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
      seen.dialogs << QStringLiteral("box: ") + box->text();
      box->done(QMessageBox::Ok);
      return;
    }
    auto* dialog = qobject_cast<QDialog*>(modal);
    if (!dialog) return;
    if (handled.contains(dialog)) {
      if (dialog != handled.first() && qobject_cast<EditorFrame*>(dialog))
        press(dialog, QStringLiteral("btn_Cancel"));
      return;
    }
    handled << dialog;
    seen.dialogs << dialog->objectName();
    if (auto* editor = qobject_cast<EditorFrame*>(dialog)) {
      seen.tabsVisible.clear();
      for (int i = 0; i < editor->Pages()->count(); ++i) seen.tabsVisible << editor->Pages()->isTabVisible(i);
    }
    const QString name = button(dialog);
    if (!name.isEmpty()) press(dialog, name);
  });
  timer.start();
  action();
  return seen;
}

// Editors answered with OK (`ok`) or Cancel; other dialogs are recorded and left open.
inline Seen AnswerEditors(const std::function<void()>& action, bool ok = true) {
  return AnswerModals(action, [ok](QDialog* d) {
    if (!qobject_cast<EditorFrame*>(d)) return QString();
    return ok ? QStringLiteral("btn_OK") : QStringLiteral("btn_Cancel");
  });
}

}  // namespace modaltest
