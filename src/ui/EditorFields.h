#pragma once
// Small builders the task editors share when laying out their pages: a widget with its
// object name (the name tests and the manual refer to), a label tied to the field it
// describes, and the fixed width of a number field.
#include <QLabel>
#include <QLatin1String>
#include <QString>

#include "ui/IntField.h"

namespace editor {

template <class W>
W* Named(W* w, const char* name) {
  w->setObjectName(QLatin1String(name));
  return w;
}

inline QLabel* BuddyLabel(const QString& text, const char* name, QWidget* buddy,
                          QWidget* parent) {
  auto* label = Named(new QLabel(text, parent), name);
  label->setBuddy(buddy);
  return label;
}

// Wide enough for four digits and the frame, at any font size.
inline void SizeNumberField(IntField* field) {
  field->setFixedWidth(field->fontMetrics().horizontalAdvance(QStringLiteral("000000")) + 16);
  field->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
}

}  // namespace editor
