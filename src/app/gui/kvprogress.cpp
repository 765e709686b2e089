/*
 * Runs a job on a std::thread of its own behind a modal dialog. The worker's host calls either
 * post widget updates to the dialog's thread through queued invokeMethod, or append results and
 * errors to report_ under lock_. The job is started only from inside exec()'s event loop, and the
 * dialog accepts itself only through a call the worker posts after the job returns. Run joins the
 * thread and then returns a copy of report_.
 */
#include "app/gui/kvprogress.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMetaObject>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <thread>

namespace {

// Width of the window, in pixels: room for a long path on one line.
constexpr int kWindowWidth = 460;
// The gauge's bar is green, as on the window this one follows.
constexpr const char* kGaugeStyle =
    "QProgressBar { border: 1px solid #808080; background: white; height: 18px; }"
    "QProgressBar::chunk { background: #00a000; }";

}  // namespace

KvProgressWindow::KvProgressWindow(bool withPhase, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint) {
  setObjectName(withPhase ? "Tprogress" : "Tsingle_progress");
  setWindowTitle(QString());
  setModal(true);
  auto* box = new QVBoxLayout(this);
  path_ = new QLabel(this);
  path_->setObjectName("Label2");
  path_->setTextFormat(Qt::PlainText);
  path_->setWordWrap(true);
  box->addWidget(path_);
  if (withPhase) {
    phase_ = new QLabel(this);
    phase_->setObjectName("Label1");
    phase_->setTextFormat(Qt::PlainText);
    box->addWidget(phase_);
  }
  gauge_ = new QProgressBar(this);
  gauge_->setObjectName("Gauge1");
  gauge_->setRange(0, 100);
  gauge_->setStyleSheet(kGaugeStyle);
  gauge_->setAlignment(Qt::AlignCenter);
  box->addWidget(gauge_);
  cancel_ = new QPushButton("Cancel", this);
  cancel_->setObjectName("Button1");
  cancel_->setAutoDefault(false);
  box->addWidget(cancel_, 0, Qt::AlignHCenter);
  setFixedWidth(kWindowWidth);
  // Sets the flag the job polls through CancelRequested; the button disables itself so a second
  // press has nothing to do.
  connect(cancel_, &QPushButton::clicked, this, [this] {
    cancelFlag_ = true;
    cancel_->setEnabled(false);
  });
}

KvProgressWindow::~KvProgressWindow() = default;

void KvProgressWindow::Post(std::function<void()> f) {
  // A queued call runs f in the window's event loop, even when Post is called from the worker
  // thread.
  QMetaObject::invokeMethod(this, std::move(f), Qt::QueuedConnection);
}

TKvJobReport KvProgressWindow::Run(const TJob& job) {
  {
    std::lock_guard<std::mutex> g(lock_);
    report_ = {};
  }
  cancelFlag_ = false;
  running_ = true;
  gauge_->setValue(0);
  path_->clear();
  if (phase_ != nullptr) phase_->clear();
  cancel_->setEnabled(true);
  std::thread worker;
  // The job starts once the window shows, as its timer did.
  QMetaObject::invokeMethod(
      this,
      [&] {
        emit jobStarted();
        // The thread holds `job` by reference; that is valid because Run joins the thread before
        // returning.
        worker = std::thread([this, &job] {
          job(*this);
          // Clearing running_ first lets closeEvent pass, and posting makes accept() run on the
          // window's thread rather than the worker's.
          Post([this] {
            running_ = false;
            accept();
          });
        });
      },
      Qt::QueuedConnection);
  exec();
  // exec() ends only through the accept that the worker posts as its last step, so the join waits
  // at most for the thread to finish.
  if (worker.joinable()) worker.join();
  std::lock_guard<std::mutex> g(lock_);
  return report_;
}

void KvProgressWindow::closeEvent(QCloseEvent* event) {
  // The window closes when its job returns, never before.
  if (running_) event->ignore();
}

void KvProgressWindow::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) return;  // no way round Cancel
  QDialog::keyPressEvent(event);
}

void KvProgressWindow::ShowCurrentPath(const std::string& path) {
  const QString text = QString::fromStdString(path);
  Post([this, text] {
    path_->setText(text);
    emit pathShown(text);
  });
}

void KvProgressWindow::SetGauge(int progress) {
  Post([this, progress] {
    gauge_->setValue(progress);
    emit gaugeSet(progress);
  });
}

void KvProgressWindow::ShowPhase(const std::string& text) {
  const QString t = QString::fromStdString(text);
  Post([this, t] {
    if (phase_ != nullptr) phase_->setText(t);
    emit phaseShown(t);
  });
}

void KvProgressWindow::EnableCancel(bool enabled) {
  // Once Cancel has been pressed, a job that asks to enable it again still leaves it disabled.
  Post([this, enabled] { cancel_->setEnabled(enabled && !cancelFlag_); });
}

void KvProgressWindow::FileFinished(const TKvFileResult& result) {
  std::lock_guard<std::mutex> g(lock_);
  report_.Files.push_back(result);
}

void KvProgressWindow::ShowMessage(const std::string& text) {
  std::lock_guard<std::mutex> g(lock_);
  report_.Messages.push_back(text);
}

void KvProgressWindow::ShowError(const std::string& text) {
  std::lock_guard<std::mutex> g(lock_);
  // Only the first error is kept: after errors "A" and then "B", the report holds "A".
  if (report_.Error.empty()) report_.Error = text;
}

void KvProgressWindow::ShowError(const std::string& text, const std::string& caption) {
  std::lock_guard<std::mutex> g(lock_);
  // The caption goes with the first error only; a later error doesn't replace it.
  if (report_.Error.empty()) {
    report_.Error = text;
    report_.ErrorCaption = caption;
  }
}
