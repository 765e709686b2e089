#include "app/gui/kvuihooks.h"

#include <QFileDialog>
#include <QWidget>

namespace {

// "Image Files|*.JPG;*.PNG" as the open dialog of this platform takes it. Both letter cases of
// every pattern are listed: names here are case-sensitive, and a scanner's "page.pdf" must match.
QString QtFilter(const QString& filter) {
  const qsizetype bar = filter.indexOf('|');
  const QString name = filter.left(bar);
  QStringList patterns;
  for (const QString& p : filter.mid(bar + 1).split(';', Qt::SkipEmptyParts)) {
    patterns << p << p.toLower();
  }
  return name + " (" + patterns.join(' ') + ")";
}

}  // namespace

TKvUiHooks TKvUiHooks::Platform() {
  TKvUiHooks h;
  h.ShowBox = [](QWidget* owner, QMessageBox::Icon icon, const QString& caption,
                 const QString& text) {
    QMessageBox box(icon, caption, text, QMessageBox::Ok, owner);
    box.exec();
  };
  h.ChooseFolder = [](QWidget* owner, const QString& title, const QString& start) {
    return QFileDialog::getExistingDirectory(owner, title, start, QFileDialog::ShowDirsOnly);
  };
  h.ChooseFiles = [](QWidget* owner, const QString& filter) {
    return QFileDialog::getOpenFileNames(owner, QString(), QString(), QtFilter(filter));
  };
  return h;
}
