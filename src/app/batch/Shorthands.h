#pragma once
// The short options of pixmill-batch (--resize 50%, --format png, --rotate 90, ...). Each
// one stands for a few `--set SECTION.KEY=VALUE` assignments and, for most, checks its task;
// the assignments join the --set list at the option's place on the command line, so the
// later of a shorthand and a --set of the same key wins. Values are checked here, so a bad
// value is reported with the option that carried it.
#include <QString>
#include <QStringList>

struct ShorthandEffect {
  QStringList sets;   // "Section.Key=Value", in order
  QStringList tasks;  // task keywords to check
};

// Whether `name` ("--resize") is a shorthand option; `takesValue` tells whether it needs one.
bool IsShorthandOption(const QString& name, bool& takesValue);
// The assignments and tasks of one shorthand option with its value; false with a message
// naming the option and the value when the value is not accepted.
bool ExpandShorthand(const QString& name, const QString& value, ShorthandEffect& effect,
                     QString& error);
// The help text of the shorthand options.
QString ShorthandHelpText();
