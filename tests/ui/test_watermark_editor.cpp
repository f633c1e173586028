// The Watermark editor driven by objectName, offscreen: opening with stored values (also
// values no field can show), leaving fields, OK and its caption or refusal, Cancel, the
// memo's line breaks, the font and colour dialogs, the image chooser and its preview, and
// one edit whose run gives the same files as the command line with the same values.
#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QFileDialog>
#include <QFontDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTemporaryDir>
#include <climits>
#include <optional>
#include <sys/stat.h>

#include "editor_checks.h"
#include "imagefiles/FormatRegistry.h"
#include "tasks/TaskList.h"
#include "ui/unit_Watermark.h"

using namespace editortest;

namespace {

// Runs `action`; the first modal dialog of type D that opens meanwhile is handed to `drive`,
// which closes it.
template <class D>
void WithModal(const std::function<void()>& action, const std::function<void(D*)>& drive) {
  // Set once the first dialog of type D has been handed to drive, so later ticks ignore every
  // dialog, including further ones the same action opens.
  bool driven = false;
  QTimer timer;
  // The timer only fires while action() runs an event loop, such as the loop of the modal dialog
  // it opens; polling every 5 ms finds the dialog soon after it becomes active.
  timer.setInterval(5);
  QObject::connect(&timer, &QTimer::timeout, [&] {
    auto* dlg = qobject_cast<D*>(QApplication::activeModalWidget());
    // A modal widget of another type, or none, is skipped, and the timer keeps polling until a D
    // appears.
    if (!dlg || driven) return;
    driven = true;
    drive(dlg);
  });
  timer.start();
  action();
  // Fails when action() returned without a D ever becoming the active modal widget. The timer
  // stops when it goes out of scope at the end of this function.
  QVERIFY2(driven, "the dialog did not open");
}

// Reads the text the field shows, not a clamped value, so it can check what the user sees.
QString FieldText(Tfrm_Watermark& dlg, const char* name) { return Find<QLineEdit>(dlg, name)->text(); }
int Index(Tfrm_Watermark& dlg, const char* name) { return Find<QComboBox>(dlg, name)->currentIndex(); }

// A click runs the editor's OK handler directly, so this works whether or not the dialog was
// shown.
void ClickOk(Tfrm_Watermark& dlg) { Find<QPushButton>(dlg, "btn_OK")->click(); }

}  // namespace

// Each private slot is one test function; every case builds its own TaskSettings and TaskList and
// an editor over them, so no state carries from one case to the next.
class TestWatermarkEditor : public QObject {
  Q_OBJECT

 private slots:
  void controlsAndPages() {
    TaskSettings settings;
    TaskList tasks;
    Tfrm_Watermark dlg(settings, tasks);
    QCOMPARE(dlg.windowTitle(), QStringLiteral("Watermark"));
    // The Image page comes first and is current when the editor opens.
    auto* pages = Find<QTabWidget>(dlg, "pgc_Main");
    QCOMPARE(pages->count(), 2);
    QCOMPARE(pages->tabText(0), QStringLiteral("Image"));
    QCOMPARE(pages->tabText(1), QStringLiteral("Text"));
    QCOMPARE(pages->currentIndex(), 0);
    // Both position combos, on the Image page and on the Text page, offer the same nine entries;
    // only the first, middle and last texts are checked.
    for (const char* combo : {"cb_Position", "cb_Position1"}) {
      auto* cb = Find<QComboBox>(dlg, combo);
      QCOMPARE(cb->count(), 9);
      QCOMPARE(cb->itemText(0), QStringLiteral("Top Left"));
      QCOMPARE(cb->itemText(4), QStringLiteral("Center"));
      QCOMPARE(cb->itemText(8), QStringLiteral("Bottom Right"));
    }
    // Each IntField is checked against its own Minimum and Maximum; these bounds are the ones the
    // clamping cases below rely on.
    struct Range {
      const char* field;
      int min, max;
    } ranges[] = {{"txt_Opacity", 0, 255}, {"txt_MarginX", 0, 9999}, {"txt_MarginY", 0, 9999},
                  {"txt_MarginX1", 0, 9999}, {"txt_MarginY1", 0, 9999}, {"txt_Rotate", 0, 360}};
    for (const Range& r : ranges) {
      auto* f = Find<IntField>(dlg, r.field);
      // The field name is the failure message, so a wrong range names its field.
      QVERIFY2(f->Minimum() == r.min && f->Maximum() == r.max, r.field);
    }
    // Every field is reached through its label.
    struct Buddy {
      const char* label;
      const char* field;
    } buddies[] = {{"lbl_Image", "txt_Image"},       {"lbl_Position", "cb_Position"},
                   {"lbl_Opacity", "txt_Opacity"},   {"lbl_MarginX", "txt_MarginX"},
                   {"lbl_MarginY", "txt_MarginY"},   {"lbl_Text", "mem_Text"},
                   {"lbl_Position1", "cb_Position1"}, {"lbl_MarginX1", "txt_MarginX1"},
                   {"lbl_MarginY1", "txt_MarginY1"}, {"lbl_Rotate", "txt_Rotate"}};
    // A label whose buddy is its field passes keyboard focus to that field through the label's
    // mnemonic.
    for (const Buddy& b : buddies)
      QVERIFY2(Find<QLabel>(dlg, b.label)->buddy() == Find<QWidget>(dlg, b.field), b.label);
    QCOMPARE(Find<QCheckBox>(dlg, "chk_Filename")->text(), QStringLiteral("Use file name as text"));
    QCOMPARE(Find<QPushButton>(dlg, "btn_Font")->text(), QStringLiteral("Font..."));
    QCOMPARE(Find<QPushButton>(dlg, "btn_Browse")->text(), QStringLiteral("..."));
  }

  // Tab visits each page's controls from top to bottom, then OK, Cancel and Help.
  void tabOrderFollowsTheLayout() {
    TaskSettings settings;
    TaskList tasks;
    Tfrm_Watermark dlg(settings, tasks);
    // The editor's own controls (named by kind) that Tab stops at, in order.
    auto stops = [&] {
      // Only objectNames with one of these prefixes count, so widgets Qt adds on its own, without
      // such names, are left out of the order.
      static const QRegularExpression own(QStringLiteral("^(txt|btn|cb|mem|chk)_"));
      QStringList names;
      // The walk follows the focus chain from the dialog until it comes back to the dialog.
      // isVisibleTo drops the controls of the page that is not current, so the result depends on
      // the selected tab even though the dialog is never shown.
      for (QWidget* w = dlg.nextInFocusChain(); w && w != &dlg; w = w->nextInFocusChain())
        if ((w->focusPolicy() & Qt::TabFocus) && w->isVisibleTo(&dlg) && own.match(w->objectName()).hasMatch())
          names << w->objectName();
      return names.join(QLatin1Char(' '));
    };
    QCOMPARE(stops(), QStringLiteral("txt_Image btn_Browse cb_Position txt_Opacity txt_MarginX txt_MarginY "
                                     "btn_OK btn_Cancel btn_Help"));
    // After switching to the Text page, the Image page's controls are hidden and drop out of the
    // chain, and the Text page's controls take their place before the buttons.
    Find<QTabWidget>(dlg, "pgc_Main")->setCurrentIndex(1);
    QCOMPARE(stops(), QStringLiteral("mem_Text btn_Font btn_FontColor chk_Filename cb_Position1 txt_Rotate "
                                     "txt_MarginX1 txt_MarginY1 btn_OK btn_Cancel btn_Help"));
  }

  // The fields show the stored values, brought into their ranges; OK without a change
  // stores what they show, so the engine gets no value the editor could not show.
  void opensWithStoredValuesInRange() {
    // Each case fills stored settings and lists what every control must show: both combo indices,
    // the numeric fields, and the font summary from lbl_FontName.
    struct Case {
      const char* name;
      std::function<void(TaskSettings&)> stored;
      int position, opacity, marginX, marginY, position1, marginX1, marginY1, rotate;
      const char* font;
    } cases[] = {
        {"defaults", [](TaskSettings&) {}, 8, 255, 0, 0, 8, 0, 0, 0, "Tahoma, 19 px"},
        {"values",
         [](TaskSettings& s) {
           s.ImagePosition = 3, s.ImageOpacity = 10, s.ImageX = 7, s.ImageY = 9999;
           s.TextPosition = 0, s.TextX = 1, s.TextY = 2, s.TextRotate = 360;
           s.WatermarkFont = {QStringLiteral("DejaVu Serif"), 40, 0x123456, true, true, true, true, 0};
         },
         3, 10, 7, 9999, 0, 1, 2, 360, "DejaVu Serif, 40 px, Bold, Italic, Underline, Strikeout"},
        {"above the ranges",
         [](TaskSettings& s) {
           // Each value lies past its range: 9 is one past the last combo index 8, and 1000 is far
           // past it. A pixel height of 100000 is cut to 683 px, the largest height the font size
           // conversion allows.
           s.ImagePosition = 9, s.ImageOpacity = 300, s.ImageX = 10000, s.ImageY = INT_MAX;
           s.TextPosition = 1000, s.TextX = 20000, s.TextY = 10000, s.TextRotate = 361;
           s.WatermarkFont.PixelHeight = 100000;
         },
         8, 255, 9999, 9999, 8, 9999, 9999, 360, "Tahoma, 683 px"},
        {"below the ranges",
         [](TaskSettings& s) {
           // Below the ranges, each value is raised to the lower bound, 0, and a pixel height of 0
           // becomes 1 px.
           s.ImagePosition = -1, s.ImageOpacity = -1, s.ImageX = -5, s.ImageY = INT_MIN;
           s.TextPosition = INT_MIN, s.TextX = -1, s.TextY = -2, s.TextRotate = -90;
           s.WatermarkFont.PixelHeight = 0;
         },
         0, 0, 0, 0, 0, 0, 0, 0, "Tahoma, 1 px"},
        {"negative height is the same height",
         [](TaskSettings& s) { s.WatermarkFont.PixelHeight = -25; }, 8, 255, 0, 0, 8, 0, 0, 0,
         "Tahoma, 25 px"},
    };
    for (const Case& c : cases) {
      TaskSettings settings;
      // A text is stored so that OK is not refused for having neither image nor text.
      settings.WatermarkText = QStringLiteral("x");
      c.stored(settings);
      TaskList tasks;
      Tfrm_Watermark dlg(settings, tasks);
      QVERIFY2(Index(dlg, "cb_Position") == c.position, c.name);
      QVERIFY2(FieldText(dlg, "txt_Opacity") == QString::number(c.opacity), c.name);
      QVERIFY2(FieldText(dlg, "txt_MarginX") == QString::number(c.marginX), c.name);
      QVERIFY2(FieldText(dlg, "txt_MarginY") == QString::number(c.marginY), c.name);
      QVERIFY2(Index(dlg, "cb_Position1") == c.position1, c.name);
      QVERIFY2(FieldText(dlg, "txt_MarginX1") == QString::number(c.marginX1), c.name);
      QVERIFY2(FieldText(dlg, "txt_MarginY1") == QString::number(c.marginY1), c.name);
      QVERIFY2(FieldText(dlg, "txt_Rotate") == QString::number(c.rotate), c.name);
      QVERIFY2(Find<QLabel>(dlg, "lbl_FontName")->text() == QLatin1String(c.font), c.name);

      // OK without edits writes back the clamped values, so the settings afterwards equal what the
      // fields showed and never the out-of-range input.
      ClickOk(dlg);
      QVERIFY2(settings.ImagePosition == c.position && settings.ImageOpacity == c.opacity &&
                   settings.ImageX == c.marginX && settings.ImageY == c.marginY &&
                   settings.TextPosition == c.position1 && settings.TextX == c.marginX1 &&
                   settings.TextY == c.marginY1 && settings.TextRotate == c.rotate,
               c.name);
      QVERIFY2(WatermarkFontSummary(settings.WatermarkFont) == QLatin1String(c.font), c.name);
      // The accepted OK added exactly one task entry to the empty list.
      QVERIFY2(tasks.Count() == 1, c.name);
    }
  }

  // OK stores the fields, then adds the entry with the caption of the path, text and
  // option, or refuses: the warning, the dialog stays open, the list is untouched and the
  // fields stay stored (also after Cancel).
  void okCaptionOrRefusal() {
    // A nullptr caption marks the single case OK must refuse. Any non-empty text, even spaces or a
    // lone newline, counts as text, the file-name option alone counts as text, and any non-empty
    // path counts as an image, even a missing file or a single space.
    struct Case {
      const char* path;
      const char* text;
      bool asFilename;
      const char* caption;  // nullptr: refused
    } cases[] = {
        {"", "Copyright", false, "Watermark (Text)"},
        {"", "", true, "Watermark (Text)"},
        {"/no/such/mark.png", "", false, "Watermark (Image)"},
        {"mark.png", "Copyright", true, "Watermark (Image, Text)"},
        {"", "   ", false, "Watermark (Text)"},
        {" ", "", false, "Watermark (Image)"},
        {"", "\n", false, "Watermark (Text)"},
        {"", "", false, nullptr},
    };
    for (const Case& c : cases) {
      // Path, text and option are joined into a failure message that names the case.
      const QString what = QStringLiteral("%1|%2|%3").arg(c.path, c.text).arg(c.asFilename);
      TaskSettings settings;
      // Old values that differ from every case prove the fields are written over them, even when
      // OK is refused.
      settings.WatermarkImagePath = QStringLiteral("old.png");
      settings.WatermarkText = QStringLiteral("old");
      TaskList tasks;
      // An unchecked watermark entry already exists before a second entry, so an accepted OK must
      // update that entry, caption and check, rather than add a third.
      tasks.AddTaskEntry(QStringLiteral("watermark"), QStringLiteral("Watermark (Image, Text)"));
      tasks.SetChecked(0, false);
      tasks.AddTaskEntry(QStringLiteral("resize"), QStringLiteral("Resize (50%)"));
      // A snapshot of the list, compared after a refusal and after the Cancel that follows it.
      const std::vector<TaskEntry> before = tasks.Entries();

      Tfrm_Watermark dlg(settings, tasks);
      // Shown so that isVisible tells whether OK closed the dialog.
      dlg.show();
      Find<QLineEdit>(dlg, "txt_Image")->setText(QLatin1String(c.path));
      Find<QPlainTextEdit>(dlg, "mem_Text")->setPlainText(QLatin1String(c.text));
      Find<QCheckBox>(dlg, "chk_Filename")->setChecked(c.asFilename);
      // A field outside the image/text test, used to show that all fields are stored before the
      // check that may refuse.
      Find<IntField>(dlg, "txt_Opacity")->SetValue(77);
      // Captures the texts and titles of the message boxes the OK click opens, so the refusal
      // warning can be compared.
      const Boxes boxes = AnswerBoxes([&] { ClickOk(dlg); });

      QVERIFY2(settings.WatermarkImagePath == QLatin1String(c.path), qPrintable(what));
      // The memo's LF line breaks are stored as CR LF.
      QVERIFY2(settings.WatermarkText == QString::fromLatin1(c.text).replace("\n", "\r\n"), qPrintable(what));
      QVERIFY2(settings.AsFilename == c.asFilename && settings.ImageOpacity == 77, qPrintable(what));
      if (c.caption) {
        QVERIFY2(boxes.texts.isEmpty(), qPrintable(what));
        // An accepted OK hides the dialog with the Accepted result.
        QVERIFY2(!dlg.isVisible() && dlg.result() == QDialog::Accepted, qPrintable(what));
        QVERIFY2(tasks.Count() == 2, qPrintable(what));
        // The count is still 2 and the existing watermark entry carries the new caption and is
        // checked again.
        const TaskEntry& e = tasks.At(tasks.IndexOf(QStringLiteral("watermark")));
        QVERIFY2(e.caption == QLatin1String(c.caption) && e.checked, qPrintable(what));
      } else {
        QCOMPARE(boxes.texts, QStringList{QStringLiteral("Please specify watermark image or text.")});
        QCOMPARE(boxes.titles, QStringList{QStringLiteral("Warning")});
        QVERIFY(dlg.isVisible());
        // A refused OK leaves the task list exactly as it was.
        QVERIFY(tasks.Entries() == before);
        Find<QPushButton>(dlg, "btn_Cancel")->click();
        QVERIFY(!dlg.isVisible());
        // Cancel after a refusal does not restore old.png and old. The empty values the refused OK
        // stored remain, and so does opacity 77.
        QVERIFY(settings.WatermarkImagePath.isEmpty() && settings.WatermarkText.isEmpty());
        QCOMPARE(settings.ImageOpacity, 77);
        QVERIFY(tasks.Entries() == before);
      }
    }
  }

  void cancelStoresNothing() {
    TaskSettings settings;
    settings.WatermarkText = QStringLiteral("keep");
    // A copy to compare against: Cancel must leave every setting unchanged, whatever was edited.
    const TaskSettings before = settings;
    TaskList tasks;
    Tfrm_Watermark dlg(settings, tasks);
    dlg.show();
    Find<QLineEdit>(dlg, "txt_Image")->setText(QStringLiteral("/x.png"));
    Find<QPlainTextEdit>(dlg, "mem_Text")->setPlainText(QStringLiteral("changed"));
    Find<IntField>(dlg, "txt_Rotate")->SetValue(45);
    Find<QCheckBox>(dlg, "chk_Filename")->setChecked(true);
    Find<QPushButton>(dlg, "btn_Cancel")->click();
    QVERIFY(settings == before);
    QVERIFY(tasks.IsEmpty());
  }

  // Leaving a field clamps it and shows the clamped value; text that is no number is
  // reported and the value kept. A field typed into but not left is read (clamped) on OK.
  void fieldsClampWhenLeftAndOnOk() {
    // A case gives the field, the typed text, and whether focus leaves it. When it leaves, it
    // gives the text shown and any error message. It also names the member OK stores into and the
    // value expected there.
    struct Case {
      const char* field;
      const char* typed;
      bool leave;
      const char* shown;  // after leaving; nullptr when not left
      int TaskSettings::*stored;
      int value;
      const char* error;
    } cases[] = {
        {"txt_Opacity", "300", true, "255", &TaskSettings::ImageOpacity, 255, nullptr},
        {"txt_Opacity", "0", true, "0", &TaskSettings::ImageOpacity, 0, nullptr},
        {"txt_MarginX", "10000", true, "9999", &TaskSettings::ImageX, 9999, nullptr},
        {"txt_MarginY", "0042", true, "42", &TaskSettings::ImageY, 42, nullptr},
        {"txt_MarginX1", "99999999999", true, "9999", &TaskSettings::TextX, 9999, nullptr},
        {"txt_MarginY1", "12345", false, nullptr, &TaskSettings::TextY, 9999, nullptr},
        {"txt_Rotate", "361", true, "360", &TaskSettings::TextRotate, 360, nullptr},
        {"txt_Rotate", "-5", false, nullptr, &TaskSettings::TextRotate, 5, nullptr},
        {"txt_MarginX", "", true, "", &TaskSettings::ImageX, 12, "'''' is not a valid integer value"},
    };
    for (const Case& c : cases) {
      const QString what = QStringLiteral("%1 '%2'").arg(c.field, c.typed);
      TaskSettings settings;
      // A known ImageX so the case with no number can show that the old value is kept.
      settings.ImageX = 12;
      settings.WatermarkText = QStringLiteral("t");
      TaskList tasks;
      Tfrm_Watermark dlg(settings, tasks);
      auto* field = Find<IntField>(dlg, c.field);
      Type(field, QLatin1String(c.typed));
      if (c.leave) {
        const Boxes boxes = AnswerBoxes([&] { Leave(field); });
        QVERIFY2(boxes.texts == (c.error ? QStringList{QLatin1String(c.error)} : QStringList{}), qPrintable(what));
        QVERIFY2(field->text() == QLatin1String(c.shown), qPrintable(what));
      }
      // OK runs under AnswerBoxes in case it reports text that is no number, so the test cannot
      // block on a message box.
      AnswerBoxes([&] { ClickOk(dlg); });
      // Reads the member named by the case through the pointer-to-member.
      QVERIFY2(settings.*c.stored == c.value, qPrintable(what));
    }
  }

  // The memo shows a stored text line by line whatever breaks it (CR LF, CR, LF) and OK
  // stores its lines joined by CR LF, every other character as it was.
  void memoTextRoundTrip() {
    // A non-breaking space must not be treated as a line break and must survive unchanged.
    const QString nbsp(QChar(0x00A0));
    struct Case {
      QString stored;
      int lines;
      QString afterOk;
    } cases[] = {
        {QStringLiteral("one"), 1, QStringLiteral("one")},
        {QStringLiteral("a\r\nb"), 2, QStringLiteral("a\r\nb")},
        {QStringLiteral("a\rb\nc\r\nd"), 4, QStringLiteral("a\r\nb\r\nc\r\nd")},
        {QStringLiteral("last\r\n"), 2, QStringLiteral("last\r\n")},
        {QStringLiteral("no") + nbsp + QStringLiteral("break\ttab"), 1, QStringLiteral("no") + nbsp + QStringLiteral("break\ttab")},
        {QString(100000, QLatin1Char('W')), 1, QString(100000, QLatin1Char('W'))},
    };
    for (const Case& c : cases) {
      TaskSettings settings;
      settings.WatermarkText = c.stored;
      TaskList tasks;
      Tfrm_Watermark dlg(settings, tasks);
      // blockCount is the number of lines the memo shows.
      QCOMPARE(Find<QPlainTextEdit>(dlg, "mem_Text")->blockCount(), c.lines);
      ClickOk(dlg);
      QCOMPARE(settings.WatermarkText, c.afterOk);
      // Every case has text and no image, so the entry is a text watermark.
      QCOMPARE(tasks.At(0).caption, QStringLiteral("Watermark (Text)"));
    }
  }

  void fontSizeConversions() {
    struct Case {
      int pixels, points, backToPixels;
    } cases[] = {
        {19, 14, 19}, {1, 1, 1}, {16, 12, 16}, {27, 20, 27}, {683, 512, 683},
        {100000, 512, 683}, {-19, 14, 19}, {0, 1, 1},
    };
    for (const Case& c : cases) {
      QCOMPARE(FontPointsFromPixels(c.pixels), c.points);
      QCOMPARE(FontPixelsFromPoints(c.points), c.backToPixels);
    }
    QCOMPARE(MaxFontPixelHeight(), 683);
    WatermarkFont odd;
    odd.PixelHeight = INT_MIN;
    // The sanitized colour keeps only the low three bytes, so 0xFF123456 becomes 0x123456, and
    // INT_MIN as a height becomes the maximum 683.
    odd.Color = 0xFF123456;
    const WatermarkFont sane = SanitizedWatermarkFont(odd);
    QCOMPARE(sane.PixelHeight, 683);
    QCOMPARE(sane.Color, 0x123456u);
  }

  // The font after the dialog: only what the user changed there is taken; the exact pixel
  // height, a family the dialog replaced by a substitute and a style it showed wrongly
  // stay as they were.
  void fontDialogChoiceKeepsWhatWasNotChanged() {
    // Builds the QFont the dialog shows or returns, with family, point size, bold and italic.
    auto font = [](const char* family, int points, bool bold = false, bool italic = false) {
      QFont f{QString::fromLatin1(family)};
      f.setPointSize(points);
      f.setBold(bold);
      f.setItalic(italic);
      return f;
    };
    WatermarkFont tahoma;  // Tahoma, 19 px, regular
    WatermarkFont boldTahoma = tahoma;
    boldTahoma.Bold = true;
    // ApplyFontDialogChoice compares the font the dialog showed with the one chosen and takes only
    // what differs into before. Any attribute equal in both keeps the value from before.
    struct Case {
      const char* name;
      WatermarkFont before;
      QFont shown, chosen;
      QString family;
      int pixels;
      bool bold, italic, underline;
    } cases[] = {
        {"unchanged", tahoma, font("Sans Serif", 14), font("Sans Serif", 14), "Tahoma", 19, false, false, false},
        {"size", tahoma, font("Tahoma", 14), font("Tahoma", 20), "Tahoma", 27, false, false, false},
        {"family", tahoma, font("Sans Serif", 14), font("DejaVu Serif", 14), "DejaVu Serif", 19, false, false, false},
        {"bold", tahoma, font("Tahoma", 14), font("Tahoma", 14, true), "Tahoma", 19, true, false, false},
        {"slanted face shown for a regular one", tahoma, font("DejaVu Sans", 14, false, true),
         font("DejaVu Sans", 14, false, true), "Tahoma", 19, false, false, false},
        {"italic", tahoma, font("Tahoma", 14), font("Tahoma", 14, false, true), "Tahoma", 19, false, true, false},
        {"no bold face to show", boldTahoma, font("Tahoma", 14), font("Tahoma", 14), "Tahoma", 19, true, false, false},
        {"bold taken away", boldTahoma, font("Tahoma", 14, true), font("Tahoma", 14), "Tahoma", 19, false, false, false},
    };
    for (const Case& c : cases) {
      const WatermarkFont after = ApplyFontDialogChoice(c.before, c.shown, c.chosen);
      QVERIFY2(after.Family == c.family, c.name);
      QVERIFY2(after.PixelHeight == c.pixels, c.name);
      QVERIFY2(after.Bold == c.bold && after.Italic == c.italic, c.name);
      QVERIFY2(after.Underline == c.underline && !after.StrikeOut, c.name);
      // The dialog never changes the colour or Charset.
      QVERIFY2(after.Color == c.before.Color && after.Charset == c.before.Charset, c.name);
    }
    // Underline and strikeout switched on in the dialog are both taken over.
    QFont underlined = font("Tahoma", 14);
    underlined.setUnderline(true);
    underlined.setStrikeOut(true);
    const WatermarkFont effects = ApplyFontDialogChoice(tahoma, font("Tahoma", 14), underlined);
    QVERIFY(effects.Underline && effects.StrikeOut);
  }

  // The real font dialog: confirming unchanged keeps the font exactly (also a family the
  // system lacks), a new size is taken, cancelling keeps the working copy, and only OK
  // stores it.
  void fontDialogWorksOnACopyStoredByOk() {
    // Includes a family the system lacks, which the dialog shows under a substitute.
    for (const char* family : {"Tahoma", "No Such Font Family 123", "DejaVu Sans"}) {
      TaskSettings settings;
      settings.WatermarkText = QStringLiteral("t");
      settings.WatermarkFont.Family = QLatin1String(family);
      const WatermarkFont stored = settings.WatermarkFont;
      TaskList tasks;
      Tfrm_Watermark dlg(settings, tasks);
      auto* button = Find<QPushButton>(dlg, "btn_Font");

      WithModal<QFontDialog>([&] { button->click(); }, [](QFontDialog* d) {
        // The default 19 px opens in the dialog as 14 pt.
        QCOMPARE(d->currentFont().pointSize(), 14);
        d->accept();
      });
      // Accepting with nothing changed leaves the working font equal to the stored font, family
      // and exact pixel height included.
      QVERIFY2(dlg.WorkingFont() == stored, family);

      // A change followed by rejecting the dialog leaves the working font as it was.
      WithModal<QFontDialog>([&] { button->click(); }, [](QFontDialog* d) {
        QFont f = d->currentFont();
        f.setPointSize(30);
        d->setCurrentFont(f);
        d->reject();
      });
      QVERIFY2(dlg.WorkingFont() == stored, family);

      WithModal<QFontDialog>([&] { button->click(); }, [](QFontDialog* d) {
        QFont f = d->currentFont();
        f.setPointSize(30);
        f.setUnderline(true);
        d->setCurrentFont(f);
        d->accept();
      });
      // 30 pt becomes 40 px, since 30 × 4/3 = 40, and the underline is taken.
      QVERIFY2(dlg.WorkingFont().PixelHeight == 40 && dlg.WorkingFont().Underline, family);
      // The family was not changed in the dialog, so even a family missing from the system is
      // kept.
      QVERIFY2(dlg.WorkingFont().Family == QLatin1String(family), family);
      QVERIFY2(Find<QLabel>(dlg, "lbl_FontName")->text() == QLatin1String(family) + ", 40 px, Underline", family);
      // The font dialog changes only the editor's working copy; the settings change only on the
      // editor's OK.
      QVERIFY2(settings.WatermarkFont == stored, family);

      ClickOk(dlg);
      QVERIFY2(settings.WatermarkFont == dlg.WorkingFont(), family);
    }

    // A font chosen, then Cancel in the editor.
    TaskSettings settings;
    TaskList tasks;
    Tfrm_Watermark dlg(settings, tasks);
    // A font accepted in the dialog, then the editor cancelled, leaves the settings at a default
    // WatermarkFont.
    WithModal<QFontDialog>([&] { Find<QPushButton>(dlg, "btn_Font")->click(); }, [](QFontDialog* d) {
      QFont f = d->currentFont();
      f.setPointSize(50);
      d->setCurrentFont(f);
      d->accept();
    });
    Find<QPushButton>(dlg, "btn_Cancel")->click();
    QVERIFY(settings.WatermarkFont == WatermarkFont{});
  }

  void colorButtonSetsTheTextColour() {
    TaskSettings settings;
    settings.WatermarkText = QStringLiteral("t");
    TaskList tasks;
    Tfrm_Watermark dlg(settings, tasks);
    auto* button = Find<QPushButton>(dlg, "btn_FontColor");
    WithModal<QColorDialog>([&] { button->click(); }, [](QColorDialog* d) {
      // The dialog opens on the working colour, white by default.
      QCOMPARE(d->currentColor(), QColor(255, 255, 255));
      d->setCurrentColor(QColor(0x20, 0x40, 0x80));
      d->reject();
    });
    // Rejecting the colour dialog keeps white.
    QCOMPARE(dlg.WorkingFont().Color, 0xFFFFFFu);
    WithModal<QColorDialog>([&] { button->click(); }, [](QColorDialog* d) {
      d->setCurrentColor(QColor(0x20, 0x40, 0x80));
      d->accept();
    });
    // Red 0x20, green 0x40 and blue 0x80 are packed with red in the low byte.
    QCOMPARE(dlg.WorkingFont().Color, 0x804020u);  // 0x00BBGGRR
    // As with the font, the colour reaches the settings only through the editor's OK.
    QCOMPARE(settings.WatermarkFont.Color, 0xFFFFFFu);
    ClickOk(dlg);
    QCOMPARE(settings.WatermarkFont.Color, 0x804020u);
  }

  // The chooser: image filter on its first entry, one existing file, opened where the
  // typed path lies; confirming sets the full path, cancelling changes nothing.
  void browseSetsTheChosenPath() {
    QTemporaryDir tmp;
    const QString mark = tmp.filePath(QStringLiteral("mark.png"));
    QVERIFY(WritePicture(mark, 40, 30));
    TaskSettings settings;
    // A path to a file that does not exist, in an existing folder; the chooser still opens in that
    // folder.
    settings.WatermarkImagePath = tmp.filePath(QStringLiteral("gone.png"));
    TaskList tasks;
    Tfrm_Watermark dlg(settings, tasks);
    auto* path = Find<QLineEdit>(dlg, "txt_Image");
    auto* browse = Find<QPushButton>(dlg, "btn_Browse");

    WithModal<QFileDialog>([&] { browse->click(); }, [&](QFileDialog* d) {
      QCOMPARE(d->fileMode(), QFileDialog::ExistingFile);
      // The first filter is the image filter, selected, and the list holds as many filters as
      // ImageFileFilter.
      QVERIFY(d->selectedNameFilter().startsWith(QStringLiteral("Common Graphic Files (*.")));
      QCOMPARE(d->nameFilters().size(), ImageFileFilter().size());
      QCOMPARE(QDir(d->directory()).canonicalPath(), QDir(tmp.path()).canonicalPath());
      d->selectFile(mark);
      // A file selected and then the chooser rejected leaves the typed path unchanged.
      d->reject();
    });
    QCOMPARE(path->text(), settings.WatermarkImagePath);

    WithModal<QFileDialog>([&] { browse->click(); }, [&](QFileDialog* d) {
      d->selectFile(mark);
      static_cast<QDialog*>(d)->accept();  // as the dialog's Open button does
    });
    // Accepting sets the field to the chosen file's full path.
    QCOMPARE(path->text(), mark);
    ClickOk(dlg);
    QCOMPARE(settings.WatermarkImagePath, mark);
    // Only the image is given, so the caption names Image alone.
    QCOMPARE(tasks.At(0).caption, QStringLiteral("Watermark (Image)"));
  }

  // The preview decodes the selected file off the user-interface thread: a picture shows
  // with its size, a damaged file its reason, a folder or a pipe nothing (and no hang).
  void previewShowsTheSelectedImage() {
    QTemporaryDir tmp;
    const QString good = tmp.filePath(QStringLiteral("good.png"));
    // A 400 × 300 picture, whose size the preview reports as "400 x 300".
    QVERIFY(WritePicture(good, 400, 300));
    const QString broken = tmp.filePath(QStringLiteral("broken.png"));
    {
      // The first 200 bytes of the good picture, so the file starts like a PNG but cannot be
      // decoded.
      QFile f(broken);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write(ReadBytes(good).left(200));
    }
    const QString pipe = tmp.filePath(QStringLiteral("pipe.png"));
    // A named pipe with an image name; mkfifo returns 0 on success. Opening it for reading would
    // wait for a writer, which is why the preview must not try to read it.
    QCOMPARE(mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    const QString folder = tmp.filePath(QStringLiteral("sub.png"));
    // A folder whose name also looks like an image file.
    QVERIFY(QDir().mkpath(folder));

    // Opened on a typed path: that file is selected and shown.
    TaskSettings settings;
    settings.WatermarkImagePath = good;
    TaskList tasks;
    Tfrm_Watermark dlg(settings, tasks);
    // The editor's chooser, created without exec so the test can drive it while it is shown; the
    // unique_ptr deletes it.
    std::unique_ptr<QFileDialog> chooser(dlg.CreateImageDialog());
    chooser->show();
    auto* picture = Find<QLabel>(*chooser, "img_Preview");
    auto* info = Find<QLabel>(*chooser, "lbl_PreviewInfo");
    // QTRY waits because decoding finishes later, off the user-interface thread.
    QTRY_COMPARE(info->text(), QStringLiteral("400 x 300"));
    QVERIFY(!picture->pixmap().isNull());
    // The preview picture is at most 180 pixels wide in logical units; the pixmap's width is in
    // device pixels, hence the scaling by devicePixelRatioF.
    QVERIFY(picture->pixmap().width() <= 180 * picture->devicePixelRatioF());

    // Moving to a file in the list (as a click does) shows that one.
    auto* list = Find<QListView>(*chooser, "listView");
    // The list fills in the background, so the row is searched again and again until the file name
    // appears; then it is made current, as a click would.
    auto select = [&](const QString& file) {
      const QString name = QFileInfo(file).fileName();
      QModelIndex found;
      QTRY_VERIFY([&] {
        const QModelIndex root = list->rootIndex();
        for (int r = 0; r < list->model()->rowCount(root); ++r)
          if (list->model()->index(r, 0, root).data().toString() == name) found = list->model()->index(r, 0, root);
        return found.isValid();
      }());
      list->setCurrentIndex(found);
    };
    select(broken);
    // Waits until the text is neither the loading notice, empty, nor the earlier size, meaning the
    // damaged file's reason is shown.
    QTRY_VERIFY(info->text() != QStringLiteral("Loading...") && !info->text().isEmpty() &&
                info->text() != QStringLiteral("400 x 300"));
    QVERIFY(picture->pixmap().isNull());

    // The signal is emitted directly and the labels are checked at once, without waiting. A pipe,
    // folder or missing file leaves both text and picture empty.
    for (const QString& none : {pipe, folder, tmp.filePath(QStringLiteral("missing.png"))}) {
      emit chooser->currentChanged(none);
      QVERIFY(info->text().isEmpty());
      QVERIFY(picture->pixmap().isNull());
    }

    // Quick moves: the last selection is what shows.
    select(broken);
    select(good);
    QTRY_COMPARE(info->text(), QStringLiteral("400 x 300"));
  }

  // Values edited in the editor and a run of the engine give the same files as the command
  // line given the same values.
  void editedValuesRunAsTheCommandLine() {
    QTemporaryDir tmp;
    const QString in = tmp.filePath(QStringLiteral("in"));
    QVERIFY(QDir().mkpath(in));
    // The input folder holds one picture for the engine and the command line to process.
    QVERIFY(WritePicture(in + QStringLiteral("/photo.png"), 96, 64));
    const QString mark = tmp.filePath(QStringLiteral("mark.png"));
    QVERIFY(WritePicture(mark, 24, 16));

    TaskSettings settings;
    TaskList tasks;
    {
      Tfrm_Watermark dlg(settings, tasks);
      dlg.show();
      Find<QLineEdit>(dlg, "txt_Image")->setText(mark);
      Find<QComboBox>(dlg, "cb_Position")->setCurrentIndex(2);
      // Typed and not left; OK reads and clamps these fields itself.
      Type(Find<IntField>(dlg, "txt_Opacity"), QStringLiteral("128"));
      Type(Find<IntField>(dlg, "txt_MarginX"), QStringLiteral("5"));
      Type(Find<IntField>(dlg, "txt_MarginY"), QStringLiteral("3"));
      Find<QTabWidget>(dlg, "pgc_Main")->setCurrentIndex(1);
      // Stored as Hi, CR LF, there, which is how the command-line set below spells it.
      Find<QPlainTextEdit>(dlg, "mem_Text")->setPlainText(QStringLiteral("Hi\nthere"));
      Find<QComboBox>(dlg, "cb_Position1")->setCurrentIndex(6);
      Type(Find<IntField>(dlg, "txt_MarginX1"), QStringLiteral("2"));
      Type(Find<IntField>(dlg, "txt_MarginY1"), QStringLiteral("4"));
      Type(Find<IntField>(dlg, "txt_Rotate"), QStringLiteral("30"));
      // 12 pt bold is stored as 16 px, since 12 × 4/3 = 16.
      WithModal<QFontDialog>([&] { Find<QPushButton>(dlg, "btn_Font")->click(); }, [](QFontDialog* d) {
        QFont f(QStringLiteral("DejaVu Sans"));
        f.setPointSize(12);
        f.setBold(true);
        d->setCurrentFont(f);
        d->accept();
      });
      // Pure red is stored as 0x0000FF, with red in the low byte.
      WithModal<QColorDialog>([&] { Find<QPushButton>(dlg, "btn_FontColor")->click(); }, [](QColorDialog* d) {
        d->setCurrentColor(QColor(255, 0, 0));
        d->accept();
      });
      ClickOk(dlg);
      QVERIFY(!dlg.isVisible());
    }
    QCOMPARE(tasks.At(0).caption, QStringLiteral("Watermark (Image, Text)"));

    // Each set is key=value. The same list builds the expected settings here and the command
    // line's --set arguments below, so both sides get identical values.
    const QStringList sets = {
        "Watermark.ImagePath=" + mark, "Watermark.ImagePosition=2", "Watermark.ImageOpacity=128",
        "Watermark.ImageX=5",          "Watermark.ImageY=3",        "Watermark.Text=Hi\r\nthere",
        "Watermark.TextPosition=6",    "Watermark.TextX=2",         "Watermark.TextY=4",
        "Watermark.TextRotate=30",     "Watermark.AsFilename=0"};
    TaskSettings expected = SettingsFromSets(sets);
    // The font does not go through the sets; it is given as the editor stores it, and on the
    // command line as --font.
    expected.WatermarkFont = {QStringLiteral("DejaVu Sans"), 16, 0x0000FF, true, false, false, false, 1};
    QVERIFY(settings == expected);

    // Files pairs each output with its bytes: one output is expected, changed from the input
    // picture.
    const Files engine = RunEngine(settings, tasks, in, tmp.filePath(QStringLiteral("engine")));
    QCOMPARE(int(engine.size()), 1);
    QVERIFY(engine.begin()->second != ReadBytes(in + QStringLiteral("/photo.png")));

    const QString exe = QStringLiteral(PIXMILL_BATCH_EXE);
    // Skipped only after the editor and engine checks have passed, when the batch program was not
    // built.
    if (!QFile::exists(exe)) QSKIP("pixmill-batch is not built");
    // The same font as the editor stored: family, 16, red written as #FF0000, and bold.
    QStringList args{QStringLiteral("-o"), tmp.filePath(QStringLiteral("cli")), QStringLiteral("-t"),
                     QStringLiteral("watermark"), QStringLiteral("--font"), QStringLiteral("DejaVu Sans,16,#FF0000,bold")};
    for (const QString& set : sets) args << QStringLiteral("--set") << set;
    args << in;
    QProcess p;
    p.start(exe, args);
    // Waits up to 60 seconds; a failing exit shows the program's error output as the message.
    QVERIFY(p.waitForFinished(60000));
    QVERIFY2(p.exitCode() == 0, p.readAllStandardError().constData());
    // The command line's output must be byte for byte the engine's.
    QVERIFY(FilesIn(tmp.filePath(QStringLiteral("cli"))) == engine);
  }
};

// Creates the application and runs every private slot of the class in order.
QTEST_MAIN(TestWatermarkEditor)
#include "test_watermark_editor.moc"
