// The main window (Tmain): the menu, the image tab and the PDF tab, each a list over a
// TKvFileList with its counter, list buttons and "Process"; drops on either list; the start of
// both jobs in their progress windows. Every rule lives in the list model and the jobs; this
// class only binds widgets to them.
#pragma once

#include <QMainWindow>
#include <QStringList>
#include <QTreeWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/filelist.h"
#include "app/gui/kvuihooks.h"
#include "app/options.h"

class QLabel;
class QPushButton;
class QTabWidget;
class QWidget;
class KvOptionsDialog;
class KvProgressWindow;
class TKvView;

// A report list that takes files dropped from a file manager.
class KvDropList : public QTreeWidget {
  Q_OBJECT
 public:
  using QTreeWidget::QTreeWidget;
 signals:
  void filesDropped(const QStringList& paths);

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
};

// What the PDF tab needs of the PDF job and its admission.
struct TKvPdfBinding {
  // The page count that admits a document ("PDF error! ..." refused).
  TKvAdmitFn Admit;
  // Runs the job over the documents (paths and admitted page counts) on the caller's thread,
  // reporting to `host`; returns the per-document results and whether it finished.
  struct TRun {
    std::vector<TKvFileResult> Files;
    bool Finished = false;  // ended without error and without cancel
  };
  std::function<TRun(const std::vector<std::string>& paths, const std::vector<int>& pages,
                     const std::string& folder, const TKvOptions& options, TKvJobHost& host)>
      Run;
};

class KvMainWindow : public QMainWindow {
  Q_OBJECT
 public:
  KvMainWindow(TKvUiHooks hooks, TKvPdfBinding pdf, QWidget* parent = nullptr);
  ~KvMainWindow() override;

  // One tab's widgets and model.
  struct TTab {
    TKvFileList List;
    KvDropList* View = nullptr;
    QLabel* Counter = nullptr;
    QWidget* Panel = nullptr;  // the four list buttons
    QPushButton* Add = nullptr;
    QPushButton* AddFolder = nullptr;
    QPushButton* Remove = nullptr;
    QPushButton* Clear = nullptr;
    QPushButton* Process = nullptr;
    std::string OutputFolder;  // remembered per tab
    explicit TTab(TKvListKind kind) : List(kind) {}
  };
  TTab& Tab(TKvListKind kind) { return kind == lkPdf ? pdf_ : images_; }
  QTabWidget* Tabs() const { return tabs_; }
  KvOptionsDialog* OptionsDialog() const { return options_.get(); }
  KvProgressWindow* ImageProgress() const { return singleProgress_.get(); }
  KvProgressWindow* PdfProgress() const { return pdfProgress_.get(); }
  QWidget* AboutBox() const { return about_.get(); }
  TKvOptions& Options() { return optionValues_; }
  TKvUiHooks& Hooks() { return hooks_; }
  // Workers of the image job (default: as many as cores).
  void SetImageWorkers(int workers) { imageWorkers_ = workers; }

  // Admits files given on the command line ("Open with"): each to the list whose extensions
  // name it.
  void AdmitGiven(const QStringList& paths);
  // The actions of the buttons and the drop, as the widgets trigger them.
  void AddFiles(TKvListKind kind);
  void AddFolder(TKvListKind kind);
  void RemoveSelected(TKvListKind kind);
  void ClearList(TKvListKind kind);
  void DropFiles(TKvListKind kind, const QStringList& paths);
  void Process(TKvListKind kind);

 private:
  void BuildMenu();
  QWidget* BuildTab(TTab& tab);
  void Admit(TTab& tab, const std::string& path);
  void Refresh(TTab& tab);
  void SetBusy(TTab& tab, bool busy);
  bool ChooseFolder(const QString& title, std::string& remembered);
  void RunImageJob();
  void RunPdfJob();

  TKvUiHooks hooks_;
  TKvPdfBinding pdfBinding_;
  TKvOptions optionValues_;
  TTab images_{lkImages};
  TTab pdf_{lkPdf};
  std::string lastFolder_;  // shared by both "Add Files from Folder" buttons
  int imageWorkers_ = 1;
  std::unique_ptr<TKvView> work_;  // single_KvView1: admission loads
  QTabWidget* tabs_ = nullptr;
  std::unique_ptr<KvProgressWindow> pdfProgress_;
  std::unique_ptr<KvOptionsDialog> options_;
  std::unique_ptr<QWidget> about_;
  std::unique_ptr<KvProgressWindow> singleProgress_;
};

// The pictures on the two tabs (160 x 65).
QPixmap KvTabPicture(TKvListKind kind);
