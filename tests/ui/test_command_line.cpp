// The desktop program's arguments: paths and a file manager's file:// URLs become absolute
// paths for the adding dialog; the list ends at the first empty argument.
#include <QDir>
#include <QtTest>

#include "ui/CommandLine.h"

class TestCommandLine : public QObject {
  Q_OBJECT
 private slots:
  // Each row pairs raw arguments with the absolute paths and switch state the parser must return;
  // relative rows join the name to QDir::currentPath(), so "a.jpg" run from /home/u is expected as
  // "/home/u/a.jpg".
  void argumentsBecomePaths_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("paths");
    QTest::addColumn<bool>("quit");
    const QString cwd = QDir::currentPath();
    QTest::newRow("absolute path") << QStringList{"/photos/a.jpg"} << QStringList{"/photos/a.jpg"} << false;
    QTest::newRow("relative path") << QStringList{"a.jpg"} << QStringList{cwd + "/a.jpg"} << false;
    // Percent escapes in a file URL are decoded, so %20 becomes a blank in both the folder and the
    // file name.
    QTest::newRow("file URL, escaped blanks")
        << QStringList{"file:///tmp/o%20w/my%20hills.jpg"} << QStringList{"/tmp/o w/my hills.jpg"} << false;
    QTest::newRow("file URL, one slash") << QStringList{"file:/tmp/a.jpg"} << QStringList{"/tmp/a.jpg"} << false;
    QTest::newRow("file URL, non-ASCII")
        << QStringList{"file:///tmp/%C3%BCber.png"} << QStringList{QString::fromUtf8("/tmp/\xC3\xBC" "ber.png")} << false;
    // With no slash after the scheme, "file:x.jpg" is expected to stay a relative file name joined
    // to the working directory, unlike "file:/tmp/a.jpg" one row above.
    QTest::newRow("file name with a colon is no URL")
        << QStringList{"file:x.jpg"} << QStringList{cwd + "/file:x.jpg"} << false;
    QTest::newRow("paths and URLs keep their order")
        << QStringList{"file:///b.png", "/a.png"} << QStringList{"/b.png", "/a.png"} << false;
    // "/b.jpg" after the empty argument is dropped, not skipped over: the list stops there.
    QTest::newRow("empty argument ends the paths")
        << QStringList{"/a.jpg", "", "/b.jpg"} << QStringList{"/a.jpg"} << false;
    // The switch is consumed rather than returned as a path, and it sets quitAfterShow.
    QTest::newRow("start-up timing switch")
        << QStringList{"--quit-after-show", "/a.jpg"} << QStringList{"/a.jpg"} << true;
    QTest::newRow("nothing") << QStringList{} << QStringList{} << false;
  }
  void argumentsBecomePaths() {
    QFETCH(QStringList, args);
    QFETCH(QStringList, paths);
    QFETCH(bool, quit);
    // Both the path list and the switch are compared for every row, so a row that expects no
    // switch also proves that none was set.
    const GuiCommandLine cl = ParseGuiCommandLine(args);
    QCOMPARE(cl.paths, paths);
    QCOMPARE(cl.quitAfterShow, quit);
  }
};

QTEST_MAIN(TestCommandLine)
#include "test_command_line.moc"
