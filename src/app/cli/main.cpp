// kelvane-cli: deskews image files from the command line.
//
// It expands the inputs (folders give their image files sorted by name), runs the image job with
// a host that prints to the terminal, and writes the optional report. Per-file lines and errors
// come out in list order whatever the number of workers.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "app/cli/cliargs.h"
#include "app/cli/clireport.h"
#include "app/filemessages.h"
#include "app/folderscan.h"
#include "app/imagejob.h"
#include "deskew/kvview.h"
#include "io/kvlibrary.h"

#ifndef KV_VERSION
#define KV_VERSION "unknown"
#endif

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kBarWidth = 30;  // characters of the progress bar

volatile std::sig_atomic_t gInterrupted = 0;
// The first interrupt lets the running files finish and stops the job; a second one ends the
// program at once.
void OnInterrupt(int) {
  gInterrupted = 1;
  std::signal(SIGINT, SIG_DFL);
}

void PrintError(const std::string& text) {
  std::fprintf(stderr, "kelvane-cli: %s\n", text.c_str());
}

class TCliHost : public TKvJobHost {
 public:
  TCliHost(int fileCount, bool measure, bool quiet)
      : total_(fileCount),
        measure_(measure),
        quiet_(quiet),
        bar_(!quiet && isatty(STDERR_FILENO) != 0) {}

  void ShowCurrentPath(const std::string& path) override {
    current_ = path;
    DrawBar();
  }
  void SetGauge(int) override {}  // the bar counts files itself, to the last one
  bool CancelRequested() override { return gInterrupted != 0; }
  void FileFinished(const TKvFileResult& r) override {
    ++done_;
    ClearBar();
    if (r.Status == kvfsOK) {
      // A file of several pages has a line per page, its name followed by the page's number.
      if (r.Pages.empty()) {
        PrintDone(r.Angle, r.Source, r.Output);
      } else {
        for (const TKvPageResult& p : r.Pages) {
          PrintDone(p.Angle, r.Source + ", page " + std::to_string(p.Page + 1), r.Output);
        }
      }
      std::fflush(stdout);
    } else if (r.Status == kvfsFailed) {
      PrintError(r.Message);
    }
    DrawBar();
  }
  void ShowMessage(const std::string&) override { ClearBar(); }
  void ShowError(const std::string& text) override {
    ClearBar();
    PrintError(text);
  }

 private:
  void PrintDone(double angle, const std::string& what, const std::string& output) const {
    if (measure_) {
      std::printf("%s\t%s\n", KvFormatAngle(angle).c_str(), what.c_str());
    } else if (!quiet_) {
      std::printf("%s\t%s -> %s\n", KvFormatAngle(angle).c_str(), what.c_str(), output.c_str());
    }
  }
  void ClearBar() {
    if (bar_) std::fputs("\r\033[K", stderr);
  }
  void DrawBar() {
    if (!bar_ || total_ == 0) return;
    const int filled = int(int64_t(done_) * kBarWidth / total_);
    std::string line = "\r\033[K[" + std::string(size_t(filled), '#') +
                       std::string(size_t(kBarWidth - filled), '.') + "] " + std::to_string(done_) +
                       "/" + std::to_string(total_) + " " + current_;
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }

  int total_;
  int done_ = 0;
  bool measure_, quiet_, bar_;
  std::string current_;
};

// Whether two names denote the same file: the same existing file (also through links), or the
// same absolute, normalised name.
bool SameFile(const std::string& a, const std::string& b) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::equivalent(a, b, ec) && !ec) return true;
  const fs::path ca = fs::weakly_canonical(a, ec);
  if (ec) return false;
  const fs::path cb = fs::weakly_canonical(b, ec);
  return !ec && ca == cb;
}

// The report is written after the job, so it must name neither a source nor an output.
bool ReportClashes(const std::string& report, const std::vector<std::string>& sources,
                   const std::vector<TKvPlannedOutput>& outputs, std::string& error) {
  for (const std::string& source : sources) {
    if (SameFile(report, source)) {
      error = report + ": the report would replace the source file " + source;
      return true;
    }
  }
  for (const TKvPlannedOutput& out : outputs) {
    if (!out.Path.empty() && SameFile(report, out.Path)) {
      error = report + ": the report would replace the output " + out.Path;
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  KvInitLibrary();
  const std::vector<std::string> rawArgs(argv + 1, argv + argc);
  TKvCliArgs args;
  std::string error;
  if (!KvParseCliArgs(rawArgs, args, error)) {
    PrintError(error);
    std::fprintf(stderr, "Try 'kelvane-cli --help' for more information.\n");
    return kExitUsage;
  }
  if (args.Help) {
    std::fputs(KvCliUsage().c_str(), stdout);
    return kExitOk;
  }
  if (args.Version) {
    std::printf("kelvane-cli %s\n", KV_VERSION);
    return kExitOk;
  }

  // Files stay as given; a folder gives its image files (not recursive), sorted by name. A
  // folder that cannot be listed fails the run; one without image files is named but fails
  // nothing.
  const TKvFolderScan inputs = KvExpandInputs(args.Inputs);
  for (const TKvFolderScanError& e : inputs.Errors) PrintError(KvFolderScanErrorText(e));
  const bool inputFailed = inputs.ListingFailed();
  const std::vector<std::string>& files = inputs.Files;
  if (files.empty()) {
    PrintError("no image files found in the inputs");
    return kExitFailed;
  }
  if (!args.ReportPath.empty()) {
    std::vector<TKvPlannedOutput> outputs;
    if (!args.Measure) outputs = KvPlanOutputs(files, args.OutputFolder, args.Options.Prefix);
    if (ReportClashes(args.ReportPath, files, outputs, error)) {
      PrintError(error);
      return kExitUsage;
    }
  }
  if (!args.Measure) {
    std::error_code ec;
    std::filesystem::create_directories(args.OutputFolder, ec);
    if (ec || !std::filesystem::is_directory(args.OutputFolder, ec)) {
      PrintError(args.OutputFolder + ": cannot make the output folder: " +
                 (ec ? ec.message() : std::string("not a folder")));
      return kExitFailed;
    }
  }
  std::signal(SIGINT, OnInterrupt);

  TKvImageJobSettings settings;
  settings.Sources = files;
  settings.OutputFolder = args.OutputFolder;
  settings.Options = args.Options;
  settings.MeasureOnly = args.Measure;
  settings.Workers = args.Workers;
  settings.StopAtFirstError = false;
  settings.FreshDocumentPerFile = true;

  TCliHost host(int(files.size()), args.Measure, args.Quiet);
  TKvView view;
  const TKvJobOutcome outcome = TKvImageJob(std::move(settings)).Run(view, host);

  int status = inputFailed || outcome.FailedCount() > 0 || outcome.Aborted || outcome.Cancelled ||
                       outcome.Files.size() != files.size()
                   ? kExitFailed
                   : kExitOk;
  if (outcome.Cancelled) PrintError("cancelled");
  // The report has a row for every file, also for those a cancel kept from being started.
  std::vector<TKvFileResult> rows = outcome.Files;
  for (size_t i = rows.size(); i < files.size(); ++i) {
    TKvFileResult r;
    r.Index = int(i);
    r.Source = files[i];
    r.Status = kvfsCancelled;
    r.Message = KvNotStartedMessage(files[i]);
    rows.push_back(std::move(r));
  }
  if (!args.ReportPath.empty() && !KvWriteReport(args.ReportPath, rows, error)) {
    PrintError(error);
    status = kExitFailed;
  }
  return status;
}
