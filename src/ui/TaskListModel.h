#pragma once
// The task list as a model for lw_Tasks: one column "Action" with the entries' captions
// and check boxes, in the list's own caption order. The model owns the TaskList; every
// change goes through it so that the view and the list never disagree. Toggling a check
// box is the only edit a view can make.
#include <QAbstractListModel>

#include "tasks/TaskList.h"

class TaskListModel : public QAbstractListModel {
  Q_OBJECT
 public:
  // Role giving the entry's keyword.
  static constexpr int KeywordRole = Qt::UserRole + 1;

  explicit TaskListModel(QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;
  QVariant headerData(int section, Qt::Orientation o, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

  const TaskList& List() const { return list_; }

  // AddTaskEntry: replaces the entry of the same keyword by a new checked one; returns the
  // row the entry now stands at.
  int AddTaskEntry(const QString& keyword, const QString& caption);
  // The entry with the caption built from `settings`; -1 (nothing changed) when the
  // caption is refused (a watermark without image or text) or the keyword is unknown.
  int AddTask(const QString& keyword, const TaskSettings& settings);
  // Takes in what an editor added to a copy of this list: every entry of `edited` that is
  // not in this list as it stands (same keyword, caption and check) replaces the entry of
  // its keyword. Returns the row of the last one taken, -1 when there was none.
  int AddEntriesFrom(const TaskList& edited);
  // Deletes the given rows (any order; duplicates and rows out of range ignored).
  void RemoveRows(const QList<int>& rows);
  void SetChecked(int row, bool checked);
  void Clear();

 private:
  TaskList list_;
};
