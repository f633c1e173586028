#include "ui/IntField.h"

#include <QFocusEvent>
#include <QMessageBox>
#include <QValidator>
#include <algorithm>
#include <climits>

namespace {

const QString kErrorCaption = QStringLiteral("Pixmill");

// Accepts what may become a whole number while typing: digits, with one leading minus sign
// only when the field's range reaches below zero. An empty edit (or a lone minus) is
// "intermediate": it can be typed, and leaving the field reports it.
class IntFieldValidator : public QValidator {
 public:
  explicit IntFieldValidator(const IntField* field) : QValidator(const_cast<IntField*>(field)), field_(field) {}

  State validate(QString& input, int&) const override {
    int start = 0;
    if (!input.isEmpty() && input[0] == QLatin1Char('-')) {
      if (field_->Minimum() >= 0) return Invalid;
      start = 1;
    }
    for (int i = start; i < input.size(); ++i)
      if (input[i] < QLatin1Char('0') || input[i] > QLatin1Char('9')) return Invalid;
    return input.size() > start ? Acceptable : Intermediate;
  }

 private:
  const IntField* field_;
};

// The whole number `text` stands for, saturated to the int range (a run of digits longer
// than any int is still a whole number; the range clamp decides what is kept). False for
// anything else: empty text, a lone sign, other characters.
bool ParseWhole(const QString& text, int* out) {
  const QString t = text.trimmed();
  int i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == QLatin1Char('-') || t[i] == QLatin1Char('+'))) {
    negative = t[i] == QLatin1Char('-');
    ++i;
  }
  if (i >= t.size()) return false;
  long long v = 0;
  for (; i < t.size(); ++i) {
    const QChar c = t[i];
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
    if (v <= 1LL << 40) v = v * 10 + (c.unicode() - '0');
  }
  if (negative) v = -v;
  *out = int(std::clamp<long long>(v, INT_MIN, INT_MAX));
  return true;
}

}  // namespace

IntField::IntField(int minimum, int maximum, int value, QWidget* parent)
    : QLineEdit(parent), min_(std::min(minimum, maximum)), max_(std::max(minimum, maximum)), value_(min_) {
  setValidator(new IntFieldValidator(this));
  SetValue(value);
}

void IntField::SetRange(int minimum, int maximum) {
  min_ = std::min(minimum, maximum);
  max_ = std::max(minimum, maximum);
  SetValue(value_);
}

void IntField::SetValue(int value) {
  value_ = std::clamp(value, min_, max_);
  setText(QString::number(value_));
}

int IntField::Value() {
  Commit(false);
  return value_;
}

bool IntField::Commit(bool showError) {
  int v = 0;
  if (!ParseWhole(text(), &v)) {
    if (showError) {
      QMessageBox box(QMessageBox::Critical, kErrorCaption,
                      QStringLiteral("''%1'' is not a valid integer value").arg(text()), QMessageBox::Ok, this);
      box.exec();
    }
    return false;
  }
  SetValue(v);
  return true;
}

void IntField::focusOutEvent(QFocusEvent* e) {
  QLineEdit::focusOutEvent(e);
  // Focus moving to another window (the error box itself, a menu, another program) is not
  // leaving the field.
  if (e->reason() == Qt::ActiveWindowFocusReason || e->reason() == Qt::PopupFocusReason) return;
  if (committing_) return;
  committing_ = true;
  const bool ok = Commit(true);
  committing_ = false;
  // A failed conversion ends the exit handling there, as the error does.
  if (ok) emit Exited(value_);
}
