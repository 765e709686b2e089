// kelvane: the desktop program. Files given on the command line (a file manager's "Open with")
// are admitted to the list that takes them.
#include <QApplication>
#include <QFont>
#include <QIcon>
#include <QScreen>

#include "app/filelist.h"
#include "app/gui/kvmainwindow.h"
#include "app/gui/kvpdfbinding.h"
#include "io/kvlibrary.h"

namespace {

// The font of every window: DejaVu Sans at 8 points.
constexpr int kFontPoints = 8;

}  // namespace

int main(int argc, char** argv) {
  KvInitLibrary();
  QApplication app(argc, argv);
  QApplication::setApplicationName(QString::fromUtf8(kKvAppTitle.data(), kKvAppTitle.size()));
  QApplication::setApplicationDisplayName(QString());
  QApplication::setDesktopFileName("kelvane");
  QApplication::setWindowIcon(QIcon::fromTheme("kelvane"));
  QApplication::setFont(QFont("DejaVu Sans", kFontPoints));
  KvMainWindow window(TKvUiHooks::Platform(), KvPdfBinding());
  window.adjustSize();
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    window.move(screen->availableGeometry().center() - window.rect().center());
  }
  window.show();
  QStringList given = QApplication::arguments();
  given.removeFirst();
  window.AdmitGiven(given);
  return QApplication::exec();
}
