// The desktop program's windows, driven as a user would, without a display
// (QT_QPA_PLATFORM=offscreen): the Options validation table and key filters, the list rules, drops
// of file URLs, a small image job with its gauge and labels, Cancel, and the PDF window's phases.
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMimeData>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <fstream>
#include <string>

#include "app/gui/kvmainwindow.h"
#include "app/gui/kvoptionsdialog.h"
#include "app/gui/kvpdfbinding.h"
#include "app/gui/kvprogress.h"
#include "io/kvlibrary.h"

namespace {

// One message box the window asked for, recorded by the ShowBox hook in init() instead of a real
// dialog. Tests count the boxes and check each one's icon, caption and text.
struct Box {
  QMessageBox::Icon Icon;
  QString Caption, Text;
};

// A gray page with a few dark lines: it loads, measures and turns in a few milliseconds.
void WritePage(const QString& path, int lines = 5) {
  // The page is 120 x 90 gray pixels, one byte each, all white (0xff) to start.
  const int w = 120, h = 90;
  std::string pixels(size_t(w * h), '\xff');
  for (int k = 0; k < lines; ++k) {
    // Line k lies on row 15 + 12k, so the default 5 lines land on rows 15, 27, 39, 51 and 63. A
    // caller keeps lines at 7 or fewer so the last row, 15 + 12*6 = 87, stays inside the 90 rows.
    const int y = 15 + k * 12;
    for (int x = 20; x < 100; ++x) pixels[size_t(y * w + x)] = 0;
  }
  // A binary P5 header gives width, height and maxval 255, followed by the raw rows. The temporary
  // stream is flushed and closed at the end of the statement.
  std::ofstream(path.toStdString(), std::ios::binary) << "P5\n"
                                                      << w << " " << h << "\n255\n"
                                                      << pixels;
}

// Writes the bytes exactly as given, in binary mode. Tests use it to make files that fail to load,
// or to spoil a file after it was admitted.
void WriteBytes(const QString& path, const std::string& bytes) {
  std::ofstream(path.toStdString(), std::ios::binary) << bytes;
}

}  // namespace

// QtTest runs each private slot as a test, calling init() before and cleanup() after each one.
// Every test therefore gets a fresh main window wired to the recording hooks, while dir_ lives as
// long as the test object.
class KelvaneGuiTest : public QObject {
  Q_OBJECT

 private:
  // Made once with the test object and removed when it is destroyed. Files from earlier tests stay
  // in it, so each test writes the files it relies on.
  QTemporaryDir dir_;
  // Built in init() and destroyed in cleanup(). Tests that change pdf_ reset it first and call
  // init() again, so the new window is built with the changed binding.
  std::unique_ptr<KvMainWindow> win_;
  // Filled by the ShowBox hook in order of appearance; cleared in init().
  QList<Box> boxes_;
  // Returned by the ChooseFiles hook, so the Add button admits exactly these paths in this order.
  QStringList chosenFiles_;
  QString chosenFolder_;
  // Counts calls of the ChooseFolder hook; processEmptyList uses it to prove that no output folder
  // was asked for.
  int folderDialogs_ = 0;
  // Handed to each new window. Default-constructed for most tests; the PDF tests replace it and
  // set it back to {} at their end.
  TKvPdfBinding pdf_;

  QString P(const QString& name) const { return dir_.filePath(name); }
  // The reference belongs to the current window, so it is invalid once win_ is reset.
  KvMainWindow::TTab& Images() { return win_->Tab(lkImages); }
  // Reads the second column of every top-level row in order: outcomes on the image tab, page
  // counts on the PDF tab.
  QStringList Statuses(KvMainWindow::TTab& tab) {
    QStringList s;
    for (int i = 0; i < tab.View->topLevelItemCount(); ++i) s << tab.View->topLevelItem(i)->text(1);
    return s;
  }
  // Sends a drag-enter and then a drop carrying file URLs. Both events are sent synchronously, so
  // the list is updated when Drop returns. If the enter is not accepted, QVERIFY records the
  // failure and returns from Drop only.
  void Drop(QWidget* target, const QStringList& paths) {
    QMimeData mime;
    QList<QUrl> urls;
    for (const QString& p : paths) urls << QUrl::fromLocalFile(p);
    mime.setUrls(urls);
    const QPointF at(20, 20);
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    QVERIFY(enter.isAccepted());
    // The drop reuses the same mime data and point as the accepted enter.
    QDropEvent drop(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
  }

 private slots:
  // Clears everything recorded by the previous test, then builds a window whose hooks record boxes
  // and answer dialogs from the fields, so no modal dialog ever waits for a user.
  void init() {
    QVERIFY(dir_.isValid());
    boxes_.clear();
    chosenFiles_.clear();
    chosenFolder_.clear();
    folderDialogs_ = 0;
    TKvUiHooks hooks;
    hooks.ShowBox = [this](QWidget*, QMessageBox::Icon icon, const QString& caption,
                           const QString& text) {
      boxes_.append({icon, caption, text});
    };
    // The caption and start-folder arguments are ignored; the answer is whatever the test put in
    // chosenFolder_.
    hooks.ChooseFolder = [this](QWidget*, const QString&, const QString&) {
      ++folderDialogs_;
      return chosenFolder_;
    };
    hooks.ChooseFiles = [this](QWidget*, const QString&) { return chosenFiles_; };
    // The window is shown so that visibility and focus checks mean something on the offscreen
    // platform.
    win_ = std::make_unique<KvMainWindow>(hooks, pdf_);
    win_->show();
  }
  // Destroying the window after each test also takes its dialogs and progress windows with it.
  void cleanup() { win_.reset(); }

  void windowTitlesAndMenu() {
    QCOMPARE(win_->windowTitle(), QString("Kelvane 1.3.8"));
    const auto menus = win_->menuBar()->actions();
    QCOMPARE(menus.size(), 2);
    QCOMPARE(menus[0]->text(), QString(" File "));
    QCOMPARE(menus[1]->text(), QString(" Help "));
    QStringList items;
    // Separators are listed as "-", so the whole File menu compares as one list.
    for (QAction* a : menus[0]->menu()->actions()) items << (a->isSeparator() ? "-" : a->text());
    QCOMPARE(items, (QStringList{"Options", "-", "Exit"}));
    QCOMPARE(win_->Tabs()->count(), 2);
    QCOMPARE(win_->Tabs()->currentIndex(), 0);
    QCOMPARE(Images().View->headerItem()->text(0), QString("Files"));
    QCOMPARE(Images().View->headerItem()->text(1), QString("Status"));
    // Both tabs split the same width: 490 + 70 on the image tab and 450 + 110 on the PDF tab, 560
    // each.
    QCOMPARE(Images().View->columnWidth(0), 490);
    QCOMPARE(Images().View->columnWidth(1), 70);
    QCOMPARE(win_->Tab(lkPdf).View->headerItem()->text(1), QString("Pages"));
    QCOMPARE(win_->Tab(lkPdf).View->columnWidth(0), 450);
    QCOMPARE(win_->Tab(lkPdf).View->columnWidth(1), 110);
    QCOMPARE(Images().Process->text(), QString("   Process"));
    QCOMPARE(Images().AddFolder->toolTip(), QString("Add Files from Folder"));
    // Before any list change the counter is blank, as CounterText() is for an untouched list.
    QCOMPARE(Images().Counter->text(), QString());
  }

  // Each row sets the three fields and gives the expected outcome. An empty message means OK
  // closes the dialog; otherwise there is exactly one critical box with that text, and focus is in
  // the named field.
  void optionsValidation_data() {
    QTest::addColumn<QString>("resample");
    QTest::addColumn<QString>("angle");
    QTest::addColumn<QString>("precision");
    QTest::addColumn<QString>("message");  // "" : the dialog closes
    QTest::addColumn<QString>("field");
    const QString width = "Please enter the resample width!";
    const QString range = "The value of angle range should be 1<->180!";
    const QString prec = "The value of precision should be >0 and <=1 with only one decimal digit!";
    QTest::newRow("defaults") << "500"
                              << "40"
                              << "0.1"
                              << ""
                              << "";
    // A single blank counts as an empty width. Checks stop at the first failure, so the empty
    // range and precision in this row are never reported.
    QTest::newRow("empty width first") << " "
                                       << ""
                                       << "" << width << "ed_resamplewidth";
    QTest::newRow("empty range") << "500"
                                 << ""
                                 << ""
                                 << "Please enter the angle range!"
                                 << "ed_anglerange";
    // The range bounds are inclusive: 0 and 181 are refused, while 180 passes.
    QTest::newRow("range 0") << "500"
                             << "0"
                             << "0.1" << range << "ed_anglerange";
    QTest::newRow("range 180") << "500"
                               << "180"
                               << "0.1"
                               << ""
                               << "";
    QTest::newRow("range 181") << "500"
                               << "181"
                               << "0.1" << range << "ed_anglerange";
    QTest::newRow("empty precision") << "500"
                                     << "40"
                                     << ""
                                     << "Please enter the precision!"
                                     << "ed_precision";
    // 0 and 1.5 are refused with the precision message; the rows for 1 and 0.05 close the dialog.
    QTest::newRow("precision 0") << "500"
                                 << "40"
                                 << "0" << prec << "ed_precision";
    QTest::newRow("precision 1.5") << "500"
                                   << "40"
                                   << "1.5" << prec << "ed_precision";
    QTest::newRow("precision 1") << "500"
                                 << "40"
                                 << "1"
                                 << ""
                                 << "";
    QTest::newRow("precision 0.05") << "500"
                                    << "40"
                                    << "0.05"
                                    << ""
                                    << "";
    // setText skips the key filter, as a paste would, so "1.2.3" reaches the check and is reported
    // as not a number.
    QTest::newRow("pasted 1.2.3") << "500"
                                  << "40"
                                  << "1.2.3"
                                  << "'1.2.3' is not a valid floating point value"
                                  << "ed_precision";
  }
  void optionsValidation() {
    QFETCH(QString, resample);
    QFETCH(QString, angle);
    QFETCH(QString, precision);
    QFETCH(QString, message);
    QFETCH(QString, field);
    KvOptionsDialog* dlg = win_->OptionsDialog();
    dlg->show();
    dlg->Pages()->setCurrentIndex(1);  // closed while the other page showed
    dlg->Field(ofResampleWidth)->setText(resample);
    dlg->Field(ofAngleRange)->setText(angle);
    dlg->Field(ofPrecision)->setText(precision);
    QTest::mouseClick(dlg->OkButton(), Qt::LeftButton);
    if (message.isEmpty()) {
      QVERIFY(boxes_.isEmpty());
      QVERIFY(!dlg->isVisible());
      // On success the stored angle range is the text exactly as typed.
      QCOMPARE(QString::fromStdString(win_->Options().AngleRange), angle);
      return;
    }
    QCOMPARE(boxes_.size(), 1);
    QCOMPARE(boxes_[0].Text, message);
    QCOMPARE(boxes_[0].Caption, QString());
    QCOMPARE(boxes_[0].Icon, QMessageBox::Critical);
    QVERIFY(dlg->isVisible());
    QCOMPARE(dlg->Pages()->currentIndex(), 0);
    QCOMPARE(dlg->focusWidget()->objectName(), field);
    // The close box goes through the same checks.
    dlg->close();
    // The close request went through the same checks: it was refused, the dialog stays open, and a
    // second box was recorded.
    QVERIFY(dlg->isVisible());
    QCOMPARE(boxes_.size(), 2);
    // Valid values let OK close the dialog, so the next data row starts from a hidden dialog.
    dlg->Field(ofResampleWidth)->setText("500");
    dlg->Field(ofAngleRange)->setText("40");
    dlg->Field(ofPrecision)->setText("0.1");
    QTest::mouseClick(dlg->OkButton(), Qt::LeftButton);
    QVERIFY(!dlg->isVisible());
  }

  void optionsKeysAndDefault() {
    KvOptionsDialog* dlg = win_->OptionsDialog();
    dlg->show();
    dlg->Field(ofAngleRange)->clear();
    // The angle field takes digits only, so "4x.5" loses both the x and the dot and becomes 45.
    QTest::keyClicks(dlg->Field(ofAngleRange), "4x.5");
    QCOMPARE(dlg->Field(ofAngleRange)->text(), QString("45"));
    dlg->Field(ofPrecision)->clear();
    // The precision field takes digits and a dot, so "0a.2" becomes 0.2.
    QTest::keyClicks(dlg->Field(ofPrecision), "0a.2");
    QCOMPARE(dlg->Field(ofPrecision)->text(), QString("0.2"));
    // The blank, dot and backslash are dropped, leaving "sb_-X" (5 characters). Only 15 of the 19
    // digits then fit, giving the 20-character result.
    QTest::keyClicks(dlg->Field(ofPrefix), "s b.\\_-X1234567890123456789");
    QCOMPARE(dlg->Field(ofPrefix)->text(), QString("sb_-X123456789012345"));  // 20 at most
    // Our two choices start at NO, as the page's own behaviour is the default.
    QVERIFY(dlg->FineMeasureNo()->isChecked());
    QVERIFY(dlg->SmoothRotationNo()->isChecked());
    // Every choice is moved away from its default so that Default visibly resets each one.
    dlg->EdgeDetectNo()->setChecked(true);
    dlg->FineMeasureYes()->setChecked(true);
    dlg->SmoothRotationYes()->setChecked(true);
    dlg->TempPng()->setChecked(true);
    // Default resets the radio choices, angle and precision, but leaves the prefix as typed.
    QTest::mouseClick(dlg->DefaultButton(), Qt::LeftButton);
    QVERIFY(dlg->FineMeasureNo()->isChecked());
    QVERIFY(dlg->SmoothRotationNo()->isChecked());
    QCOMPARE(dlg->Field(ofAngleRange)->text(), QString("40"));
    QCOMPARE(dlg->Field(ofPrecision)->text(), QString("0.1"));
    QVERIFY(dlg->EdgeDetectYes()->isChecked());
    QVERIFY(dlg->TempPpm()->isChecked());
    QCOMPARE(dlg->Field(ofPrefix)->text(), QString("sb_-X123456789012345"));  // kept
    // OK stores the prefix into the window's options.
    QTest::mouseClick(dlg->OkButton(), Qt::LeftButton);
    QCOMPARE(win_->Options().Prefix, std::string("sb_-X123456789012345"));
    // Chosen YES, both reach the settings a job reads.
    dlg->show();
    // The dialog reopens showing NO, because the OK after Default stored NO.
    QVERIFY(dlg->FineMeasureNo()->isChecked());
    dlg->FineMeasureYes()->setChecked(true);
    dlg->SmoothRotationYes()->setChecked(true);
    QTest::mouseClick(dlg->OkButton(), Qt::LeftButton);
    // ReadDeskewSettings turns the stored options into the settings a job reads; it returns false
    // with text in error when it cannot.
    TKvDeskewSettings settings;
    std::string error;
    QVERIFY(win_->Options().ReadDeskewSettings(settings, error));
    QVERIFY(settings.Fine);
    QVERIFY(settings.Smooth);
    // The stored YES choices show again when reopened; the final OK closes the dialog.
    dlg->show();
    QVERIFY(dlg->FineMeasureYes()->isChecked());
    QVERIFY(dlg->SmoothRotationYes()->isChecked());
    QTest::mouseClick(dlg->OkButton(), Qt::LeftButton);
  }

  void listRules() {
    for (const char* n : {"a.pgm", "b.pgm", "c.pgm"}) WritePage(P(n));
    WriteBytes(P("bad.png"), "no png");
    // bad.png sits among good files: admission carries on past it, so three rows and one box
    // result.
    chosenFiles_ = {P("a.pgm"), P("b.pgm"), P("bad.png"), P("c.pgm")};
    QTest::mouseClick(Images().Add, Qt::LeftButton);
    QCOMPARE(Images().View->topLevelItemCount(), 3);
    QCOMPARE(Statuses(Images()), (QStringList{"OK", "OK", "OK"}));
    QCOMPARE(Images().Counter->text(), QString("3 Files"));
    QCOMPARE(boxes_.size(), 1);
    QCOMPARE(boxes_[0].Caption, QString(" "));
    QVERIFY2(boxes_[0].Text.startsWith("Image error! " + P("bad.png") + ": "),
             qPrintable(boxes_[0].Text));
    // With entries in the list, the panel and Process button are enabled.
    QVERIFY(Images().Panel->isEnabled());
    QVERIFY(Images().Process->isEnabled());
    // Remove the last entry: the new last one is selected.
    QCOMPARE(Images().View->currentItem(), Images().View->topLevelItem(2));
    QTest::mouseClick(Images().Remove, Qt::LeftButton);
    QCOMPARE(Images().View->currentItem(), Images().View->topLevelItem(1));
    QCOMPARE(Images().Counter->text(), QString("2 Files"));
    // A click on the first entry selects it; Remove keeps position 0 selected.
    Images().View->setCurrentItem(Images().View->topLevelItem(0));
    QTest::mouseClick(Images().Remove, Qt::LeftButton);
    QCOMPARE(Images().View->topLevelItem(0)->text(0), P("b.pgm"));
    QCOMPARE(Images().View->currentItem(), Images().View->topLevelItem(0));
    // After Clear the counter reads "0 Files", not blank.
    QTest::mouseClick(Images().Clear, Qt::LeftButton);
    QCOMPARE(Images().View->topLevelItemCount(), 0);
    QCOMPARE(Images().Counter->text(), QString("0 Files"));
  }

  // The folder has a blank in its name, a hidden image, a PDF and a subfolder named like an image.
  // Only the two image files come back, the hidden one first by name order, and no box is shown.
  void addFolderSharesTheFolder() {
    QDir(dir_.path()).mkpath("scan s/sub.jpg");
    WritePage(P("scan s/A.PGM"));
    WritePage(P("scan s/.hidden.pgm"));
    WriteBytes(P("scan s/b.pdf"), "%PDF-1.4");
    chosenFolder_ = P("scan s");
    // The ChooseFolder hook answers with chosenFolder_, so no real dialog opens.
    QTest::mouseClick(Images().AddFolder, Qt::LeftButton);
    QStringList paths;
    for (int i = 0; i < Images().View->topLevelItemCount(); ++i)
      paths << Images().View->topLevelItem(i)->text(0);
    QCOMPARE(paths, (QStringList{P("scan s/.hidden.pgm"), P("scan s/A.PGM")}));
    QVERIFY(boxes_.isEmpty());
  }

  void drops_data() {
    QTest::addColumn<int>("tab");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QStringList>("admitted");
    // 100 letters plus ".pgm" make a 104-character name, so the full path is long.
    const QString longName = QString(100, 'l') + ".pgm";
    // WritePage fills every file, even x.pdf and n.txt, with a loadable page, so only the
    // extension decides what a tab takes.
    QTest::newRow("images") << 0 << QStringList{"a.pgm", "x.pdf", "n.txt", "b.pgm"}
                            << QStringList{"a.pgm", "b.pgm"};
    QTest::newRow("long path kept whole") << 0 << QStringList{longName} << QStringList{longName};
    QTest::newRow("pdf list takes no images") << 1 << QStringList{"a.pgm"} << QStringList{};
  }
  void drops() {
    QFETCH(int, tab);
    QFETCH(QStringList, names);
    QFETCH(QStringList, admitted);
    QStringList paths;
    for (const QString& n : names) {
      WritePage(P(n));
      paths << P(n);
    }
    // The row's tab number is cast straight to a list kind: 0 for the image rows, 1 for the PDF
    // row.
    KvMainWindow::TTab& t = win_->Tab(TKvListKind(tab));
    // Events go to the viewport, where the tree widget receives drags.
    Drop(t.View->viewport(), paths);
    QStringList got;
    for (int i = 0; i < t.View->topLevelItemCount(); ++i) got << t.View->topLevelItem(i)->text(0);
    QStringList want;
    for (const QString& n : admitted) want << P(n);
    QCOMPARE(got, want);
    // Only the long-name row starts with "lll". For it, this confirms the full path is really
    // longer than 79 characters.
    if (names[0].startsWith("lll")) QVERIFY(P(names[0]).size() > 79);
  }

  // Process on an empty list shows one box captioned "Error" and never asks for an output folder.
  void processEmptyList() {
    QTest::mouseClick(Images().Process, Qt::LeftButton);
    QCOMPARE(boxes_.size(), 1);
    QCOMPARE(boxes_[0].Text, QString("Please add image files at first!"));
    QCOMPARE(boxes_[0].Caption, QString("Error"));
    QCOMPARE(folderDialogs_, 0);
    QTest::mouseClick(win_->Tab(lkPdf).Process, Qt::LeftButton);
    // The PDF tab adds a second box with its own wording.
    QCOMPARE(boxes_[1].Text, QString("Please add PDF files at first!"));
  }

  void imageJobThroughTheWindow_data() {
    QTest::addColumn<int>("workers");
    QTest::newRow("one worker") << 1;
    QTest::newRow("three workers") << 3;
  }
  void imageJobThroughTheWindow() {
    QFETCH(int, workers);
    // The worker count is set before files are added and processed; both data rows expect the same
    // outcome.
    win_->SetImageWorkers(workers);
    for (const char* n : {"a.pgm", "b.pgm", "c.pgm"}) WritePage(P(n));
    chosenFiles_ = {P("a.pgm"), P("b.pgm"), P("c.pgm")};
    QTest::mouseClick(Images().Add, Qt::LeftButton);
    // b.pgm is spoilt after it was admitted: it fails, the others are written.
    WriteBytes(P("b.pgm"), "P5\n120 90\n255\nshort");
    QDir(dir_.path()).mkpath("out");
    chosenFolder_ = P("out");
    // The job runs to its end inside the click. When mouseClick returns, the progress window is
    // already hidden and the spies hold every signal.
    QSignalSpy paths(win_->ImageProgress(), &KvProgressWindow::pathShown);
    QSignalSpy gauge(win_->ImageProgress(), &KvProgressWindow::gaugeSet);
    QTest::mouseClick(Images().Process, Qt::LeftButton);
    QVERIFY(!win_->ImageProgress()->isVisible());
    QCOMPARE(paths.size(), 3);
    QStringList gaugeValues;
    for (const auto& args : gauge) gaugeValues << QString::number(args[0].toInt());
    // The gauge rises by 33 per finished file, so three files end at 99 rather than 100.
    QCOMPARE(gaugeValues, (QStringList{"33", "66", "99"}));
    QCOMPARE(win_->ImageProgress()->Gauge()->value(), 99);
    // Statuses follow list order, not finishing order, even with three workers.
    QCOMPARE(Statuses(Images()), (QStringList{"OK", "Failed", "OK"}));
    // The failed row's tooltip carries its reason; an OK row without a note has none.
    QVERIFY(!Images().View->topLevelItem(1)->toolTip(0).isEmpty());
    QVERIFY(Images().View->topLevelItem(0)->toolTip(0).isEmpty());
    // Results keep their file names in the chosen folder; the failed file writes nothing.
    QVERIFY(QFile::exists(P("out/a.pgm")));
    QVERIFY(!QFile::exists(P("out/b.pgm")));
    QVERIFY(QFile::exists(P("out/c.pgm")));
    QCOMPARE(boxes_.size(), 1);
    QCOMPARE(boxes_[0].Text, QString("Done!\n1 of 3 files failed."));
  }

  void vanishedFileEndsTheImageJob() {
    // One worker makes the order fixed: v1 finishes, v2 fails and the job stops before v3.
    win_->SetImageWorkers(1);
    for (const char* n : {"v1.pgm", "v2.pgm", "v3.pgm"}) WritePage(P(n));
    chosenFiles_ = {P("v1.pgm"), P("v2.pgm"), P("v3.pgm")};
    QTest::mouseClick(Images().Add, Qt::LeftButton);
    QVERIFY(QFile::remove(P("v2.pgm")));
    QDir(dir_.path()).mkpath("out-vanished");
    chosenFolder_ = P("out-vanished");
    QTest::mouseClick(Images().Process, Qt::LeftButton);
    QCOMPARE(Statuses(Images()), (QStringList{"OK", "Failed", "Not done"}));
    // Only the error box appears, and the failed row's tooltip holds the same text.
    QCOMPARE(boxes_.size(), 1);  // the error, and no "Done!"
    QCOMPARE(boxes_[0].Icon, QMessageBox::Critical);
    QVERIFY2(boxes_[0].Text.contains("v2.pgm"), qPrintable(boxes_[0].Text));
    QCOMPARE(Images().View->topLevelItem(1)->toolTip(0), boxes_[0].Text);
  }

  void cancelStopsTheImageJob() {
    win_->SetImageWorkers(1);
    QStringList files;
    // Enough files that the click is seen long before the last one.
    for (int i = 0; i < 20; ++i) {
      files << P(QString("p%1.pgm").arg(i));
      WritePage(files.back());
    }
    chosenFiles_ = files;
    QTest::mouseClick(Images().Add, Qt::LeftButton);
    QDir(dir_.path()).mkpath("out-cancel");
    chosenFolder_ = P("out-cancel");
    KvProgressWindow* w = win_->ImageProgress();
    // Cancel is clicked each time a path is shown, starting with the first file.
    connect(w, &KvProgressWindow::pathShown, w,
            [w] { QTest::mouseClick(w->CancelButton(), Qt::LeftButton); });
    QTest::mouseClick(Images().Process, Qt::LeftButton);
    // The cancel flag is still set after the job has ended.
    QVERIFY(w->CancelFlag());
    QVERIFY(boxes_.isEmpty());  // no "Done!" after a cancel
    const QStringList s = Statuses(Images());
    // Where the job stops depends on timing, so only one Cancelled entry and an untouched last
    // entry are required.
    QVERIFY2(s.contains("Cancelled"), qPrintable(s.join(',')));
    QVERIFY2(s.last() == "Not done", qPrintable(s.join(',')));
    // The files saved are exactly those marked OK.
    QCOMPARE(QDir(P("out-cancel")).entryList(QDir::Files).size(), s.count("OK"));
  }

  void pdfWindowPhasesAndEndMessage() {
    // The window's binding, with a job that reports as the PDF job does.
    win_.reset();
    // Every dropped PDF is admitted with status "2", which the PDF list shows as its page count.
    pdf_.Admit = [](const std::string&) {
      TKvAdmission a;
      a.Admitted = true;
      a.Status = "2";
      return a;
    };
    // The fake job reports each document through the host as the real job does: it shows the path
    // and phase, sets the gauge, reports the result, and also returns it in run.Files.
    pdf_.Run = [](const std::vector<std::string>& paths, const std::vector<int>& pages,
                  const std::string&, const TKvOptions&, TKvJobHost& host) {
      TKvPdfBinding::TRun run;
      for (size_t d = 0; d < paths.size(); ++d) {
        host.ShowCurrentPath(paths[d]);
        host.ShowPhase("Scan PDF Data......");
        host.SetGauge(int(d) * 50 + pages[d] * 10);
        TKvFileResult r;
        r.Index = int(d);
        r.Source = paths[d];
        r.Status = d == 0 ? kvfsOK : kvfsFailed;
        r.Message = d == 0 ? "" : "page 2 could not be turned";
        host.FileFinished(r);
        run.Files.push_back(r);
      }
      run.Finished = true;
      return run;
    };
    // init() is called by hand to build the window with this binding; the framework still calls
    // cleanup() afterwards.
    init();
    KvMainWindow::TTab& t = win_->Tab(lkPdf);
    WriteBytes(P("a.pdf"), "%PDF");
    WriteBytes(P("b.PDF"), "%PDF");
    // c.png is refused by its extension, and the upper-case b.PDF is taken.
    Drop(t.View->viewport(), {P("a.pdf"), P("b.PDF"), P("c.png")});
    QCOMPARE(Statuses(t), (QStringList{"2", "2"}));
    QCOMPARE(t.Counter->text(), QString("2 Files"));
    chosenFolder_ = dir_.path();
    QSignalSpy phases(win_->PdfProgress(), &KvProgressWindow::phaseShown);
    QTest::mouseClick(t.Process, Qt::LeftButton);
    // One phase is shown per document.
    QCOMPARE(phases.size(), 2);
    QCOMPARE(win_->PdfProgress()->PhaseLabel()->text(), QString("Scan PDF Data......"));
    QCOMPARE(win_->PdfProgress()->Gauge()->value(), 70);
    // The page counts stay in the column; the outcome goes into the tooltip as "Failed: " followed
    // by the message.
    QCOMPARE(Statuses(t), (QStringList{"2", "2"}));  // the page counts stay
    QCOMPARE(t.View->topLevelItem(1)->toolTip(0), QString("Failed: page 2 could not be turned"));
    // The end box is posted for after the progress window closes. QTRY_COMPARE runs the event loop
    // until it arrives or the timeout passes.
    QVERIFY(boxes_.isEmpty());  // shown after the window closed
    QTRY_COMPARE(boxes_.size(), 1);
    QCOMPARE(boxes_[0].Text, QString("Process is finished!\n1 of 2 files failed."));
    // With a failure, the end box is a warning with an empty caption.
    QCOMPARE(boxes_[0].Icon, QMessageBox::Warning);
    QCOMPARE(boxes_[0].Caption, QString());
    // Restores the default-constructed binding that later tests' windows are built with.
    pdf_ = {};
  }

  // With KV_SCREENSHOT_DIR set (scripts/screenshot), pictures of every window as a user sees
  // them: the main window with entries on both tabs, both pages of Options, About, and the two
  // progress windows in the middle of a job.
  void windowPictures() {
    // Pictures are taken only when the variable names a folder.
    const QString out = qEnvironmentVariable("KV_SCREENSHOT_DIR");
    if (out.isEmpty()) QSKIP("KV_SCREENSHOT_DIR is not set");
    for (const char* n : {"scan-001.pgm", "scan-002.pgm"}) WritePage(P(n));
    // scan-003 has short data; it is added straight into the model and marked failed below, so no
    // admission runs.
    WriteBytes(P("scan-003.pgm"), "P5\n120 90\n255\nshort");
    // Append changes only the list model; the tree view is filled by hand further down.
    Images().List.Append(P("scan-001.pgm").toStdString(), "OK");
    Images().List.Append(P("scan-002.pgm").toStdString(), "OK");
    Images().List.Append(P("scan-003.pgm").toStdString(), "OK");
    std::vector<TKvFileResult> results(3);
    for (int i = 0; i < 3; ++i) {
      results[size_t(i)].Index = i;
      results[size_t(i)].Status = i == 2 ? kvfsFailed : kvfsOK;
    }
    results[2].Message = "scan-003.pgm: the PNM data is shorter than its header says";
    // Rows 0 and 1 become OK, and row 2 Failed with the message as its reason.
    Images().List.ApplyResults(results);
    // Pending events are processed first, so layout and painting are done before grab(). A failed
    // save returns only from the lambda.
    auto save = [&](QWidget* w, const QString& name) {
      QApplication::processEvents();
      QVERIFY(w->grab().save(out + "/" + name));
    };
    // The list model as the window shows it after such a job.
    for (const TKvListEntry& e : Images().List.Entries()) {
      // Rows are built from the model's path and status, as the window shows them after such a
      // job.
      Images().View->addTopLevelItem(
          new QTreeWidgetItem({QString::fromStdString(e.Path), QString::fromStdString(e.Status)}));
    }
    Images().View->setCurrentItem(Images().View->topLevelItem(0));
    Images().Counter->setText(QString::fromStdString(Images().List.CounterText()));
    save(win_.get(), "main-images.png");
    win_->Tabs()->setCurrentIndex(1);
    save(win_.get(), "main-pdf.png");
    KvOptionsDialog* dlg = win_->OptionsDialog();
    dlg->show();
    dlg->Pages()->setCurrentIndex(0);
    save(dlg, "options-deskew.png");
    dlg->Pages()->setCurrentIndex(1);
    save(dlg, "options-pdf.png");
    dlg->hide();
    win_->AboutBox()->show();
    save(win_->AboutBox(), "about.png");
    win_->AboutBox()->hide();
    // Progress windows are shown with hand-set labels and gauge values rather than a running job.
    KvProgressWindow* single = win_->ImageProgress();
    single->PathLabel()->setText(P("scan-002.pgm"));
    single->Gauge()->setValue(33);
    single->show();
    save(single, "progress-images.png");
    single->hide();
    KvProgressWindow* pdf = win_->PdfProgress();
    pdf->PathLabel()->setText(P("report.pdf"));
    pdf->PhaseLabel()->setText("Fix skew -- Page 3");
    pdf->Gauge()->setValue(45);
    pdf->show();
    save(pdf, "progress-pdf.png");
    pdf->hide();
  }

  void realPdfJobThroughTheWindow() {
    // The real PDF job needs all four tools on the path; the test is skipped when any one is
    // missing.
    for (const char* tool : {"pdfinfo", "gs", "img2pdf", "qpdf"}) {
      if (QStandardPaths::findExecutable(tool).isEmpty()) {
        QSKIP(qPrintable(QString("%1 is missing (scripts/deps)").arg(tool)));
      }
    }
    win_.reset();
    // The real binding replaces the fake one before the window is rebuilt.
    pdf_ = KvPdfBinding();
    init();
    // A two-page document of lined pages, 2 x 1.5 inches at 200 dpi.
    QStringList pages;
    for (int n = 1; n <= 2; ++n) {
      QImage page(400, 300, QImage::Format_Grayscale8);
      page.fill(255);
      for (int k = 0; k < 8; ++k) {
        for (int x = 60; x < 340; ++x) page.setPixel(x, 40 + 28 * k + x / 40, qRgb(0, 0, 0));
      }
      page.setDotsPerMeterX(7874);
      page.setDotsPerMeterY(7874);
      pages << P(QString("pdfpage%1.png").arg(n));
      QVERIFY(page.save(pages.back()));
    }
    QProcess img2pdf;
    // img2pdf turns the two pages into one two-page document, and must finish within 20 seconds
    // with exit code 0.
    img2pdf.start("img2pdf", QStringList{"-o", P("doc.pdf")} + pages);
    QVERIFY(img2pdf.waitForFinished(20000));
    QCOMPARE(img2pdf.exitCode(), 0);
    // Only a header and no document, so admission refuses it.
    WriteBytes(P("broken.pdf"), "%PDF-1.4 nothing else");
    KvMainWindow::TTab& t = win_->Tab(lkPdf);
    Drop(t.View->viewport(), {P("broken.pdf"), P("doc.pdf")});
    // Only doc.pdf is admitted, showing its 2 pages.
    QCOMPARE(Statuses(t), QStringList{"2"});
    QCOMPARE(boxes_.size(), 1);  // the broken one
    QVERIFY2(boxes_[0].Text.startsWith("PDF error! "), qPrintable(boxes_[0].Text));
    // The admission error box has a one-blank caption, as on the image tab.
    QCOMPARE(boxes_[0].Caption, QString(" "));
    boxes_.clear();
    QDir(dir_.path()).mkpath("pdfout");
    chosenFolder_ = P("pdfout");
    QSignalSpy phases(win_->PdfProgress(), &KvProgressWindow::phaseShown);
    QTest::mouseClick(t.Process, Qt::LeftButton);
    QStringList seen;
    for (const auto& args : phases) seen << args[0].toString();
    QVERIFY2(seen.contains("Scan PDF Data......"), qPrintable(seen.join('|')));
    // Phases are also shown per page, so page 2 has its own "Fix skew" phase.
    QVERIFY2(seen.contains("Fix skew -- Page 2"), qPrintable(seen.join('|')));
    QVERIFY2(seen.contains("Write PDF......"), qPrintable(seen.join('|')));
    QVERIFY(QFile::exists(P("pdfout/doc.pdf")));
    // A successful PDF row's tooltip reads "OK".
    QCOMPARE(t.View->topLevelItem(0)->toolTip(0), QString("OK"));
    QTRY_COMPARE(boxes_.size(), 1);
    QCOMPARE(boxes_[0].Text, QString("Process is finished!"));
    // Restores the default binding for the tests that follow.
    pdf_ = {};
  }
};

int main(int argc, char** argv) {
  // The library is set up before the application object and before any window exists.
  KvInitLibrary();
  QApplication app(argc, argv);
  QApplication::setFont(QFont("DejaVu Sans", 8));  // as the program shows its windows
  KelvaneGuiTest test;
  // qExec runs the private slots in declaration order, and the command line can pick single tests.
  return QTest::qExec(&test, argc, argv);
}
#include "kelvane_gui_test.moc"
