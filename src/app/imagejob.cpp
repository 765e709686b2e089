// The image batch job: the per-file deskew sequence and the loop over the list.
//
// One worker runs the list in the caller's thread and gives the user interface its events three
// times per file (after the crop, after the undo, after the rotation); the cancel flag is tested
// after the rotation, so a cancelled file is rotated but not saved. With more workers the files
// are handed out in list order to threads that each own a work document; the caller's thread
// only relays their events to the host, in list order, and polls the cancel flag meanwhile.
#include "app/imagejob.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "app/filemessages.h"
#include "deskew/kvview.h"
#include "io/kvio.h"

const char* const kKvDoneMessage = "Done!";

namespace {

// How long the relaying thread waits for a worker event before polling the host again (ms).
constexpr int kRelayPollMilliseconds = 20;

struct TFileHooks {
  std::function<void()> ProcessEvents;
  std::function<bool()> Cancelled;
  int JpegQuality = kKvJobJpegQualityAsLoaded;  // TKvImageJobSettings::JpegQuality
};

// The quality JPEG outputs keep when the source's own is asked for and cannot be told.
constexpr int kFallbackJpegQuality = 80;

void SetJpegQuality(TKvIO& io, int setting) {
  if (setting == kKvJobJpegQualityAsLoaded) return;
  if (setting != kKvJobJpegQualityKeep) {
    io.Params.Jpeg.Quality = setting;
    return;
  }
  const int source = io.Params.FileType == kvftJPEG ? io.Params.Jpeg.SourceQuality : 0;
  io.Params.Jpeg.Quality = source > 0 ? source : kFallbackJpegQuality;
}

// The outcome of one file, and whether it failed by a raised error (which may end the job).
struct TFileRun {
  TKvFileResult Result;
  bool Raised = false;
};

// Where the pages of a multi-page output are gathered before it is renamed into place: a hidden
// name in the output's folder with the output's extension (which picks the writer).
std::string PagesScratchName(const std::string& output) {
  static std::atomic<uint32_t> counter{0};
  static const uint32_t seed = std::random_device{}();
  char name[40];
  std::snprintf(name, sizeof name, ".kvpages-%08x%04x", seed,
                unsigned(counter.fetch_add(1) & 0xFFFF));
  return std::string(KvFileFolder(output)) + name + std::string(KvFileExt(output));
}

// Removes the scratch file of a multi-page output unless it was renamed into place.
class TScratchFile {
 public:
  explicit TScratchFile(std::string path) : path_(std::move(path)) {}
  ~TScratchFile() {
    if (!path_.empty()) std::remove(path_.c_str());
  }
  TScratchFile(const TScratchFile&) = delete;
  TScratchFile& operator=(const TScratchFile&) = delete;
  const std::string& Path() const { return path_; }
  // Renames the file to `target`; false (the file then stays to be removed) when that fails.
  bool MoveTo(const std::string& target) {
    std::error_code ec;
    std::filesystem::rename(path_, target, ec);
    if (ec) return false;
    path_.clear();
    return true;
  }

 private:
  std::string path_;
};

enum class TPageStep : uint8_t { kDone, kFailed, kCancelled };

// What the fine measurement found for a page (when it ran).
struct TFineOutcome {
  bool Measured = false;
  double Confidence = 0;
  std::string Note;
};

// Measure on the inner part (and, when asked, finely on the restored page), restore, rotate on
// white: the page of the document as loaded. Nothing is to be saved for a page that could not be
// measured or turned: written as it is, it would pass for a deskewed one.
TPageStep MeasureAndTurn(TKvView& view, const TKvDeskewSettings& ds, bool measureOnly,
                         const TFileHooks& hooks, const std::string& source, double& angle,
                         bool& measured, std::string& message, TFineOutcome& fine) {
  std::string failure;
  // Measuring alone leaves the page cropped; otherwise the full page comes back for the next step.
  const bool restore = !measureOnly || ds.Fine;
  angle = restore ? KvMeasureInnerPartAndRestore(view, ds, hooks.ProcessEvents, &failure)
                  : KvMeasureInnerPart(view, ds, hooks.ProcessEvents, &failure);
  if (!failure.empty()) {
    message = KvMeasureFailedMessage(source, failure);
    return TPageStep::kFailed;
  }
  measured = true;
  if (!restore) return TPageStep::kDone;
  hooks.ProcessEvents();
  if (ds.Fine) {
    TKvMeasureDetails details;
    angle = KvMeasureFine(view, ds, angle, &details);
    fine.Measured = true;
    fine.Confidence = details.Confidence;
    fine.Note = details.Note();
  }
  if (measureOnly) return TPageStep::kDone;
  failure = KvTurnAndCut(view, angle, ds.Smooth);
  hooks.ProcessEvents();
  if (!failure.empty()) {
    message = KvTurnFailedMessage(source, failure);
    return TPageStep::kFailed;
  }
  if (hooks.Cancelled()) {
    message = KvCancelledMessage(source);
    return TPageStep::kCancelled;
  }
  return TPageStep::kDone;
}

// Every page of a file of several pages, each loaded, measured and turned on its own, written in
// order into one output: page 0 as a new file under a scratch name, the others inserted behind
// it, and the whole renamed into place only once every page worked.
void DeskewPages(TKvView& view, TKvIO& io, const TKvDeskewSettings& ds, bool measureOnly,
                 const TFileHooks& hooks, TFileRun& run) {
  TKvFileResult& r = run.Result;
  TScratchFile scratch(measureOnly ? std::string() : PagesScratchName(r.Output));
  auto fail = [&](TKvPageResult& page, TKvFileStatus status, const std::string& message) {
    page.Status = status;
    page.Message = KvOnPage(message, r.Source, page.Page);
    for (TKvPageResult& earlier : r.Pages) {
      if (earlier.Status == kvfsOK && !measureOnly) {
        earlier.Status = status;
        earlier.Message = status == kvfsCancelled
                              ? KvOnPage(KvCancelledMessage(r.Source), r.Source, earlier.Page)
                              : KvPageNotWrittenMessage(r.Source, earlier.Page, page.Page);
      }
    }
    r.Status = status;
    r.Message = page.Message;
    r.Pages.push_back(page);
  };
  for (int p = 0; p < r.PageCount; ++p) {
    TKvPageResult page;
    page.Page = p;
    if (p > 0) {
      io.Params.SetImageIndex(p);
      io.LoadFromFile(r.Source);
      if (io.Aborting || view.Bitmap().IsEmpty()) {
        fail(page, kvfsFailed, KvLoadFailedMessage(r.Source, io.FailureReason()));
        break;
      }
    }
    std::string message;
    TFineOutcome fine;
    const TPageStep step = MeasureAndTurn(view, ds, measureOnly, hooks, r.Source, page.Angle,
                                          page.Measured, message, fine);
    if (step != TPageStep::kDone) {
      fail(page, step == TPageStep::kCancelled ? kvfsCancelled : kvfsFailed, message);
      break;
    }
    if (!measureOnly) {
      io.Params.SetImageIndex(p);
      io.Params.InsertPage = p > 0;
      SetJpegQuality(io, hooks.JpegQuality);
      io.SaveToFile(scratch.Path());
      io.Params.InsertPage = false;
      if (io.Aborting) {
        fail(page, kvfsFailed, KvSaveFailedMessage(r.Source, r.Output, io.FailureReason()));
        break;
      }
    }
    page.Status = kvfsOK;
    r.Pages.push_back(page);
  }
  r.Measured = !r.Pages.empty() && r.Pages[0].Measured;
  r.Angle = r.Measured ? r.Pages[0].Angle : 0;
  if (r.Pages.size() != size_t(r.PageCount) || r.Pages.back().Status != kvfsOK) return;
  if (!measureOnly && !scratch.MoveTo(r.Output)) {
    TKvPageResult& last = r.Pages.back();
    r.Pages.pop_back();
    fail(last, kvfsFailed,
         KvSaveFailedMessage(r.Source, r.Output, "the data could not be written to the disk"));
    return;
  }
  r.Status = kvfsOK;
}

// Load, measure on the inner part, restore, rotate on white, save. Nothing is saved for a file
// whose load failed, so an earlier file's page is never written under its name. A file of
// several pages has every page deskewed and written (DeskewPages).
void DeskewInto(TKvView& view, const TKvDeskewSettings& ds, bool measureOnly,
                const TFileHooks& hooks, TFileRun& run) {
  TKvFileResult& r = run.Result;
  TKvIO& io = ViewIO(view);
  // The document's parameters carry over from the file before: every file starts at its first
  // page, and a page count that a single-page reader does not set is not taken from it.
  io.Params.InsertPage = false;
  io.Params.SetImageIndex(0);
  io.Params.SetImageCount(0);
  // A drawing (WMF, EMF) is rendered onto the document's background: white, the page colour the
  // turn fills with too, so that the empty parts of a drawing are paper whatever the document
  // held before (a new document's background is black, and black lines on it would vanish).
  view.Background = clWhite;
  // Gray pages stay gray in memory: the page is measured, turned and written as it would be
  // from its colour expansion, at a third of the cost.
  io.Params.IsNativeGray = true;
  io.LoadFromFile(r.Source);
  if (io.Aborting || view.Bitmap().IsEmpty()) {
    r.Message = KvLoadFailedMessage(r.Source, io.FailureReason());
    return;
  }
  // Every page, when the output can hold them (a format that keeps one picture, such as an
  // animation's, is written from its first as before).
  if (io.Params.ImageCount() > 1 && (measureOnly || TKvIO::SaveInsertsPages(r.Output))) {
    r.PageCount = io.Params.ImageCount();
    DeskewPages(view, io, ds, measureOnly, hooks, run);
    return;
  }
  TFineOutcome fine;
  const TPageStep step =
      MeasureAndTurn(view, ds, measureOnly, hooks, r.Source, r.Angle, r.Measured, r.Message, fine);
  r.FineMeasured = fine.Measured;
  r.Confidence = fine.Confidence;
  r.Note = fine.Note;
  if (step == TPageStep::kCancelled) r.Status = kvfsCancelled;
  if (step != TPageStep::kDone) return;
  if (!measureOnly) {
    SetJpegQuality(io, hooks.JpegQuality);
    io.SaveToFile(r.Output);
    if (io.Aborting) {
      r.Message = KvSaveFailedMessage(r.Source, r.Output, io.FailureReason());
      return;
    }
  }
  r.Status = kvfsOK;
}

TFileRun RunFile(TKvView& view, int index, const std::string& source,
                 const TKvPlannedOutput* planned, const TKvDeskewSettings& ds, bool measureOnly,
                 const TFileHooks& hooks) {
  TFileRun run;
  run.Result.Index = index;
  run.Result.Source = source;
  if (planned != nullptr) {
    run.Result.Output = planned->Path;
    if (!planned->Refusal.empty()) {
      run.Result.Message = planned->Refusal;
      return run;
    }
  }
  try {
    DeskewInto(view, ds, measureOnly, hooks, run);
  } catch (const std::exception& e) {
    run.Result.Status = kvfsFailed;
    run.Result.Message = KvRaisedErrorMessage(source, e.what());
    run.Raised = true;
  }
  return run;
}

// A worker's work document: the caller's, or one of its own (new for every file on request).
class TWorkerDocument {
 public:
  TWorkerDocument(TKvView* shared, bool freshPerFile) : shared_(shared), fresh_(freshPerFile) {}
  TKvView& ForNextFile() {
    if (!fresh_ && shared_ != nullptr) return *shared_;
    if (fresh_ || own_ == nullptr) own_ = std::make_unique<TKvView>();
    return *own_;
  }

 private:
  TKvView* shared_;
  bool fresh_;
  std::unique_ptr<TKvView> own_;
};

// Hands file runs to the host in list order and keeps the gauge and the outcome.
class TReporter {
 public:
  TReporter(TKvJobHost& host, TKvJobOutcome& outcome, int fileCount, bool stopAtFirstError)
      : host_(host),
        outcome_(outcome),
        step_(KvGaugeStep(fileCount)),
        stopAtFirstError_(stopAtFirstError) {}
  // Returns false when the job must stop after this file.
  bool Report(const TFileRun& run) {
    outcome_.Files.push_back(run.Result);
    if (run.Result.Status == kvfsCancelled) {
      outcome_.Cancelled = true;
      host_.FileFinished(run.Result);
      return false;
    }
    host_.FileFinished(run.Result);
    if (run.Raised && stopAtFirstError_ && !outcome_.Aborted) {
      outcome_.Aborted = true;
      host_.ShowError(run.Result.Message);
      return false;
    }
    outcome_.Gauge = KvGaugeAdvance(outcome_.Gauge, step_);
    host_.SetGauge(outcome_.Gauge);
    return true;
  }

 private:
  TKvJobHost& host_;
  TKvJobOutcome& outcome_;
  int step_;
  bool stopAtFirstError_;
};

// Events of the worker threads, relayed by the caller's thread.
struct TWorkerEvents {
  std::mutex Lock;
  std::condition_variable Signal;
  std::deque<int> Started;
  std::vector<std::optional<TFileRun>> Finished;  // by list index
  int WorkersRunning = 0;
};

}  // namespace

int KvGaugeStep(int fileCount) {
  if (fileCount <= 0) return 0;
  // nearbyint rounds to the nearest integer with halves to even in the default rounding mode.
  return int(std::nearbyint(double(kKvGaugeMax) / fileCount));
}

int KvGaugeAdvance(int progress, int step) {
  const int64_t next = int64_t(progress) + step;
  return int(next < 0 ? 0 : next > kKvGaugeMax ? kKvGaugeMax : next);
}

int TKvJobOutcome::FailedCount() const {
  int n = 0;
  for (const TKvFileResult& f : Files) n += f.Status != kvfsOK;
  return n;
}

TKvImageJob::TKvImageJob(TKvImageJobSettings settings) : settings_(std::move(settings)) {}

TKvJobOutcome TKvImageJob::Run(TKvView& view, TKvJobHost& host) {
  TKvJobOutcome outcome;
  const TKvImageJobSettings& s = settings_;
  TKvDeskewSettings ds;
  std::string error;
  if (!s.Options.ReadDeskewSettings(ds, error)) {
    outcome.Aborted = true;
    host.ShowError(error);
    return outcome;
  }
  const int n = int(s.Sources.size());
  std::vector<TKvPlannedOutput> plan;
  if (!s.MeasureOnly) plan = KvPlanOutputs(s.Sources, s.OutputFolder, s.Options.Prefix);
  auto plannedFor = [&](int i) { return s.MeasureOnly ? nullptr : &plan[size_t(i)]; };

  TReporter reporter(host, outcome, n, s.StopAtFirstError);
  const int workers = std::max(1, std::min(s.Workers, n));
  if (workers == 1) {
    TWorkerDocument doc(&view, s.FreshDocumentPerFile);
    const TFileHooks hooks{[&] { host.ProcessEvents(); }, [&] { return host.CancelRequested(); },
                           s.JpegQuality};
    for (int i = 0; i < n; ++i) {
      // Measuring has no rotation to stop after, so its cancel point is before each file.
      if (s.MeasureOnly && host.CancelRequested()) break;
      host.ShowCurrentPath(s.Sources[size_t(i)]);
      const TFileRun run = RunFile(doc.ForNextFile(), i, s.Sources[size_t(i)], plannedFor(i), ds,
                                   s.MeasureOnly, hooks);
      if (!reporter.Report(run)) break;
    }
  } else {
    TWorkerEvents events;
    events.Finished.resize(size_t(n));
    events.WorkersRunning = workers;
    std::atomic<int> next{0};
    std::atomic<bool> cancel{false}, stop{false};
    auto work = [&](TKvView* shared) {
      TWorkerDocument doc(shared, s.FreshDocumentPerFile);
      const TFileHooks hooks{[] {}, [&] { return cancel.load(); }, s.JpegQuality};
      for (;;) {
        if (cancel.load() || stop.load()) break;
        const int i = next.fetch_add(1);
        if (i >= n) break;
        {
          std::lock_guard<std::mutex> g(events.Lock);
          events.Started.push_back(i);
        }
        events.Signal.notify_one();
        TFileRun run = RunFile(doc.ForNextFile(), i, s.Sources[size_t(i)], plannedFor(i), ds,
                               s.MeasureOnly, hooks);
        {
          std::lock_guard<std::mutex> g(events.Lock);
          events.Finished[size_t(i)] = std::move(run);
        }
        events.Signal.notify_one();
      }
      std::lock_guard<std::mutex> g(events.Lock);
      --events.WorkersRunning;
      events.Signal.notify_one();
    };
    std::vector<std::thread> threads;
    threads.reserve(size_t(workers));
    for (int k = 0; k < workers; ++k) threads.emplace_back(work, k == 0 ? &view : nullptr);

    int reported = 0;
    for (bool finished = false; !finished;) {
      std::deque<int> started;
      std::vector<TFileRun> ready;
      {
        std::unique_lock<std::mutex> lock(events.Lock);
        events.Signal.wait_for(lock, std::chrono::milliseconds(kRelayPollMilliseconds));
        started.swap(events.Started);
        // Workers take indices in list order and finish every one they take, so the finished
        // runs always form a prefix of the list once all workers are done.
        while (reported < n && events.Finished[size_t(reported)].has_value()) {
          ready.push_back(std::move(*events.Finished[size_t(reported)]));
          events.Finished[size_t(reported)].reset();
          ++reported;
        }
        finished = events.WorkersRunning == 0;
      }
      for (int i : started) host.ShowCurrentPath(s.Sources[size_t(i)]);
      for (const TFileRun& run : ready) {
        if (!reporter.Report(run)) stop = true;
      }
      host.ProcessEvents();
      if (host.CancelRequested()) cancel = true;
    }
    for (std::thread& t : threads) t.join();
    if (cancel.load()) outcome.Cancelled = true;
  }
  if (host.CancelRequested()) outcome.Cancelled = true;
  if (!outcome.Cancelled && !outcome.Aborted) host.ShowMessage(kKvDoneMessage);
  return outcome;
}
