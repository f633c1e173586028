#pragma once
// Names for the enumerated task settings: Resize.Filter=Lanczos3 stands for
// Resize.Filter=7. One table for every place that reads a setting from text (--set, the
// settings file, the command-line shorthands), so a name means the same number
// everywhere. Names match with ASCII case, spaces, '-' and '_' ignored
// ("bottom-right" = "BottomRight"); numbers keep their meaning.
#include <QString>
#include <QStringList>
#include <vector>

struct SettingName {
  const char* name;
  int value;
};

// The names of one section's key (ASCII case ignored), or null when the key has no names.
const std::vector<SettingName>* SettingNamesFor(const QString& section, const QString& key);
// The value that `text` names among `names`; false when it names none.
bool FindSettingName(const std::vector<SettingName>& names, const QString& text, int& value);
// "None, Linear, ..." in table order, for messages and the help text.
QString SettingNamesText(const std::vector<SettingName>& names);
// Every named key as "Section.Key", in table order.
QStringList NamedSettingKeys();
