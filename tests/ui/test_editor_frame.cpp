// The shared frame of the task editors and their numeric field.
#include <QApplication>
#include <QFile>
#include <QFocusEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QtTest>
#include <functional>

#include "editor_checks.h"
#include "ui/EditorFrame.h"
#include "ui/HelpLauncher.h"
#include "ui/IntField.h"

namespace {

using editortest::AnswerBoxes;
using editortest::Boxes;

// Tests the numeric field IntField and the shared dialog frame EditorFrame: which keystrokes the
// field accepts, how it clamps or reports its text when focus leaves, how its range and value are
// kept in order, how OK, Return and Esc reach the frame's Accept hook, how the frame sizes itself
// from its font and content, and the warning shown by its help button. Leave and Type simulate a
// focus change and typing. TestFrame counts Accept calls and returns a fixed answer, so a test can
// see whether OK closes the dialog. Each slot builds its own widgets.
void Leave(QWidget* w, Qt::FocusReason reason = Qt::TabFocusReason) {
  // The event is sent straight to the widget, so real focus does not move. The reason is passed on
  // because the field treats a focus change to another window or a popup differently from leaving
  // the field inside its window.
  QFocusEvent out(QEvent::FocusOut, reason);
  QApplication::sendEvent(w, &out);
}

// The field is cleared first so the keys replace any old text. keyClicks sends one key event per
// character, so the field's filter judges each character as it arrives.
void Type(IntField& f, const QString& keys) {
  f.clear();
  QTest::keyClicks(&f, keys);
}

// Accept is the hook the frame calls on OK or Return. Returning true closes the dialog as
// Accepted; returning false keeps it open.
class TestFrame : public EditorFrame {
 public:
  explicit TestFrame(bool accept) : EditorFrame(QStringLiteral("Test"), nullptr), accept_(accept) {}
  // Counts every Accept call. It is public so a test can tell whether Esc skipped the hook.
  int accepts = 0;

 protected:
  bool Accept() override {
    ++accepts;
    return accept_;
  }

 private:
  bool accept_;
};

}  // namespace

class TestEditorFrame : public QObject {
  Q_OBJECT
 private slots:
  // Each key is judged against the text before it. In -100..512, "--5" keeps one minus because a
  // second one is refused, and "5-" drops the minus because it is not in front.
  void typingKeepsOnlyWhatCanBecomeAWholeNumber() {
    struct Case {
      int min, max;
      const char* keys;
      const char* text;
    } cases[] = {
        {0, 100, "12a3", "123"},     // letters are refused
        {0, 100, " 4.5,6", "456"},   // so are blanks and separators
        {0, 100, "-5", "5"},         // no minus when the range has no negative numbers
        {-100, 100, "-5", "-5"},     // a leading minus where it has
        {-100, 512, "--5", "-5"},    // only one, and only in front
        {-100, 512, "5-", "5"},
        {-100, 512, "+5", "5"},
    };
    for (const Case& c : cases) {
      // The starting value 0 does not matter here, because Type clears the field before typing.
      IntField f(c.min, c.max, 0);
      Type(f, QLatin1String(c.keys));
      QCOMPARE(f.text(), QLatin1String(c.text));
    }
  }

  // In the cases, a text beyond int range still clamps toward its sign: "99999999999999999999"
  // gives 512 and the negative one gives -100. "007" is rewritten as "7". An empty text or a lone
  // "-" shows a Critical box, and Value stays at the earlier value.
  void leavingClampsOrReportsTheText() {
    struct Case {
      int min, max, before;
      const char* text;
      int value;
      const char* shown;
      const char* error;  // nullptr: no box
    } cases[] = {
        {1, 1000, 50, "250", 250, "250", nullptr},
        {1, 1000, 50, "5000", 1000, "1000", nullptr},
        {1, 1000, 50, "0", 1, "1", nullptr},
        {1, 1000, 50, "007", 7, "7", nullptr},
        {-100, 512, 0, "-250", -100, "-100", nullptr},
        {-100, 512, 0, "99999999999999999999", 512, "512", nullptr},
        {-100, 512, 0, "-99999999999999999999", -100, "-100", nullptr},
        // not a whole number: the error, the value stays, the text stays for correcting
        {1, 1000, 50, "", 50, "", "'''' is not a valid integer value"},
        {-100, 100, 7, "-", 7, "-", "''-'' is not a valid integer value"},
    };
    for (const Case& c : cases) {
      IntField f(c.min, c.max, c.before);
      // Exited fires once, with the clamped value, only when leaving succeeds.
      QSignalSpy exited(&f, &IntField::Exited);
      // setText puts the case text in whole rather than key by key.
      f.setText(QLatin1String(c.text));
      const Boxes boxes = AnswerBoxes([&] { Leave(&f); });
      QCOMPARE(f.text(), QLatin1String(c.shown));
      QCOMPARE(f.Value(), c.value);
      if (c.error) {
        QCOMPARE(boxes.texts, QStringList{QLatin1String(c.error)});
        QCOMPARE(boxes.icons.value(0), QMessageBox::Critical);
        QCOMPARE(exited.count(), 0);
      } else {
        QVERIFY(boxes.texts.isEmpty());
        QCOMPARE(exited.count(), 1);
        QCOMPARE(exited.at(0).at(0).toInt(), c.value);
      }
    }
  }

  // An empty text would raise the error box if the field were left within its window, as in the
  // table above. With these two reasons, no box appears and Exited does not fire.
  void focusGoingToAnotherWindowIsNotLeaving() {
    IntField f(1, 100, 5);
    f.setText(QString());
    QSignalSpy exited(&f, &IntField::Exited);
    const Boxes boxes = AnswerBoxes([&] {
      Leave(&f, Qt::ActiveWindowFocusReason);
      Leave(&f, Qt::PopupFocusReason);
    });
    QVERIFY(boxes.texts.isEmpty());
    QCOMPARE(exited.count(), 0);
  }

  // Value() clamps and rewrites the text without any focus change: "300" in 0..255 gives 255, and
  // the field then shows "255".
  void valueReadsTheEditWithoutLeavingIt() {
    IntField f(0, 255, 255);
    Type(f, QStringLiteral("300"));
    QCOMPARE(f.Value(), 255);
    QCOMPARE(f.text(), QStringLiteral("255"));
    Type(f, QStringLiteral("12"));
    QCOMPARE(f.Value(), 12);
    // An empty edit keeps the last value and raises nothing on OK.
    f.clear();
    const Boxes boxes = AnswerBoxes([&] { QCOMPARE(f.Value(), 12); });
    QVERIFY(boxes.texts.isEmpty());
  }

  // IntField(10, 1, 50) swaps the bounds to 1..10 and clamps 50 down to 10. SetRange(5, 8) then
  // pulls the value 1 up to 5. Widening the range to -3 lets a minus be typed.
  void rangeAndValueAreClamped() {
    IntField f(10, 1, 50);  // a reversed range is put in order
    QCOMPARE(f.Minimum(), 1);
    QCOMPARE(f.Maximum(), 10);
    QCOMPARE(f.Value(), 10);
    f.SetValue(-4);
    QCOMPARE(f.text(), QStringLiteral("1"));
    f.SetRange(5, 8);
    QCOMPARE(f.Value(), 5);
    f.SetRange(-3, 8);
    Type(f, QStringLiteral("-2"));
    QCOMPARE(f.Value(), -2);
  }

  void frameButtonsAndKeys() {
    {
      TestFrame frame(true);
      auto* ok = frame.findChild<QPushButton*>(QStringLiteral("btn_OK"));
      // The OK button is the default button, which is why Return in the frame reaches Accept.
      QVERIFY(ok && ok->isDefault());
      QVERIFY(frame.findChild<QTabWidget*>(QStringLiteral("pgc_Main")) == frame.Pages());
      QWidget* page = frame.AddPage(QStringLiteral("General"), QStringLiteral("tab_General"));
      QCOMPARE(page->objectName(), QStringLiteral("tab_General"));
      QCOMPARE(frame.Pages()->tabText(0), QStringLiteral("General"));
      frame.show();
      // With Accept returning true, Return calls it once, sets the result to Accepted and hides
      // the frame.
      QTest::keyClick(&frame, Qt::Key_Return);
      QCOMPARE(frame.accepts, 1);
      QCOMPARE(frame.result(), int(QDialog::Accepted));
      QVERIFY(!frame.isVisible());
    }
    {
      // A refusal keeps the dialog open; Esc cancels without storing.
      TestFrame frame(false);
      frame.show();
      // Accept returns false here, so the click counts one call and the frame stays visible. Esc
      // then rejects without calling Accept again.
      frame.findChild<QPushButton*>(QStringLiteral("btn_OK"))->click();
      QCOMPARE(frame.accepts, 1);
      QVERIFY(frame.isVisible());
      QTest::keyClick(&frame, Qt::Key_Escape);
      QCOMPARE(frame.accepts, 1);
      QCOMPARE(frame.result(), int(QDialog::Rejected));
      QVERIFY(!frame.isVisible());
    }
  }

  // With a font at most 13 pixels high, the frame is exactly 476 by 375 and fixed in size. A
  // taller font scales both sides by height/13. For example, a height of 26 gives scale 2 and a
  // frame of 952 by 750.
  void frameSizeFollowsTheFontAndTheContent() {
    QFont small = QApplication::font();
    small.setPixelSize(9);
    TestFrame frame(true);
    frame.setFont(small);
    // The exact base size below is expected only when the font height is no more than 13, so this
    // check states that precondition.
    QVERIFY(QFontMetrics(small).height() <= 13);
    frame.show();
    QCOMPARE(frame.size(), QSize(476, 375));
    QCOMPARE(frame.minimumSize(), frame.maximumSize());  // fixed
    frame.hide();

    // A font twice as high makes a frame twice as large.
    QFont big = small;
    big.setPixelSize(40);
    frame.setFont(big);
    const double scale = QFontMetrics(big).height() / 13.0;
    frame.show();
    QVERIFY(qAbs(frame.width() - 476 * scale) <= 1);
    QVERIFY(qAbs(frame.height() - 375 * scale) <= 1);
    frame.hide();

    // Content that needs more room than that is never clipped.
    TestFrame wide(true);
    wide.setFont(small);
    QWidget* page = wide.AddPage(QStringLiteral("Page"), QStringLiteral("tab_Page"));
    auto* label = new QLabel(page);
    label->setMinimumSize(700, 500);
    (new QVBoxLayout(page))->addWidget(label);
    wide.show();
    QVERIFY(wide.width() > 700 && wide.height() > 500);
  }

  void helpWithoutTheManualWarnsAndStaysOpen() {
    // The only help folder does not exist, so no manual can be found.
    SetHelpFoldersForTesting({QStringLiteral("/nonexistent/help")});
    QVERIFY(!QFile::exists(HelpFilePath()));
    TestFrame frame(true);
    frame.show();
    // Clicking help shows a Warning box. The frame stays open, and Accept is never called.
    const Boxes boxes = AnswerBoxes([&] { frame.findChild<QPushButton*>(QStringLiteral("btn_Help"))->click(); });
    QCOMPARE(boxes.titles, QStringList{QStringLiteral("Warning")});
    QCOMPARE(boxes.texts, QStringList{QStringLiteral("The help file is not found. Please re-install the program.")});
    QCOMPARE(boxes.icons.value(0), QMessageBox::Warning);
    QVERIFY(frame.isVisible());
    QCOMPARE(frame.accepts, 0);
  }
};

// QTEST_MAIN supplies main with an application object. The moc include is needed because the test
// class is declared in this .cpp file.
QTEST_MAIN(TestEditorFrame)
#include "test_editor_frame.moc"
