/*
 * Binds task settings and application options to keys of the INI settings file. Each
 * TaskSettingKey in one static table names a section and key, a type, accessors into TaskSettings
 * and an optional range. I, B, R and S build rows from member pointers, and the font rows use
 * lambdas to reach the nested font fields. SetTaskSetting applies one text value and reports
 * errors, LoadTaskSettings and SaveTaskSettings walk the whole table against a ProfileFile, and
 * LoadSettings and SaveSettings add the fixed option keys. Saving runs under Defer, so the file is
 * read and written once.
 */
#include "services/SettingsFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include "services/ProfileFile.h"
#include "services/SettingNames.h"

namespace {
using K = TaskSettingKey;
// The member pointer goes in the slot for its type, and the other two slots stay null.
K I(const char* s, const char* k, int TaskSettings::*f) { return K{s, k, K::Int, f, nullptr, nullptr}; }
K B(const char* s, const char* k, bool TaskSettings::*f) { return K{s, k, K::Bool, nullptr, f, nullptr}; }
// An integer key that takes only values from `lo` to `hi`.
K R(const char* s, const char* k, int TaskSettings::*f, int lo, int hi) {
  K key = I(s, k, f);
  key.minValue = lo;
  key.maxValue = hi;
  return key;
}
K S(const char* s, const char* k, QString TaskSettings::*f) {
  return K{s, k, K::String, nullptr, nullptr, f};
}

// The watermark font's keys: the face name, the character height, the colour and the
// style bits (in the order bold, italic, underline, strike-out).
constexpr int kMaxFontPixels = 10000;
K FontName() {
  // Lambdas take the place of member pointers because the font fields sit inside the nested
  // WatermarkFont.
  K k{"Watermark", "FontName", K::String};
  k.getString = [](const TaskSettings& s) { return s.WatermarkFont.Family; };
  // A font has a face: an empty name stands for the initial one.
  k.setString = [](TaskSettings& s, const QString& v) {
    s.WatermarkFont.Family = v.isEmpty() ? WatermarkFont().Family : v;
  };
  return k;
}
// The range rejects a height of zero or less when loading or setting.
K FontSize() {
  K k{"Watermark", "FontSize", K::Int};
  k.getInt = [](const TaskSettings& s) { return s.WatermarkFont.PixelHeight; };
  k.setInt = [](TaskSettings& s, int v) { s.WatermarkFont.PixelHeight = v; };
  k.minValue = 1;
  k.maxValue = kMaxFontPixels;
  return k;
}
// Only the low 24 bits are kept in both directions, so the stored number is never negative.
// Example: the colour 0xFF8000 is written as 16744448.
K FontColor() {
  K k{"Watermark", "FontColor", K::Int};
  k.getInt = [](const TaskSettings& s) { return int(s.WatermarkFont.Color & 0xFFFFFFu); };
  k.setInt = [](TaskSettings& s, int v) { s.WatermarkFont.Color = uint32_t(v) & 0xFFFFFFu; };
  k.minValue = 0;
  k.maxValue = 0xFFFFFF;
  return k;
}
// Example: bold and underline give 1 | 4 = 5, and setting 5 turns on exactly those two and turns
// off the others.
K FontStyle() {
  K k{"Watermark", "FontStyle", K::Int};
  k.getInt = [](const TaskSettings& s) {
    const WatermarkFont& f = s.WatermarkFont;
    return (f.Bold ? 1 : 0) | (f.Italic ? 2 : 0) | (f.Underline ? 4 : 0) | (f.StrikeOut ? 8 : 0);
  };
  k.setInt = [](TaskSettings& s, int v) {
    WatermarkFont& f = s.WatermarkFont;
    f.Bold = v & 1;
    f.Italic = v & 2;
    f.Underline = v & 4;
    f.StrikeOut = v & 8;
  };
  k.minValue = 0;
  k.maxValue = 15;
  return k;
}

bool SameAscii(const QString& a, const char* b) {
  return QString::compare(a, QLatin1String(b), Qt::CaseInsensitive) == 0;
}
}  // namespace

// SaveTaskSettings writes keys in this order, apart from one swap, so in a new file keys appear in
// this order. FindTaskSettingKey returns pointers into this static table.
const std::vector<TaskSettingKey>& TaskSettingKeys() {
  using T = TaskSettings;
  static const std::vector<TaskSettingKey> keys = {
      I("Resize", "ResizeType", &T::ResizeType),
      I("Resize", "Percent", &T::Percent),
      I("Resize", "WidthPixels", &T::WidthPixels),
      I("Resize", "HeightPixels", &T::HeightPixels),
      I("Resize", "WidthInches", &T::WidthInches),
      I("Resize", "HeightInches", &T::HeightInches),
      I("Resize", "DPI", &T::DPI),
      I("Resize", "Filter", &T::ResizeFilter),
      B("Resize", "Proportions", &T::Proportions),
      B("Resize", "IsInInches", &T::IsInInches),
      B("Resize", "NoEnlarge", &T::NoEnlarge),
      S("Watermark", "ImagePath", &T::WatermarkImagePath),
      I("Watermark", "ImagePosition", &T::ImagePosition),
      I("Watermark", "ImageOpacity", &T::ImageOpacity),
      I("Watermark", "ImageX", &T::ImageX),
      I("Watermark", "ImageY", &T::ImageY),
      S("Watermark", "Text", &T::WatermarkText),
      I("Watermark", "TextPosition", &T::TextPosition),
      I("Watermark", "TextX", &T::TextX),
      I("Watermark", "TextY", &T::TextY),
      I("Watermark", "TextRotate", &T::TextRotate),
      B("Watermark", "AsFilename", &T::AsFilename),
      FontName(),
      FontSize(),
      FontColor(),
      FontStyle(),
      I("Convert", "Format", &T::Format),
      I("Convert", "JpegQuality", &T::JpegQuality),
      I("Convert", "JpegColorSpace", &T::JpegColorSpace),
      B("Convert", "JpegHuffman", &T::JpegHuffman),
      B("Convert", "JpegProgressive", &T::JpegProgressive),
      I("Convert", "JpegSmooth", &T::JpegSmooth),
      I("Convert", "JpegDTC", &T::JpegDTC),
      I("Convert", "PNGFilter", &T::PNGFilter),
      I("Convert", "PNGCompression", &T::PNGCompression),
      B("Convert", "PNGInterlaced", &T::PNGInterlaced),
      I("Convert", "BMPCompression", &T::BMPCompression),
      B("Convert", "GIFInterlaced", &T::GIFInterlaced),
      I("Convert", "TIFFCompression", &T::TIFFCompression),
      R("Convert", "WebPQuality", &T::WebPQuality, 0, 100),
      B("Convert", "WebPLossless", &T::WebPLossless),
      R("Convert", "AVIFQuality", &T::AVIFQuality, 0, 100),
      R("Convert", "AVIFSpeed", &T::AVIFSpeed, 0, 10),
      R("Convert", "HEICQuality", &T::HEICQuality, 0, 100),
      R("Convert", "JXLDistance", &T::JXLDistance, 0, 150),
      B("Convert", "JXLLossless", &T::JXLLossless),
      R("Convert", "JXLEffort", &T::JXLEffort, 1, 9),
      S("Rename", "Name", &T::RenameName),
      I("Rename", "Extension", &T::Extension),
      B("Rename", "Prefix", &T::Prefix),
      I("Effects", "Rotate", &T::Rotate),
      I("Effects", "Hue", &T::Hue),
      I("Effects", "ColorizeSaturation", &T::ColorizeSaturation),
      I("Effects", "Saturation", &T::AdjustSaturation),
      I("Effects", "Luminosity", &T::Luminosity),
      I("Effects", "Brightness", &T::Brightness),
      I("Effects", "Contrast", &T::Contrast),
      I("Effects", "CropX1", &T::CropX1),
      I("Effects", "CropY1", &T::CropY1),
      I("Effects", "CropX2", &T::CropX2),
      I("Effects", "CropY2", &T::CropY2),
      I("Effects", "Filter", &T::EffectFilter),
      I("Effects", "RoundWidth", &T::RoundWidth),
      I("Effects", "RoundHeight", &T::RoundHeight),
  };
  return keys;
}

const TaskSettingKey* FindTaskSettingKey(const QString& section, const QString& key) {
  for (const TaskSettingKey& k : TaskSettingKeys())
    if (SameAscii(section, k.section) && SameAscii(key, k.key)) return &k;
  return nullptr;
}

// For an unknown key or a bad value, it returns false with a message and leaves settings
// unchanged. On success, error is left as it was.
bool SetTaskSetting(TaskSettings& settings, const QString& section, const QString& key,
                    const QString& value, QString& error) {
  const TaskSettingKey* k = FindTaskSettingKey(section, key);
  if (!k) {
    error = QStringLiteral("unknown setting '%1.%2'").arg(section, key);
    return false;
  }
  switch (k->type) {
    case TaskSettingKey::Int: {
      int v = 0;
      // A name of an enumerated key first: the rotation names are numbers themselves.
      const std::vector<SettingName>* names = SettingNamesFor(QLatin1String(k->section), QLatin1String(k->key));
      // A matched name skips the range check below. Example: Effects.Rotate=90 matches the name
      // "90" and stores 0, while "2" matches no name and goes on to number parsing.
      if (names && FindSettingName(*names, value, v)) {
        k->SetInt(settings, v);
        return true;
      }
      // Text that is neither a name nor an integer gets a message, which lists the names when the
      // key has any.
      if (!ProfileFile::ParseInteger(value, v)) {
        if (names)
          error = QStringLiteral("unknown name '%1' for %2.%3 (use a number or one of: %4)")
                      .arg(value.trimmed(), QLatin1String(k->section), QLatin1String(k->key),
                           SettingNamesText(*names));
        else
          error = QStringLiteral("'%1' is not an integer for %2.%3")
                      .arg(value, QLatin1String(k->section), QLatin1String(k->key));
        return false;
      }
      // A value out of range leaves the setting as it was.
      if (!k->InRange(v)) {
        error = QStringLiteral("%1 is out of range for %2.%3 (%4 to %5)")
                    .arg(value.trimmed(), QLatin1String(k->section), QLatin1String(k->key))
                    .arg(k->minValue)
                    .arg(k->maxValue);
        return false;
      }
      k->SetInt(settings, v);
      return true;
    }
    // Words are compared after trimming and lower-casing; anything else must be an integer, and
    // any non-zero value means true. Example: "On" and "2" are true, and "maybe" fails.
    case TaskSettingKey::Bool: {
      const QString t = value.trimmed().toLower();
      int v = 0;
      if (t == QLatin1String("true") || t == QLatin1String("yes") || t == QLatin1String("on")) {
        k->SetBool(settings, true);
      } else if (t == QLatin1String("false") || t == QLatin1String("no") ||
                 t == QLatin1String("off")) {
        k->SetBool(settings, false);
      } else if (ProfileFile::ParseInteger(t, v)) {
        k->SetBool(settings, v != 0);
      } else {
        error = QStringLiteral("'%1' is not a boolean (1 or 0) for %2.%3")
                    .arg(value, QLatin1String(k->section), QLatin1String(k->key));
        return false;
      }
      return true;
    }
    // Strings are stored as given, blanks included; FontName turns an empty string into the
    // initial face.
    case TaskSettingKey::String:
      k->SetString(settings, value);
      return true;
  }
  return false;
}

// Every key in the table is assigned, either from the file or from a default-constructed
// TaskSettings, so a key missing from the file resets to its initial value rather than keeping
// what s held.
void LoadTaskSettings(const ProfileFile& file, TaskSettings& s) {
  const TaskSettings defaults;
  for (const TaskSettingKey& k : TaskSettingKeys()) {
    const QString section = QLatin1String(k.section), key = QLatin1String(k.key);
    switch (k.type) {
      case TaskSettingKey::Int: {
        // A value outside the key's range is not taken: the initial value stands. An
        // enumerated key may hold the name of its value instead of the number.
        int v = file.ReadInteger(section, key, k.GetInt(defaults));
        if (const std::vector<SettingName>* names = SettingNamesFor(section, key))
          FindSettingName(*names, file.ReadString(section, key, QString()), v);
        k.SetInt(s, k.InRange(v) ? v : k.GetInt(defaults));
        break;
      }
      case TaskSettingKey::Bool:
        // Only integers count here, so a hand-written "true" falls back to the default, whereas
        // SetTaskSetting accepts it.
        k.SetBool(s, file.ReadBool(section, key, k.GetBool(defaults)));
        break;
      case TaskSettingKey::String:
        k.SetString(s, file.ReadString(section, key, k.GetString(defaults)));
        break;
    }
  }
  // A file without a key of its own for the colorize saturation shares the one value.
  if (!file.HasKey(QStringLiteral("Effects"), QStringLiteral("ColorizeSaturation")) ||
      !ProfileFile::ParseInteger(
          file.ReadString(QStringLiteral("Effects"), QStringLiteral("ColorizeSaturation"), {}),
          s.ColorizeSaturation))
    s.ColorizeSaturation = s.AdjustSaturation;
}

void SaveTaskSettings(ProfileFile& file, const TaskSettings& s) {
  // Within [Rename] the name, then the prefix, then the extension case.
  std::vector<const TaskSettingKey*> order;
  // The pass swaps each adjacent pair of Extension followed by Prefix; in the table only [Rename]
  // has them. In a new file, each key is appended after the last key of its section, so the order
  // of writes becomes the order in the file.
  for (const TaskSettingKey& k : TaskSettingKeys()) order.push_back(&k);
  for (size_t i = 0; i + 1 < order.size(); ++i)
    if (SameAscii(QLatin1String(order[i]->key), "Extension") &&
        SameAscii(QLatin1String(order[i + 1]->key), "Prefix"))
      std::swap(order[i], order[i + 1]);
  // Every key is written, defaults included; under Defer each write only edits the lines held in
  // memory.
  for (const TaskSettingKey* k : order) {
    const QString section = QLatin1String(k->section), key = QLatin1String(k->key);
    switch (k->type) {
      case TaskSettingKey::Int:
        file.WriteInteger(section, key, k->GetInt(s));
        break;
      case TaskSettingKey::Bool:
        file.WriteBool(section, key, k->GetBool(s));
        break;
      case TaskSettingKey::String:
        file.WriteString(section, key, k->GetString(s));
        break;
    }
  }
}

// Each option falls back to the default-constructed AppOptions value when its key is missing or
// does not parse; the form sizes have no range check.
void LoadOptions(const ProfileFile& f, AppOptions& o) {
  const AppOptions d;
  o.ViewList = f.ReadBool("View", "List", d.ViewList);
  o.ViewLog = f.ReadBool("View", "Log", d.ViewLog);
  o.CheckforUpdateonStartup = f.ReadBool("Settings", "CheckforUpdateonStartup", d.CheckforUpdateonStartup);
  o.FitImageinFullPreview = f.ReadBool("Settings", "FitImageinFullPreview", d.FitImageinFullPreview);
  o.LoadEXIFThumbnails = f.ReadBool("Settings", "LoadEXIFThumbnails", d.LoadEXIFThumbnails);
  o.KeepImageTimestamps = f.ReadBool("Settings", "KeepImageTimestamps", d.KeepImageTimestamps);
  o.PreserveFolderStructure = f.ReadBool("Settings", "PreserveFolderStructure", d.PreserveFolderStructure);
  o.RememberTaskSettings = f.ReadBool("Settings", "RememberTaskSettings", d.RememberTaskSettings);
  o.MultipleTaskSelection = f.ReadBool("Settings", "MultipleTaskSelection", d.MultipleTaskSelection);
  o.AutoOrient = f.ReadBool("Settings", "AutoOrient", d.AutoOrient);
  o.FastDecode = f.ReadBool("Settings", "FastDecode", d.FastDecode);
  o.PHeight = f.ReadInteger("Form", "PHeight", d.PHeight);
  o.PWidth = f.ReadInteger("Form", "PWidth", d.PWidth);
  o.Height = f.ReadInteger("Form", "Height", d.Height);
  o.Width = f.ReadInteger("Form", "Width", d.Width);
  o.ListWidth = f.ReadInteger("Form", "ListWidth", d.ListWidth);
  o.LogHeight = f.ReadInteger("Form", "LogHeight", d.LogHeight);
  o.Col0Width = f.ReadInteger("Form", "Col0Width", d.Col0Width);
  o.Col1Width = f.ReadInteger("Form", "Col1Width", d.Col1Width);
  o.Col2Width = f.ReadInteger("Form", "Col2Width", d.Col2Width);
  o.Col3Width = f.ReadInteger("Form", "Col3Width", d.Col3Width);
}

// Write order decides key order in a new file: writing CheckforUpdateonStartup first puts
// [Settings] ahead of [View].
void SaveOptions(ProfileFile& f, const AppOptions& o) {
  f.WriteBool("Settings", "CheckforUpdateonStartup", o.CheckforUpdateonStartup);
  f.WriteBool("View", "List", o.ViewList);
  f.WriteBool("View", "Log", o.ViewLog);
  f.WriteBool("Settings", "FitImageinFullPreview", o.FitImageinFullPreview);
  f.WriteBool("Settings", "LoadEXIFThumbnails", o.LoadEXIFThumbnails);
  f.WriteBool("Settings", "KeepImageTimestamps", o.KeepImageTimestamps);
  f.WriteBool("Settings", "PreserveFolderStructure", o.PreserveFolderStructure);
  f.WriteBool("Settings", "RememberTaskSettings", o.RememberTaskSettings);
  f.WriteBool("Settings", "MultipleTaskSelection", o.MultipleTaskSelection);
  f.WriteBool("Settings", "AutoOrient", o.AutoOrient);
  f.WriteBool("Settings", "FastDecode", o.FastDecode);
  f.WriteInteger("Form", "PHeight", o.PHeight);
  f.WriteInteger("Form", "PWidth", o.PWidth);
  f.WriteInteger("Form", "Height", o.Height);
  f.WriteInteger("Form", "Width", o.Width);
  f.WriteInteger("Form", "ListWidth", o.ListWidth);
  f.WriteInteger("Form", "LogHeight", o.LogHeight);
  f.WriteInteger("Form", "Col0Width", o.Col0Width);
  f.WriteInteger("Form", "Col1Width", o.Col1Width);
  f.WriteInteger("Form", "Col2Width", o.Col2Width);
  f.WriteInteger("Form", "Col3Width", o.Col3Width);
}

// The user's generic configuration folder, as QStandardPaths reports it.
QString SettingsFilePath() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
         QStringLiteral("/pixmill.ini");
}

// A missing file loads as empty, so every value takes its default.
void LoadSettings(const QString& path, AppOptions& options, TaskSettings& settings) {
  const ProfileFile file(path);
  LoadOptions(file, options);
  LoadTaskSettings(file, settings);
}

// The folder is created first so the file can be written into it. Defer limits the save to the
// constructor's read and one replace in Flush, which throws ProfileWriteError on failure. When
// task settings are not remembered, their keys from an earlier save stay in the file unchanged.
void SaveSettings(const QString& path, const AppOptions& options, const TaskSettings& settings) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  ProfileFile file(path);
  file.Defer();
  SaveOptions(file, options);
  if (options.RememberTaskSettings) SaveTaskSettings(file, settings);
  file.Flush();
}

// With the file gone, loading gives every default; nothing is written until a later save.
void RestoreDefaultSettings(const QString& path, AppOptions& options, TaskSettings& settings) {
  QFile::remove(path);
  LoadSettings(path, options, settings);
}
