#pragma once
// The numeric field of the task editors: a digit-only edit joined to a range. Leaving the
// field converts its text and clamps it to the range, and the edit shows the clamped value;
// text that is not a whole number (an empty field) shows the error "''%s'' is not a valid
// integer value" and keeps the previous value. Value() reads the edit (clamped) even when
// the field was never left, so OK always stores what the user sees, within the range.
// A leading minus sign may be typed only when the range includes negative numbers.
#include <QLineEdit>

class IntField : public QLineEdit {
  Q_OBJECT
 public:
  IntField(int minimum, int maximum, int value, QWidget* parent = nullptr);

  int Minimum() const { return min_; }
  int Maximum() const { return max_; }
  void SetRange(int minimum, int maximum);
  // The stored value after reading the edit's text (clamped; an invalid text keeps it).
  int Value();
  void SetValue(int value);  // clamped

 signals:
  // After leaving the field with a whole number (the editors' txt_*Exit handlers hang off
  // this); not sent when the error was shown.
  void Exited(int value);

 protected:
  void focusOutEvent(QFocusEvent* e) override;

 private:
  // Applies the edit's text; false (after showing the error) when it is not a number.
  bool Commit(bool showError);
  int min_, max_, value_;
  bool committing_ = false;  // the error box is up
};
