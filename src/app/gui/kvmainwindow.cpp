/*
 * Builds the desktop window, with an images tab and a PDF tab. Each tab pairs a TKvFileList with a
 * drop-aware tree view, a button panel, a counter label and a Process button. Every user action
 * changes the tab's list first, and then Refresh rebuilds the view from it, so the list alone
 * decides the rows and the selection. Added files go through Admit, which loads each file before
 * it is listed. Process asks for an output folder, runs the image job or the PDF binding inside a
 * progress window, and marks the entries with ApplyResults. Dialogs and message boxes go through
 * hooks_, whose members are checked before use.
 */
#include "app/gui/kvmainwindow.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenuBar>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStyle>
#include <QTabWidget>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "app/gui/kvoptionsdialog.h"
#include "app/gui/kvprogress.h"
#include "app/imagejob.h"
#include "deskew/kvview.h"

namespace {

// The length is taken from the view, so the text needs no terminating null.
QString Q(std::string_view s) {
  return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

// Column widths of the two lists, in pixels.
constexpr int kImageFilesWidth = 490;
constexpr int kImageStatusWidth = 70;
constexpr int kPdfFilesWidth = 450;
constexpr int kPdfPagesWidth = 110;
// Height of a list, in pixels: room for about a dozen entries.
constexpr int kListHeight = 260;
// The pictures on the tabs, in pixels.
constexpr int kTabPictureWidth = 160;
constexpr int kTabPictureHeight = 65;
// Delay of the end-of-job message after the PDF window closed (Timer_endmsg), in ms.
constexpr int kEndMessageDelayMs = 2;
// Grid lines between the cells of the report lists.
constexpr const char* kListStyle =
    "QTreeView::item { border-right: 1px solid #d8d8d8; border-bottom: 1px solid #d8d8d8; }"
    "QTreeView::item:selected { background: palette(highlight); color: palette(highlighted-text); "
    "}";

// A sheet of paper at (x, y), turned by `degrees`, with a few lines of "text" on it.
void DrawPage(QPainter& p, QPointF centre, double degrees, const QColor& ink) {
  // save and restore keep the translation and rotation from affecting anything drawn after the
  // page.
  p.save();
  p.translate(centre);
  p.rotate(degrees);
  // The 34 by 48 sheet is centred on the origin, so the rotation turns it about its own centre.
  const QRectF sheet(-17, -24, 34, 48);
  p.setPen(QPen(QColor(90, 90, 90), 1));
  p.setBrush(Qt::white);
  p.drawRect(sheet);
  p.setPen(QPen(ink, 2));
  for (int i = 0; i < 6; ++i) {
    const double y = -17 + i * 6.5;
    p.drawLine(QPointF(-11, y), QPointF(i % 3 == 2 ? 4 : 11, y));
  }
  p.restore();
}

}  // namespace

QPixmap KvTabPicture(TKvListKind kind) {
  // Uses the same size the constructor gives the tab widget as its icon size, so the picture is
  // shown unscaled.
  QPixmap pm(kTabPictureWidth, kTabPictureHeight);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor ink = kind == lkPdf ? QColor(180, 30, 30) : QColor(30, 80, 170);
  // A tilted page, an arrow, the same page upright.
  DrawPage(p, QPointF(24, 32), -9, ink);
  p.setPen(QPen(QColor(60, 60, 60), 2));
  p.drawLine(QPointF(46, 32), QPointF(58, 32));
  p.drawLine(QPointF(54, 28), QPointF(58, 32));
  p.drawLine(QPointF(54, 36), QPointF(58, 32));
  DrawPage(p, QPointF(80, 32), 0, ink);
  QFont f("DejaVu Sans");
  f.setBold(true);
  f.setPixelSize(kind == lkPdf ? 22 : 15);
  p.setFont(f);
  p.setPen(ink);
  // The label fills the space to the right of the second page, from x = 100 to the picture's width
  // of 160.
  p.drawText(QRectF(100, 0, 60, kTabPictureHeight), Qt::AlignCenter,
             kind == lkPdf ? "PDF" : "Images");
  return pm;
}

// ---- Drops ----

void KvDropList::dragEnterEvent(QDragEnterEvent* event) {
  // Only drags that carry URLs are accepted; plain text and other data are refused at the list.
  if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void KvDropList::dragMoveEvent(QDragMoveEvent* event) {
  // Accepting on move as well keeps the drop allowed while the pointer travels over the rows.
  if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void KvDropList::dropEvent(QDropEvent* event) {
  QStringList paths;
  for (const QUrl& url : event->mimeData()->urls()) {
    // Only local files are kept; other URLs are dropped without a message.
    if (url.isLocalFile()) paths << url.toLocalFile();
  }
  event->acceptProposedAction();
  if (!paths.isEmpty()) emit filesDropped(paths);
}

// ---- The window ----

KvMainWindow::KvMainWindow(TKvUiHooks hooks, TKvPdfBinding pdf, QWidget* parent)
    : QMainWindow(parent, Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                              Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                              Qt::WindowCloseButtonHint),
      hooks_(std::move(hooks)),
      pdfBinding_(std::move(pdf)),
      work_(std::make_unique<TKvView>()) {
  setObjectName("Tmain");
  setWindowTitle(Q(kKvMainCaption));
  // At least one worker, even if the thread count is reported as less than one.
  imageWorkers_ = std::max(1, QThread::idealThreadCount());
  BuildMenu();
  tabs_ = new QTabWidget(this);
  tabs_->setIconSize(QSize(kTabPictureWidth, kTabPictureHeight));
  // The images tab is added first, at index 0, and the PDF tab at index 1; AdmitGiven relies on
  // index 1 when it switches to the PDF tab.
  tabs_->addTab(BuildTab(images_), QIcon(KvTabPicture(lkImages)), QString());
  tabs_->addTab(BuildTab(pdf_), QIcon(KvTabPicture(lkPdf)), QString());
  tabs_->setCurrentIndex(0);
  setCentralWidget(tabs_);
  // Fixes the window size to its contents, in line with the fixed-size window hint.
  layout()->setSizeConstraint(QLayout::SetFixedSize);

  // The other windows, in the order the program makes them.
  pdfProgress_ = std::make_unique<KvProgressWindow>(true, this);
  options_ = std::make_unique<KvOptionsDialog>(optionValues_, hooks_, this);
  auto about =
      std::make_unique<QDialog>(this, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  about->setObjectName("Tabout");
  about->setWindowTitle("About");
  auto* box = new QVBoxLayout(about.get());
  auto* name = new QLabel(Q(kKvAppTitle), about.get());
  QFont bold = name->font();
  bold.setBold(true);
  bold.setPointSize(bold.pointSize() + 4);
  name->setFont(bold);
  name->setAlignment(Qt::AlignCenter);
  box->addWidget(name);
  auto* what =
      new QLabel("Version 1.3.8\nDeskews scanned pages: images and PDF documents.", about.get());
  what->setAlignment(Qt::AlignCenter);
  box->addWidget(what);
  auto* ok = new QPushButton("OK", about.get());
  connect(ok, &QPushButton::clicked, about.get(), &QDialog::accept);
  box->addWidget(ok, 0, Qt::AlignHCenter);
  about->layout()->setSizeConstraint(QLayout::SetFixedSize);
  // Ownership moves to about_, which the Help menu later runs modally.
  about_ = std::move(about);
  singleProgress_ = std::make_unique<KvProgressWindow>(false, this);
}

// Defined here, where the types held by the unique_ptr members are complete.
KvMainWindow::~KvMainWindow() = default;

void KvMainWindow::BuildMenu() {
  QMenu* file = menuBar()->addMenu(" File ");
  // options_ is read when the action fires, not when it is connected, so BuildMenu can run before
  // the dialog is made.
  connect(file->addAction("Options"), &QAction::triggered, this, [this] { options_->ShowModal(); });
  file->addSeparator();
  connect(file->addAction("Exit"), &QAction::triggered, this, &QWidget::close);
  QMenu* help = menuBar()->addMenu(" Help ");
  help->addSeparator();
  connect(help->addAction("About"), &QAction::triggered, this,
          [this] { static_cast<QDialog*>(about_.get())->exec(); });
}

QWidget* KvMainWindow::BuildTab(TTab& tab) {
  const bool isPdf = tab.List.Kind() == lkPdf;
  // The object names of the image tab's buttons carry a "single_" prefix; the PDF tab's do not.
  const QString prefix = isPdf ? "" : "single_";
  auto* page = new QWidget;
  auto* column = new QVBoxLayout(page);
  tab.View = new KvDropList(page);
  tab.View->setObjectName(isPdf ? "ListView1" : "single_ListView");
  tab.View->setColumnCount(2);
  tab.View->setHeaderLabels({"Files", isPdf ? "Pages" : "Status"});
  tab.View->header()->setStretchLastSection(false);
  tab.View->header()->setSectionResizeMode(QHeaderView::Interactive);
  tab.View->setColumnWidth(0, isPdf ? kPdfFilesWidth : kImageFilesWidth);
  tab.View->setColumnWidth(1, isPdf ? kPdfPagesWidth : kImageStatusWidth);
  tab.View->setRootIsDecorated(false);
  tab.View->setUniformRowHeights(true);
  tab.View->setSelectionMode(QAbstractItemView::SingleSelection);
  tab.View->setSelectionBehavior(QAbstractItemView::SelectRows);
  tab.View->setEditTriggers(QAbstractItemView::NoEditTriggers);
  tab.View->setAcceptDrops(true);
  tab.View->viewport()->setAcceptDrops(true);
  tab.View->setDropIndicatorShown(false);
  tab.View->setStyleSheet(kListStyle);
  tab.View->setFixedHeight(kListHeight);
  // Both column widths plus the frame on each side and 20 pixels more; for images that is 490 + 70
  // + 2 × frame + 20.
  tab.View->setMinimumWidth(
      (isPdf ? kPdfFilesWidth + kPdfPagesWidth : kImageFilesWidth + kImageStatusWidth) +
      2 * tab.View->frameWidth() + 20);
  // Only the PDF list shows the drop hint as its tooltip.
  if (isPdf) tab.View->setToolTip(Q(kKvPdfDropHint));
  // The selection stays visible while the list has no focus.
  QPalette pal = tab.View->palette();
  // Copying the active highlight colours into the inactive group is what keeps the row coloured
  // after focus moves away.
  pal.setColor(QPalette::Inactive, QPalette::Highlight,
               pal.color(QPalette::Active, QPalette::Highlight));
  pal.setColor(QPalette::Inactive, QPalette::HighlightedText,
               pal.color(QPalette::Active, QPalette::HighlightedText));
  tab.View->setPalette(pal);
  column->addWidget(tab.View);

  auto* row = new QHBoxLayout;
  tab.Panel = new QWidget(page);
  tab.Panel->setObjectName(isPdf ? "Panel13" : "Panel1");
  auto* buttons = new QHBoxLayout(tab.Panel);
  buttons->setContentsMargins(0, 0, 0, 0);
  // Each button shows only an icon, with its purpose in the tooltip; autoDefault is off so that
  // Enter in the window does not press it.
  auto button = [&](const char* name, const QString& hint, QStyle::StandardPixmap glyph) {
    auto* b = new QPushButton(style()->standardIcon(glyph), QString(), tab.Panel);
    b->setObjectName(prefix + name);
    b->setToolTip(hint);
    b->setAutoDefault(false);
    buttons->addWidget(b);
    return b;
  };
  tab.Add = button(isPdf ? "btn_add" : "btn_add", "Add Files", QStyle::SP_FileDialogNewFolder);
  // The icon given at creation is replaced here by the file icon.
  tab.Add->setIcon(style()->standardIcon(QStyle::SP_FileIcon));
  tab.AddFolder = button("btn_openfolder", "Add Files from Folder", QStyle::SP_DirOpenIcon);
  tab.Remove = button(isPdf ? "btn_remove" : "remove", "Remove", QStyle::SP_DialogDiscardButton);
  tab.Clear = button(isPdf ? "btn_clear" : "clear", "Clear", QStyle::SP_TrashIcon);
  row->addWidget(tab.Panel);
  tab.Counter = new QLabel(page);
  tab.Counter->setObjectName(isPdf ? "label_totalfiles" : "single_label_totalfiles");
  row->addSpacing(12);
  row->addWidget(tab.Counter);
  row->addStretch();
  tab.Process = new QPushButton(style()->standardIcon(QStyle::SP_MediaPlay), "   Process", page);
  tab.Process->setObjectName(isPdf ? "BitBtn1" : "single_btn_convert");
  tab.Process->setAutoDefault(false);
  row->addWidget(tab.Process);
  column->addLayout(row);

  const TKvListKind kind = tab.List.Kind();
  // Each slot captures the tab's kind, not the tab, and finds the tab again through Tab.
  connect(tab.Add, &QPushButton::clicked, this, [this, kind] { AddFiles(kind); });
  connect(tab.AddFolder, &QPushButton::clicked, this, [this, kind] { AddFolder(kind); });
  connect(tab.Remove, &QPushButton::clicked, this, [this, kind] { RemoveSelected(kind); });
  connect(tab.Clear, &QPushButton::clicked, this, [this, kind] { ClearList(kind); });
  connect(tab.Process, &QPushButton::clicked, this, [this, kind] { Process(kind); });
  connect(tab.View, &KvDropList::filesDropped, this,
          [this, kind](const QStringList& paths) { DropFiles(kind, paths); });
  // The tab is captured by reference and lives as long as the window. A null item means there is
  // no current row and is ignored, and a row the list already has selected changes nothing.
  connect(tab.View, &QTreeWidget::currentItemChanged, this, [&tab](QTreeWidgetItem* item) {
    if (item == nullptr) return;
    const int index = tab.View->indexOfTopLevelItem(item);
    if (index == tab.List.Selected()) return;
    tab.List.Select(index);
    // Select refreshes the counter only when a row ends up selected, and the label is set from it
    // here.
    tab.Counter->setText(Q(tab.List.CounterText()));
  });
  return page;
}

void KvMainWindow::Refresh(TTab& tab) {
  // Signals are blocked so that clearing and re-selecting rows do not call the selection slot and
  // change the list's selection while it is being shown.
  const QSignalBlocker block(tab.View);
  tab.View->clear();
  for (const TKvListEntry& e : tab.List.Entries()) {
    // The rows are rebuilt from the list each time; the second column shows Status, which is the
    // page count on the PDF list.
    auto* item = new QTreeWidgetItem({Q(e.Path), Q(e.Status)});
    const QString tip = Q(KvRowTooltip(tab.List.Kind(), e));
    item->setToolTip(0, tip);
    // The same tooltip goes on both columns, so it shows wherever the pointer rests on the row.
    item->setToolTip(1, tip);
    tab.View->addTopLevelItem(item);
  }
  const int sel = tab.List.Selected();
  if (sel >= 0) {
    // Restores the list's selection in the view and scrolls to it, for example the new last row
    // after Append.
    tab.View->setCurrentItem(tab.View->topLevelItem(sel));
    tab.View->scrollToItem(tab.View->topLevelItem(sel));
  }
  tab.Counter->setText(Q(tab.List.CounterText()));
}

void KvMainWindow::SetBusy(TTab& tab, bool busy) {
  // Disables the panel's add, folder, remove and clear buttons, and Process, while a file is
  // admitted.
  tab.Panel->setEnabled(!busy);
  tab.Process->setEnabled(!busy);
}

void KvMainWindow::Admit(TTab& tab, const std::string& path) {
  SetBusy(tab, true);
  TKvAdmission a;
  if (tab.List.Kind() == lkImages) {
    // Every image admission loads into the shared work_ view.
    a = tab.List.Admit(path, [this](const std::string& p) { return KvAdmitImage(*work_, p); });
  } else if (pdfBinding_.Admit) {
    a = tab.List.Admit(path, pdfBinding_.Admit);
  } else {
    // Without a PDF binding the file is refused with this text and an empty caption.
    a.Message = "PDF error! The PDF tools are not available.";
  }
  Refresh(tab);
  // Lets the window repaint the updated list before a possible error box and between the files of
  // a long batch.
  QApplication::processEvents();
  // A box is shown only for a refusal, and only when a ShowBox hook is set.
  if (!a.Admitted && hooks_.ShowBox) {
    hooks_.ShowBox(this, QMessageBox::Critical, Q(a.Caption), Q(a.Message));
  }
  SetBusy(tab, false);
}

void KvMainWindow::AdmitGiven(const QStringList& paths) {
  for (const QString& p : paths) {
    const std::string path = p.toStdString();
    // The PDF test comes first, so a path that both lists offer goes to the PDF list; a path
    // neither offers is skipped without a message.
    if (KvDropOffers(lkPdf, path)) {
      Admit(pdf_, path);
    } else if (KvDropOffers(lkImages, path)) {
      Admit(images_, path);
    }
  }
  // Switches to the PDF tab only when PDFs came in and the image list is empty.
  if (pdf_.List.Count() > 0 && images_.List.Count() == 0) tabs_->setCurrentIndex(1);
}

void KvMainWindow::AddFiles(TKvListKind kind) {
  TTab& tab = Tab(kind);
  const QStringList files =
      hooks_.ChooseFiles
          ? hooks_.ChooseFiles(this, Q(kind == lkPdf ? kKvPdfFilter : kKvImageFilter))
          : QStringList();
  // Each chosen file is admitted on its own, so one refused file does not stop the rest.
  for (const QString& f : files) Admit(tab, f.toStdString());
}

bool KvMainWindow::ChooseFolder(const QString& title, std::string& remembered) {
  // A remembered folder that no longer exists is forgotten, so the chooser is not offered it as a
  // starting point.
  if (!remembered.empty() && !QFileInfo(Q(remembered)).isDir()) remembered.clear();
  const QString chosen =
      hooks_.ChooseFolder ? hooks_.ChooseFolder(this, title, Q(remembered)) : QString();
  // An empty choice counts as a cancel: remembered keeps its value and the caller stops.
  if (chosen.isEmpty()) return false;
  remembered = chosen.toStdString();
  return true;
}

void KvMainWindow::AddFolder(TKvListKind kind) {
  // lastFolder_ is shared by both tabs, so folder scans on either tab start from the same
  // remembered folder.
  if (!ChooseFolder(QString(), lastFolder_)) return;
  TTab& tab = Tab(kind);
  // KvFolderScanFiles gives name-sorted paths that begin with the folder, and each is admitted in
  // that order.
  for (const std::string& f : KvFolderScanFiles(kind, lastFolder_)) Admit(tab, f);
}

void KvMainWindow::RemoveSelected(TKvListKind kind) {
  TTab& tab = Tab(kind);
  // With nothing selected there is no change and no refresh.
  if (!tab.List.RemoveSelected()) return;
  Refresh(tab);
  // Focus returns to the list so the next row can be chosen from the keyboard.
  tab.View->setFocus();
}

void KvMainWindow::ClearList(TKvListKind kind) {
  TTab& tab = Tab(kind);
  tab.List.Clear();
  Refresh(tab);
}

void KvMainWindow::DropFiles(TKvListKind kind, const QStringList& paths) {
  TTab& tab = Tab(kind);
  for (const QString& p : paths) {
    const std::string path = p.toStdString();
    // Each tab filters drops by its own list, while AdmitGiven routes paths between both lists.
    if (KvDropOffers(kind, path)) Admit(tab, path);
  }
}

void KvMainWindow::Process(TKvListKind kind) {
  TTab& tab = Tab(kind);
  // An empty list shows a box and asks for no folder; both tabs share the caption, and the PDF tab
  // has its own text.
  if (tab.List.Count() == 0) {
    if (hooks_.ShowBox) {
      hooks_.ShowBox(this, QMessageBox::Critical, Q(kKvNoImagesCaption),
                     kind == lkPdf ? "Please add PDF files at first!" : Q(kKvNoImagesMessage));
    }
    return;
  }
  // Each tab remembers its own output folder; cancelling the chooser ends Process.
  if (!ChooseFolder(Q(kKvOutputFolderTitle), tab.OutputFolder)) return;
  if (kind == lkImages) {
    RunImageJob();
  } else {
    RunPdfJob();
  }
}

void KvMainWindow::RunImageJob() {
  TKvImageJobSettings s;
  s.Sources = images_.List.Paths();
  s.OutputFolder = images_.OutputFolder;
  s.Options = optionValues_;
  s.Workers = imageWorkers_;
  // The first error ends the image job.
  s.StopAtFirstError = true;
  // Outputs must not depend on which worker took a file.
  s.FreshDocumentPerFile = imageWorkers_ > 1;
  TKvImageJob job(s);
  TKvJobOutcome outcome;
  // The progress window runs the lambda and returns its report; outcome is filled by reference,
  // and each run gets a fresh TKvView rather than work_.
  const TKvJobReport report = singleProgress_->Run([&](TKvJobHost& host) {
    TKvView view;
    outcome = job.Run(view, host);
  });
  // Results are applied before any message, so the rows already show how each file ended when the
  // box appears.
  images_.List.ApplyResults(outcome.Files);
  Refresh(images_);
  if (!hooks_.ShowBox) return;
  // A reported error takes the place of the end message.
  if (!report.Error.empty()) {
    hooks_.ShowBox(this, QMessageBox::Critical, Q(kKvAppTitle), Q(report.Error));
  } else if (!outcome.Cancelled && !report.Messages.empty()) {
    hooks_.ShowBox(
        this, QMessageBox::NoIcon, Q(kKvAppTitle),
        Q(KvJobEndMessage(report.Messages.back(), outcome.FailedCount(), images_.List.Count())));
  }
}

void KvMainWindow::RunPdfJob() {
  // Without a run function the job is refused with a box.
  if (!pdfBinding_.Run) {
    if (hooks_.ShowBox) {
      hooks_.ShowBox(this, QMessageBox::Critical, "Error!", "The PDF job is not available.");
    }
    return;
  }
  std::vector<int> pages;
  // Page counts come from each entry's Status column; atoi gives 0 for text that is not a number.
  for (const TKvListEntry& e : pdf_.List.Entries()) pages.push_back(std::atoi(e.Status.c_str()));
  const std::vector<std::string> paths = pdf_.List.Paths();
  TKvPdfBinding::TRun run;
  const TKvJobReport report = pdfProgress_->Run([&](TKvJobHost& host) {
    // Paths and page counts are built from the same entries in the same order, so each count
    // matches its path by position.
    run = pdfBinding_.Run(paths, pages, pdf_.OutputFolder, optionValues_, host);
  });
  pdf_.List.ApplyResults(run.Files);
  int failed = 0;
  // Any status other than kvfsOK counts as failed here.
  for (const TKvFileResult& f : run.Files) failed += f.Status != kvfsOK;
  Refresh(pdf_);
  if (!hooks_.ShowBox) return;
  if (!report.Error.empty()) {
    // The error box belongs to the PDF progress window, and its caption falls back to "Error!"
    // when the report gives none.
    hooks_.ShowBox(pdfProgress_.get(), QMessageBox::Critical,
                   Q(report.ErrorCaption.empty() ? "Error!" : report.ErrorCaption),
                   Q(report.Error));
  } else if (run.Finished) {
    const QString text = Q(KvJobEndMessage("Process is finished!", failed, pdf_.List.Count()));
    // A single-shot timer delays the box until the progress window has closed; with this as its
    // context, the timer does nothing if the window is gone.
    QTimer::singleShot(kEndMessageDelayMs, this, [this, text] {
      hooks_.ShowBox(this, QMessageBox::Warning, QString(), text);
    });
  }
}
