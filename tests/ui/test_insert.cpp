// The adding dialog over a folder tree made here: what is searched, what becomes a row,
// duplicates, abort in either phase, and that the dialog closes only by itself.
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <atomic>
#include <sys/stat.h>
#include <unistd.h>

#include "ui/ImageListModel.h"
#include "ui/unit_Insert.h"

namespace {

void MakeImage(const QString& path, int w, int h, const char* format) {
  QImage img(w, h, QImage::Format_RGB32);
  img.fill(Qt::gray);
  QVERIFY2(img.save(path, format), qPrintable(path));
}
void Touch(const QString& path) {
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly));
  f.write("not an image");
}

// Runs the dialog modally on `pending` and returns it closed (for its counts and texts).
struct Run {
  int added = 0;
  QString caption;
  QString label;
};
Run RunInsert(ImageListModel& list, const QStringList& pending,
              std::function<void(Tfrm_Insert&, bool, int)> step = {}) {
  Tfrm_Insert dialog(list, pending);
  if (step) dialog.SetStepHook([&dialog, step](bool adding, int n) { step(dialog, adding, n); });
  // A run that hangs fails the test instead of blocking it.
  QTimer watchdog;
  watchdog.setSingleShot(true);
  QObject::connect(&watchdog, &QTimer::timeout, [&] { qFatal("adding dialog did not close"); });
  watchdog.start(60000);
  dialog.exec();
  return {dialog.AddedCount(), dialog.windowTitle(),
          dialog.findChild<QLabel*>("lbl_Add")->text()};
}

// Runs `f` on the dialog's thread and waits for it: what a user does at that moment.
void OnUiThread(QObject* context, const std::function<void()>& f) {
  QMetaObject::invokeMethod(context, f, Qt::BlockingQueuedConnection);
}
void ClickAbort(Tfrm_Insert& d) {
  OnUiThread(&d, [&d] { d.findChild<QPushButton*>("btn_Abort")->click(); });
}
// Waits (on the worker) until the window shows `text`, so label checks need no sleeps.
bool WaitForLabel(Tfrm_Insert& d, const QString& text) {
  for (int i = 0; i < 500; ++i) {
    QString shown;
    OnUiThread(&d, [&] { shown = d.findChild<QLabel*>("lbl_Add")->text(); });
    if (shown == text) return true;
    QThread::msleep(10);
  }
  return false;
}

QStringList Sorted(QStringList l) {
  l.sort();
  return l;
}

}  // namespace

class TestInsert : public QObject {
  Q_OBJECT
  QTemporaryDir tmp_;
  QString base_;

  QString P(const QString& rel) const { return base_ + "/" + rel; }

 private slots:
  void initTestCase();
  void searchOrderAndSkips();
  void addsRows_data();
  void addsRows();
  void rowFields();
  void abortDuringSearchAddsNothing();
  void abortDuringAddingKeepsRows();
  void fileVanishingBeforeItsTurnIsSkipped();
  void closesOnlyByItself();
};

// tree/   a.png b.jpg c.JPG (images), notes.txt x.psd y.jpeg~ .hidden.png pipe.png (a fifo)
// tree/sub/      d.png e.png
// tree/.secret/  f.png        (hidden folder)
// case/          P.png p.png  (names equal but for case)
// more/          a.ppm b.jif c.dng  (extensions the readers decode beyond the usual ones)
// loop/          g.png, back -> ../loop, self -> .
void TestInsert::initTestCase() {
  QVERIFY(tmp_.isValid());
  base_ = tmp_.path();
  for (const char* d : {"tree/sub", "tree/.secret", "case", "loop", "more"}) QVERIFY(QDir(base_).mkpath(d));
  MakeImage(P("tree/a.png"), 8, 6, "PNG");
  MakeImage(P("tree/b.jpg"), 16, 4, "JPEG");
  MakeImage(P("tree/c.JPG"), 5, 5, "JPEG");
  for (const char* f : {"tree/notes.txt", "tree/x.psd", "tree/y.jpeg~", "tree/.hidden.png",
                        "tree/sub/d.png", "tree/sub/e.png", "tree/.secret/f.png", "case/P.png",
                        "case/p.png", "loop/g.png", "more/a.ppm", "more/b.jif", "more/c.dng"})
    Touch(P(f));
  QCOMPARE(mkfifo(QFile::encodeName(P("tree/pipe.png")).constData(), 0600), 0);
  QVERIFY(QFile::link("../loop", P("loop/back")));
  QVERIFY(QFile::link(".", P("loop/self")));
}

void TestInsert::searchOrderAndSkips() {
  std::atomic<bool> abort{false};
  QStringList found;
  SearchImageFolder(P("tree"), abort, [&](const QString& folder, const QString& name) {
    QVERIFY(folder.endsWith('/'));
    found << folder + name;
  });
  // Files in name order, then subfolders; hidden entries, other types and the fifo left out.
  QCOMPARE(found, QStringList({P("tree/a.png"), P("tree/b.jpg"), P("tree/c.JPG"),
                               P("tree/sub/d.png"), P("tree/sub/e.png")}));

  found.clear();
  SearchImageFolder(P("loop/"), abort, [&](const QString& f, const QString& n) { found << f + n; });
  QCOMPARE(found, QStringList{P("loop/g.png")});

  // A folder that cannot be listed is skipped (root lists every folder anyway).
  if (geteuid() != 0) {
    QVERIFY(QFile::setPermissions(P("tree/sub"), QFileDevice::WriteOwner));
    found.clear();
    SearchImageFolder(P("tree"), abort, [&](const QString& f, const QString& n) { found << f + n; });
    QFile::setPermissions(P("tree/sub"), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                             QFileDevice::ExeOwner);
    QCOMPARE(found.size(), 3);
  }
}

void TestInsert::addsRows_data() {
  QTest::addColumn<QStringList>("before");   // rows already in the list
  QTest::addColumn<QStringList>("pending");
  QTest::addColumn<QStringList>("added");    // full paths of the new rows
  const QStringList tree = {"tree/a.png", "tree/b.jpg", "tree/c.JPG", "tree/sub/d.png", "tree/sub/e.png"};
  QTest::newRow("folder with a subfolder; hidden ones not searched")
      << QStringList() << QStringList{"tree"} << tree;
  QTest::newRow("same folder again adds nothing") << tree << QStringList{"tree"} << QStringList();
  QTest::newRow("file and its folder on an empty list: twice")
      << QStringList() << QStringList{"tree/sub/d.png", "tree/sub"}
      << QStringList{"tree/sub/d.png", "tree/sub/d.png", "tree/sub/e.png"};
  QTest::newRow("file and its folder on a filled list: once")
      << QStringList{"tree/a.png"} << QStringList{"tree/sub/d.png", "tree/sub"}
      << QStringList{"tree/sub/d.png", "tree/sub/e.png"};
  QTest::newRow("chosen files of other types, a fifo and missing paths")
      << QStringList() << QStringList{"tree/x.psd", "tree/y.jpeg~", "tree/notes.txt", "tree/pipe.png",
                                      "tree/none.png", ""}
      << QStringList();
  QTest::newRow("every extension a reader decodes")
      << QStringList() << QStringList{"more"} << QStringList{"more/a.ppm", "more/b.jif", "more/c.dng"};
  QTest::newRow("upper-case extension, hidden file chosen directly")
      << QStringList() << QStringList{"tree/c.JPG", "tree/.hidden.png"}
      << QStringList{"tree/c.JPG", "tree/.hidden.png"};
  QTest::newRow("names equal but for case on an empty list: both")
      << QStringList() << QStringList{"case"} << QStringList{"case/P.png", "case/p.png"};
  QTest::newRow("names equal but for case on a filled list: the first")
      << QStringList{"tree/a.png"} << QStringList{"case"} << QStringList{"case/P.png"};
  QTest::newRow("row already there with other case")
      << QStringList{"TREE/SUB/D.PNG"} << QStringList{"tree/sub"} << QStringList{"tree/sub/e.png"};
  QTest::newRow("folder linking to itself and its parent")
      << QStringList() << QStringList{"loop"} << QStringList{"loop/g.png"};
}

void TestInsert::addsRows() {
  QFETCH(QStringList, before);
  QFETCH(QStringList, pending);
  QFETCH(QStringList, added);
  ImageListModel list;
  for (const QString& rel : before) {
    const QString full = P(rel);
    ImageEntry e;
    e.Name = full.mid(full.lastIndexOf('/') + 1);
    e.Path = full.left(full.lastIndexOf('/') + 1);
    list.Append(e);
  }
  QStringList paths;
  for (const QString& rel : pending) paths << (rel.isEmpty() ? rel : P(rel));
  const Run run = RunInsert(list, paths);

  QStringList expected;
  for (const QString& rel : before) expected << P(rel);
  for (const QString& rel : added) expected << P(rel);
  QCOMPARE(Sorted(list.FullPaths()), Sorted(expected));
  QCOMPARE(run.added, added.size());
}

void TestInsert::rowFields() {
  ImageListModel list;
  const Run run = RunInsert(list, {P("tree/b.jpg"), P("tree/sub/../a.png"), P("tree/sub/d.png")});
  QCOMPARE(run.added, 3);
  QCOMPARE(run.caption, QString("Adding images..."));
  QCOMPARE(run.label, QString("Adding images... 3 of 3"));
  QHash<QString, ImageEntry> byName;
  for (int i = 0; i < list.Count(); ++i) byName.insert(list.At(i).Name, list.At(i));
  QCOMPARE(byName["b.jpg"].Resolution, QString("16x4"));
  QCOMPARE(byName["b.jpg"].WidthKey, 16);
  QCOMPARE(byName["b.jpg"].Path, P("tree/"));
  QCOMPARE(byName["a.png"].Resolution, QString("8x6"));
  QCOMPARE(byName["a.png"].Path, P("tree/"));  // the path is cleaned
  QVERIFY(!byName["a.png"].Type.isEmpty());
  QVERIFY(byName["a.png"].Type != byName["b.jpg"].Type);
  // A file whose information cannot be read is still added.
  QCOMPARE(byName["d.png"].Resolution, QString("0x0"));
  QCOMPARE(byName["d.png"].WidthKey, 0);
}

void TestInsert::abortDuringSearchAddsNothing() {
  ImageListModel list;
  bool labelShown = false;
  int addingSteps = 0;
  const Run run = RunInsert(list, {P("tree"), P("case")}, [&](Tfrm_Insert& d, bool adding, int n) {
    if (adding) ++addingSteps;
    if (!adding && n == 2) {
      labelShown = WaitForLabel(d, "Searching for images... 2 found");
      ClickAbort(d);
    }
  });
  QVERIFY(labelShown);
  QCOMPARE(addingSteps, 0);
  QCOMPARE(run.added, 0);
  QCOMPARE(list.Count(), 0);
}

void TestInsert::abortDuringAddingKeepsRows() {
  ImageListModel list;
  bool labelShown = false;
  const Run run = RunInsert(list, {P("tree")}, [&](Tfrm_Insert& d, bool adding, int n) {
    if (adding && n == 3) {
      labelShown = WaitForLabel(d, "Adding images... 2 of 5");
      ClickAbort(d);
    }
  });
  QVERIFY(labelShown);
  QCOMPARE(run.added, 2);
  QCOMPARE(Sorted(list.FullPaths()), QStringList({P("tree/a.png"), P("tree/b.jpg")}));
}

void TestInsert::fileVanishingBeforeItsTurnIsSkipped() {
  QTemporaryDir dir;
  for (const char* f : {"1.png", "2.png", "3.png"}) Touch(dir.path() + "/" + f);
  ImageListModel list;
  const Run run = RunInsert(list, {dir.path()}, [&](Tfrm_Insert&, bool adding, int n) {
    if (adding && n == 1) QFile::remove(dir.path() + "/2.png");
  });
  QCOMPARE(run.added, 2);
  QCOMPARE(Sorted(list.FullPaths()), QStringList({dir.path() + "/1.png", dir.path() + "/3.png"}));
}

// Esc and a close request are ignored while the dialog works; it has no close box.
void TestInsert::closesOnlyByItself() {
  ImageListModel list;
  bool stillOpen = false;
  bool noCloseBox = false;
  const Run run = RunInsert(list, {P("tree")}, [&](Tfrm_Insert& d, bool adding, int n) {
    if (adding && n == 1) {
      OnUiThread(&d, [&] {
        QTest::keyClick(&d, Qt::Key_Escape);
        d.close();
        stillOpen = d.isVisible() && d.result() == 0;
        noCloseBox = !(d.windowFlags() & Qt::WindowCloseButtonHint);
        QCOMPARE(d.findChild<QPushButton*>("btn_Abort")->text(), QString("Abort"));
      });
    }
  });
  QVERIFY(stillOpen);
  QVERIFY(noCloseBox);
  QCOMPARE(run.added, 5);
}

QTEST_MAIN(TestInsert)
#include "test_insert.moc"
