// The few places where the desktop program asks the platform something modal: message boxes,
// the folder chooser and the open dialog. The windows call them through this record, so that the
// tests can answer instead of a user.
#pragma once

#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <functional>

class QWidget;

struct TKvUiHooks {
  // A message box owned by `owner`, with its caption, text and icon.
  std::function<void(QWidget* owner, QMessageBox::Icon icon, const QString& caption,
                     const QString& text)>
      ShowBox;
  // The folder chooser: "" when the user cancels.
  std::function<QString(QWidget* owner, const QString& title, const QString& start)> ChooseFolder;
  // The open dialog for several files: empty when the user cancels. `filter` as "Name|*.A;*.B".
  std::function<QStringList(QWidget* owner, const QString& filter)> ChooseFiles;

  // The platform's own dialogs.
  static TKvUiHooks Platform();
};
