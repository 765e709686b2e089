// The two modal progress windows: Tsingle_progress (image job: path, gauge, Cancel) and Tprogress
// (PDF job: path, phase, gauge, Cancel). A window runs its job on a thread of its own and shows
// what the job reports; the job's host calls arrive from that thread and are relayed to the
// window's thread. Cancel sets the flag the job polls at its cancel points.
#pragma once

#include <QDialog>
#include <QString>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/jobhost.h"

class QLabel;
class QProgressBar;
class QPushButton;

// What a job told its host that the main window shows after the window closed.
struct TKvJobReport {
  std::vector<TKvFileResult> Files;
  std::vector<std::string> Messages;  // plain messages ("Done!")
  std::string Error;                  // an error that ended the job
  std::string ErrorCaption;           // its box's caption ("" : the platform's)
};

class KvProgressWindow : public QDialog, private TKvJobHost {
  Q_OBJECT
 public:
  // `withPhase`: the PDF window's second line (Label1).
  KvProgressWindow(bool withPhase, QWidget* parent = nullptr);
  ~KvProgressWindow() override;

  using TJob = std::function<void(TKvJobHost& host)>;
  // Shows the window modally with the gauge at 0, runs `job` on a thread of its own, and closes
  // when it returns. Returns what the job reported.
  TKvJobReport Run(const TJob& job);

  QLabel* PathLabel() const { return path_; }    // Label2
  QLabel* PhaseLabel() const { return phase_; }  // Label1 (PDF window only)
  QProgressBar* Gauge() const { return gauge_; }
  QPushButton* CancelButton() const { return cancel_; }
  bool CancelFlag() const { return cancelFlag_.load(); }

 signals:
  void pathShown(const QString& path);
  void phaseShown(const QString& phase);
  void gaugeSet(int progress);
  void jobStarted();

 private:
  // TKvJobHost, called from the job's thread.
  void ShowCurrentPath(const std::string& path) override;
  void SetGauge(int progress) override;
  void ShowPhase(const std::string& text) override;
  void EnableCancel(bool enabled) override;
  bool CancelRequested() override { return cancelFlag_.load(); }
  void FileFinished(const TKvFileResult& result) override;
  void ShowMessage(const std::string& text) override;
  void ShowError(const std::string& text) override;
  void ShowError(const std::string& text, const std::string& caption) override;

  // Runs `f` in the window's thread.
  void Post(std::function<void()> f);
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

  QLabel* path_ = nullptr;
  QLabel* phase_ = nullptr;
  QProgressBar* gauge_ = nullptr;
  QPushButton* cancel_ = nullptr;
  std::atomic<bool> cancelFlag_{false};
  std::atomic<bool> running_{false};
  std::mutex lock_;
  TKvJobReport report_;
};
