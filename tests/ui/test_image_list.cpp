// The image list model: the comparison of every column, sorting by column clicks, rows
// kept sorted as they arrive (one by one or many at once) under every sort state,
// removal, and the duplicate test by folded path.
#include <QApplication>
#include <QItemSelectionModel>
#include <QtTest>

#include <random>

#include "ui/ImageListModel.h"

namespace {

// Builds an entry whose Resolution text is "WxH" and whose WidthKey is the width alone, so the
// height only shows up in the text. For example, Row("a", 800, 600) gives "800x600" with WidthKey
// 800. Path defaults to "/p/", so the full path of Row("2.jpg") is "/p/2.jpg".
ImageEntry Row(const QString& name, int width = 100, int height = 100,
               const QString& type = "JPEG image", const QString& path = "/p/") {
  ImageEntry e;
  e.Name = name;
  e.Resolution = QString("%1x%2").arg(width).arg(height);
  e.Type = type;
  e.Path = path;
  e.WidthKey = width;
  return e;
}

// Lists the names in current row order, so comparing its result checks both which rows are present
// and where each one sits.
QStringList Names(const ImageListModel& m) {
  QStringList out;
  for (int i = 0; i < m.Count(); ++i) out << m.At(i).Name;
  return out;
}

// Rows with ties in every column, so that the placement among equal rows shows.
std::vector<ImageEntry> MixedRows(int n, unsigned seed) {
  // A fixed seed makes every run draw the same rows, so a failing sort state can be reproduced.
  std::mt19937 rng(seed);
  const QStringList types = {"JPEG image", "jpeg IMAGE", "PNG image", "_raw", "TIFF image"};
  const QStringList paths = {"/a/", "/A/", "/b/", "/Photos/", "/photos/x/"};
  const QStringList stems = {"img", "IMG", "äpfel", "Zebra", "zebra", "b", "_x"};
  std::vector<ImageEntry> rows;
  for (int i = 0; i < n; ++i) {
    // Name is a stem plus one digit from 0 to 6, which makes equal names and names that differ
    // only in case likely.
    const QString name = stems[int(rng() % stems.size())] + QString::number(rng() % 7) + ".jpg";
    // Widths are multiples of 100 from 0 to 500 and are the only thing the resolution column
    // compares, so many rows tie there. Heights only reach the text.
    rows.push_back(Row(name, int(rng() % 6) * 100, int(rng() % 1000),
                       types[int(rng() % types.size())], paths[int(rng() % paths.size())]));
    // The "#i" suffix makes each Resolution unique, so it can serve as a row id. Equal widths
    // still compare equal whatever the text (see the "resolution equal widths equal" case), so the
    // suffix does not change the resolution order.
    rows.back().Resolution += QString("#%1").arg(i);  // tells rows apart
  }
  return rows;
}

// Lists the unique Resolution ids in row order. Two models with equal lists placed every row, ties
// included, at the same position.
QStringList Ids(const ImageListModel& m) {
  QStringList out;
  for (int i = 0; i < m.Count(); ++i) out << m.At(i).Resolution;
  return out;
}

// Brings the model to the sort state (column, descending) by header clicks.
void SortBy(ImageListModel& m, int column, bool descending) {
  // A click on a different column switches to it in ascending order. A second click on the same
  // column then reverses it, so at most two clicks reach any state.
  if (m.SortColumn() != column) m.ColumnClick(column);
  if (m.SortDescending() != descending) m.ColumnClick(column);
  // A failing QCOMPARE here returns only from this helper, but QtTest still records the failure
  // for the running test.
  QCOMPARE(m.SortColumn(), column);
  QCOMPARE(m.SortDescending(), descending);
}

// True when each adjacent pair compares at most 0 under the model's own column and direction.
// Equal neighbours are allowed.
bool IsSorted(const ImageListModel& m) {
  for (int i = 1; i < m.Count(); ++i)
    if (ImageListModel::Compare(m.At(i - 1), m.At(i), m.SortColumn(), m.SortDescending()) > 0)
      return false;
  return true;
}

}  // namespace

class TestImageList : public QObject {
  Q_OBJECT
 private slots:
  // QtTest runs compareTable once for each row added here, passing it the four columns by name.
  void compareTable_data();
  void compareTable();
  void columnClicksSortAndReverse();
  void sortingKeepsSelectionOnItsRows();
  void arrivingRowsKeepTheSortUnderEveryState();
  void removeRows();
  void duplicatePathsCountedWithFolding();
  void rolesAndCaptions();
};

void TestImageList::compareTable_data() {
  QTest::addColumn<ImageEntry>("a");
  QTest::addColumn<ImageEntry>("b");
  QTest::addColumn<int>("column");
  QTest::addColumn<int>("ascending");  // sign of Compare(a, b) ascending
  // Short aliases that keep the table rows on one line each.
  const int N = ImageListModel::ColName, R = ImageListModel::ColResolution,
            T = ImageListModel::ColType, P = ImageListModel::ColPath;
  QTest::newRow("name case ignored") << Row("abc.jpg") << Row("ABC.JPG") << N << 0;
  // Upper-casing gives 'A' against 'B', so the result is -1. The raw code units would put 'B'
  // (0x42) before 'a' (0x61).
  QTest::newRow("name upper-cased before comparing") << Row("a.jpg") << Row("B.jpg") << N << -1;
  // There is no numeric ordering. '1' (0x31) comes before '9' (0x39), so "img10" sorts first.
  QTest::newRow("name digits by code unit") << Row("img10.jpg") << Row("img9.jpg") << N << -1;
  // 'é' upper-cases to 'É' (U+00C9), which is above 'Z' (0x5A), so the result is 1.
  QTest::newRow("name non-ASCII after Z by code unit") << Row("é.jpg") << Row("z.jpg") << N << 1;
  QTest::newRow("name accents upper-cased too") << Row("é.jpg") << Row("É.jpg") << N << 0;
  // The text comparison "800x600" against "1600x1200" would give 1 because '8' > '1'. The widths
  // 800 < 1600 give -1.
  QTest::newRow("resolution by width, not text") << Row("a", 800, 600) << Row("b", 1600, 1200) << R << -1;
  QTest::newRow("resolution equal widths equal") << Row("a", 1600, 900) << Row("b", 1600, 1200) << R << 0;
  QTest::newRow("type ASCII folded") << Row("a", 1, 1, "JPEG image") << Row("b", 1, 1, "jpeg IMAGE") << T << 0;
  // Folding to upper case compares '_' (0x5F) with 'A' (0x41) and gives 1. Folding to lower case
  // would compare it with 'a' (0x61) and give -1.
  QTest::newRow("type folded to upper case") << Row("a", 1, 1, "_x") << Row("b", 1, 1, "ax") << T << 1;
  // Only ASCII letters fold in the type column, so 'é' (U+00E9) stays above 'É' (U+00C9).
  QTest::newRow("type non-ASCII not folded") << Row("a", 1, 1, "é") << Row("b", 1, 1, "É") << T << 1;
  // "PNG" folds equal to the start of "PNG IMAGE", and the shorter string sorts first.
  QTest::newRow("type prefix first") << Row("a", 1, 1, "PNG") << Row("b", 1, 1, "png image") << T << -1;
  QTest::newRow("path ASCII folded")
      << Row("a", 1, 1, "", "/Photos/") << Row("b", 1, 1, "", "/photos/") << P << 0;
  QTest::newRow("path by folded code unit")
      << Row("a", 1, 1, "", "/a/") << Row("b", 1, 1, "", "/B/") << P << -1;
}

void TestImageList::compareTable() {
  QFETCH(ImageEntry, a);
  QFETCH(ImageEntry, b);
  QFETCH(int, column);
  QFETCH(int, ascending);
  // Compare may return any magnitude, so only its sign is checked.
  const auto sign = [](int v) { return (v > 0) - (v < 0); };
  QCOMPARE(sign(ImageListModel::Compare(a, b, column, false)), ascending);
  // Swapping the arguments must flip the sign. This checks antisymmetry for every table row.
  QCOMPARE(sign(ImageListModel::Compare(b, a, column, false)), -ascending);
  // The descending flag must flip the ascending sign for the same argument order.
  QCOMPARE(sign(ImageListModel::Compare(a, b, column, true)), -ascending);
}

void TestImageList::columnClicksSortAndReverse() {
  ImageListModel m;
  // A new model sorts by name in ascending order.
  QCOMPARE(m.SortColumn(), int(ImageListModel::ColName));
  QCOMPARE(m.SortDescending(), false);
  // The widths run opposite to the names (a=500 down to e=100), so the name order and the width
  // order are exact reverses. Either sort moves every row.
  for (const auto& [name, w] : {std::pair{"c.jpg", 300}, {"a.jpg", 500}, {"e.jpg", 100},
                                {"b.jpg", 400}, {"d.jpg", 200}})
    m.Append(Row(name, w));
  // Append places rows in sort order whatever their arrival order.
  QCOMPARE(Names(m), QStringList({"a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg"}));

  m.ColumnClick(ImageListModel::ColName);  // same column: reversed
  QCOMPARE(m.SortOrder(), Qt::DescendingOrder);
  QCOMPARE(Names(m), QStringList({"e.jpg", "d.jpg", "c.jpg", "b.jpg", "a.jpg"}));

  m.ColumnClick(ImageListModel::ColResolution);  // another column: ascending
  QCOMPARE(m.SortOrder(), Qt::AscendingOrder);
  // Ascending by width gives e(100), d(200), c(300), b(400), a(500).
  QCOMPARE(Names(m), QStringList({"e.jpg", "d.jpg", "c.jpg", "b.jpg", "a.jpg"}));
  m.ColumnClick(ImageListModel::ColResolution);
  // The second click on the resolution column makes it descending, so a(500) comes first.
  QCOMPARE(Names(m), QStringList({"a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg"}));

  m.ColumnClick(ImageListModel::ColumnCount);  // no such column: nothing changes
  QCOMPARE(m.SortColumn(), int(ImageListModel::ColResolution));
  // The descending state from the last real click survives the invalid one.
  QCOMPARE(m.SortDescending(), true);
}

void TestImageList::sortingKeepsSelectionOnItsRows() {
  ImageListModel m;
  for (const char* n : {"a.jpg", "b.jpg", "c.jpg", "d.jpg"}) m.Append(Row(n));
  QItemSelectionModel sel(&m);
  // Row 1 (b.jpg) is selected as a whole row.
  sel.select(m.index(1, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
  // NoUpdate makes c.jpg current without selecting it, so current and selection are tracked
  // separately.
  sel.setCurrentIndex(m.index(2, 0), QItemSelectionModel::NoUpdate);
  m.ColumnClick(ImageListModel::ColName);  // d c b a
  const QModelIndexList rows = sel.selectedRows();
  QCOMPARE(rows.size(), 1);
  // b.jpg moved from row 1 to row 2 in the order d c b a. The selection model follows it only
  // because the model moves its persistent indexes during the sort.
  QCOMPARE(rows[0].row(), 2);
  QCOMPARE(m.At(rows[0].row()).Name, QString("b.jpg"));
  // The current index followed c.jpg from row 2 to row 1.
  QCOMPARE(m.At(sel.currentIndex().row()).Name, QString("c.jpg"));

  // A range of rows whose rows part: b and c, when widths put c first and b last.
  ImageListModel w;
  // With widths a=2, b=4, c=1 and d=3, sorting by width puts c first and b last.
  for (const auto& [name, width] : {std::pair{"a.jpg", 2}, {"b.jpg", 4}, {"c.jpg", 1}, {"d.jpg", 3}})
    w.Append(Row(name, width));
  QItemSelectionModel range(&w);
  // One rectangular range covers rows 1 and 2 across every column from 0 to ColPath.
  range.select(QItemSelection(w.index(1, 0), w.index(2, ImageListModel::ColPath)),
               QItemSelectionModel::Select);
  // After the sort, c is at row 0 and b at row 3. The single range has to split into two
  // non-adjacent parts.
  w.ColumnClick(ImageListModel::ColResolution);  // c a d b
  QStringList names;
  for (const QModelIndex& i : range.selectedRows()) names << w.At(i.row()).Name;
  // The order of selectedRows is not part of the check, so the names are sorted first.
  names.sort();
  QCOMPARE(names, QStringList({"b.jpg", "c.jpg"}));
}

// Every sort state, rows arriving one by one and in batches (into an empty list and into
// a filled one, few and many): the list stays sorted, and batches place rows exactly as
// successive Appends would (equal rows after the rows already there, in arrival order).
void TestImageList::arrivingRowsKeepTheSortUnderEveryState() {
  // Every column below ColumnCount, times two directions, times three batch sizes, gives one state
  // for each combination.
  for (int column = 0; column < ImageListModel::ColumnCount; ++column) {
    for (bool descending : {false, true}) {
      for (int batch : {2, 10, 300}) {
        // The seed depends on the column and the batch only, so ascending and descending run on
        // the same rows.
        const auto first = MixedRows(150, unsigned(column * 10 + batch));
        // The second batch uses the next seed, so it differs from the first 150 rows but still
        // ties with them often.
        const auto second = MixedRows(batch, unsigned(column * 10 + batch + 1));
        ImageListModel one, many;
        SortBy(one, column, descending);
        SortBy(many, column, descending);
        // The model filled one row at a time is the reference order that the batch model must
        // match.
        for (const ImageEntry& e : first) one.Append(e);
        for (const ImageEntry& e : second) one.Append(e);
        // The first batch goes into an empty list.
        many.AppendMany(first);
        // The spy starts after the first batch, so it counts only resets caused by inserting the
        // second batch into a filled list.
        QSignalSpy resets(&many, &QAbstractItemModel::modelReset);
        many.AppendMany(second);
        const QString state = QString("column %1 %2 batch %3")
                                  .arg(column).arg(descending ? "desc" : "asc").arg(batch);
        QVERIFY2(IsSorted(one), qPrintable(state));
        // Equal id lists prove identical placement, including the order among equal rows, not just
        // that the result is sorted.
        QCOMPARE(Ids(many), Ids(one));
        QCOMPARE(many.rowCount(), 150 + batch);
        // The 300-row batch may reset the model, so resets are checked only for small batches.
        if (batch <= 10) QCOMPARE(resets.count(), 0);  // inserted in place, selections kept
      }
    }
  }
}

void TestImageList::removeRows() {
  ImageListModel m;
  // Every row gets path "/p/", so ContainsPath is queried with "/p/" plus the name.
  for (const char* n : {"1.jpg", "2.jpg", "3.jpg", "4.jpg", "5.jpg"}) m.Append(Row(n));
  m.RemoveRows({3, 1, 3, 99, -1});  // any order; duplicates and unknown rows ignored
  QCOMPARE(Names(m), QStringList({"1.jpg", "3.jpg", "5.jpg"}));
  // The path of a removed row is no longer reported.
  QVERIFY(!m.ContainsPath("/p/2.jpg"));
  QVERIFY(m.ContainsPath("/p/3.jpg"));

  // Scattered rows of a long list; the order of the rest never changes.
  ImageListModel big;
  std::vector<ImageEntry> rows;
  // Names are zero-padded ("000.jpg" to "199.jpg"), so name order equals numeric order and row i
  // holds i after the batch.
  for (int i = 0; i < 200; ++i) rows.push_back(Row(QString("%1.jpg").arg(i, 3, 10, QChar('0'))));
  big.AppendMany(rows);
  QList<int> odd;
  for (int i = 1; i < 200; i += 2) odd << i;
  // Removes the 100 odd rows 1, 3, … 199 in one call.
  big.RemoveRows(odd);
  QCOMPARE(big.Count(), 100);
  // Row i keeps the entry 2i. For example, row 5 holds "010.jpg".
  for (int i = 0; i < 100; ++i) QCOMPARE(big.At(i).Name, QString("%1.jpg").arg(2 * i, 3, 10, QChar('0')));
  QVERIFY(!big.ContainsPath("/p/001.jpg"));
  QVERIFY(big.ContainsPath("/p/198.jpg"));

  QList<int> all;
  // Collects every current row index, 0 to 99.
  for (int i = 0; i < big.Count(); ++i) all << i;
  big.RemoveRows(all);
  QCOMPARE(big.Count(), 0);
  // Removing all rows also empties the path set.
  QVERIFY(!big.ContainsPath("/p/000.jpg"));
}

void TestImageList::duplicatePathsCountedWithFolding() {
  ImageListModel m;
  // This row and the next differ in path and name only by ASCII case, and Append keeps both.
  m.Append(Row("IMG.jpg", 1, 1, "", "/Photos/"));
  m.Append(Row("img.JPG", 1, 1, "", "/photos/"));
  m.Append(Row("É.jpg", 1, 1, "", "/x/"));
  // The query is folded as well, so any ASCII case of the folder and the name matches.
  QVERIFY(m.ContainsPath("/PHOTOS/Img.Jpg"));
  QVERIFY(m.ContainsPath("/x/É.jpg"));
  QVERIFY(!m.ContainsPath("/x/é.jpg"));  // only ASCII letters fold
  // A trailing slash makes a different path, so it does not match.
  QVERIFY(!m.ContainsPath("/photos/img.jpg/"));

  // Looks a row up by name, because a row's index can change as rows are sorted and removed.
  const auto rowOf = [&m](const QString& name) {
    for (int i = 0; i < m.Count(); ++i)
      if (m.At(i).Name == name) return i;
    return -1;
  };
  m.RemoveRows({rowOf("IMG.jpg")});
  // The path set counts occurrences. Removing one of two rows with the same folded path keeps the
  // path reported.
  QVERIFY(m.ContainsPath("/photos/img.jpg"));  // the other row still holds it
  m.RemoveRows({rowOf("img.JPG")});
  QVERIFY(!m.ContainsPath("/photos/img.jpg"));
  // Clear empties both the rows and the path set.
  m.Clear();
  QVERIFY(!m.ContainsPath("/x/É.jpg"));
  QCOMPARE(m.rowCount(), 0);
}

void TestImageList::rolesAndCaptions() {
  ImageListModel m;
  m.Append(Row("a.jpg", 1280, 1024, "JPEG image", "/pics/"));
  const QStringList captions = {"Name", "Resolution", "Type", "Path"};
  // Four columns, one per caption below.
  QCOMPARE(m.columnCount(), 4);
  for (int c = 0; c < 4; ++c) QCOMPARE(m.headerData(c, Qt::Horizontal, Qt::DisplayRole).toString(), captions[c]);
  const QStringList texts = {"a.jpg", "1280x1024", "JPEG image", "/pics/"};
  for (int c = 0; c < 4; ++c) QCOMPARE(m.data(m.index(0, c), Qt::DisplayRole).toString(), texts[c]);
  // FullPathRole joins Path and Name, so "/pics/" plus "a.jpg" gives "/pics/a.jpg".
  QCOMPARE(m.data(m.index(0, 0), ImageListModel::FullPathRole).toString(), QString("/pics/a.jpg"));
  QCOMPARE(m.FullPaths(), QStringList({"/pics/a.jpg"}));
  // Only column 0 has an icon. Other columns give an invalid decoration.
  QVERIFY(!m.data(m.index(0, 0), Qt::DecorationRole).value<QIcon>().isNull());
  QVERIFY(!m.data(m.index(0, 1), Qt::DecorationRole).isValid());
  // Rows are read-only in every role shown here.
  QVERIFY(!(m.flags(m.index(0, 0)) & Qt::ItemIsEditable));

  QVERIFY(!ShellTypeName("a.jpg").isEmpty());
  // The extension decides the type name whatever its case or spelling, so ".JPEG" and ".jpg" give
  // the same text.
  QCOMPARE(ShellTypeName("b.JPEG"), ShellTypeName("a.jpg"));
  QVERIFY(ShellTypeName("a.jpg").size() <= 80);
  // The file does not need to exist, and a .png path gives a different type name than .jpg.
  QVERIFY(ShellTypeName("/no/such/file.png") != ShellTypeName("a.jpg"));
}

// QTEST_MAIN supplies main(), creates the application object and runs the private slots in
// declaration order.
QTEST_MAIN(TestImageList)
#include "test_image_list.moc"
