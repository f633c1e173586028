#pragma once
// Output file names and target paths of a batch run.
#include <QString>
#include <cstdint>

struct TaskSettings;

// i + 1 with leading zeros by the run size: no padding below 10 images, two digits below
// 100, at least three digits from 100 on.
QString SequenceNumber(int64_t index, int64_t count);

// The extension of a file name: from the last dot after the last '/', dot included;
// empty when there is none.
QString ExtensionOf(const QString& name);
// The name with its extension replaced (or `extension` appended when it has none).
QString ReplaceExtension(const QString& name, const QString& extension);
// The name of the folder that holds the file: the last component of `path` (which ends
// with '/'); empty for the root.
QString FolderPrefix(const QString& path);
// True when nothing is left after trimming characters below 33 at both ends.
bool IsBlankName(const QString& name);
// ".jpg", ".png", ".bmp", ".gif", ".tif", ".webp", ".avif", ".heic", ".jxl" for 0..8; empty
// otherwise.
QString ConvertExtension(int format);
// Only A-Z / a-z change case: 1 lower case, 2 upper case, anything else unchanged.
QString ApplyExtensionCase(const QString& name, int extensionCase);

struct OutputNameInput {
  QString name;   // source file name
  QString path;   // source folder, ends with '/'
  int64_t index = 0;
  int64_t count = 1;
  bool rename = false;   // IsTaskChecked("rename")
  bool convert = false;  // IsTaskChecked("convert"); ignored in a copy run
  bool copyRun = false;
};

// OutputName of one image: rename, then convert (processing run only), then extension case.
QString OutputName(const OutputNameInput& in, const TaskSettings& settings);

// The folder under the output folder: the source folder as it stands (starting and
// ending with '/') when the tree is mirrored, "/" otherwise.
QString RelativeFolder(const QString& path, bool preserveFolderStructure);
// OutputFolder + RelativeFolder + OutputName, with one separator where they meet.
QString TargetPath(const QString& outputFolder, const QString& relativeFolder,
                   const QString& outputName);
