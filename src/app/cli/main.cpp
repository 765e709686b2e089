// kelvane-cli: deskews image files and PDF documents from the command line.
//
// It gathers the inputs (arguments and --files-from lists; folders give their image files and PDF
// documents sorted by name), checks everything that can be checked before any page is touched,
// runs the image job and the PDF job (app/cli/clipdf.h) with hosts that print to the terminal,
// and writes the optional report. Per-file lines and
// errors come out in list order whatever the number of workers.
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "app/cli/cliargs.h"
#include "app/cli/clipdf.h"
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

namespace fs = std::filesystem;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitSignalBase = 128;  // the shells' convention: 128 + the signal's number
constexpr int kBarWidth = 20;         // characters of the progress bar itself
constexpr int kFallbackColumns = 80;  // terminal width when the terminal does not tell
constexpr int kMinBarColumns = 40;    // narrower terminals get the counts without the bar

// The first SIGINT, SIGTERM or SIGHUP received. Every such signal only asks the job to stop: the
// files under way finish their current step, nothing half-written is left in the output folder
// (saves go to scratch names that are removed or renamed on every path), the report is still
// written, and the exit status tells which signal ended the run (128 + its number). A second or
// third signal changes nothing of that; the job stops at its next cancel point either way.
volatile std::sig_atomic_t gStopSignal = 0;
void OnStopSignal(int signal) {
  if (gStopSignal == 0) gStopSignal = signal;
}
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
void InstallStopHandlers() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;  // reads and writes under way go on instead of failing
  for (int signal : kStopSignals) sigaction(signal, &action, nullptr);
}

void PrintError(const std::string& text) {
  std::fprintf(stderr, "kelvane-cli: %s\n", KvPlainText(text).c_str());
}

int TerminalColumns() {
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return kFallbackColumns;
}

// The first `columns` characters of UTF-8 text (continuation bytes take no column).
std::string FitColumns(const std::string& text, int columns) {
  int used = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && ++used > columns) {
      return text.substr(0, i);
    }
  }
  return text;
}

std::string Duration(double seconds) {
  const long s = long(seconds + 0.5);
  char buf[32];
  if (s >= 3600) {
    std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
  }
  return buf;
}

// What the run prints while it works: per-file lines on standard output (tab-separated or
// JSON), errors and notes on standard error, and on a terminal one progress line at the
// bottom of standard error that is cleared before anything else is printed.
class TCliHost : public TKvJobHost {
 public:
  TCliHost(int fileCount, const TKvCliArgs& args)
      : total_(fileCount),
        args_(args),
        bar_(!args.Quiet && isatty(STDERR_FILENO) != 0),
        start_(std::chrono::steady_clock::now()) {
    TKvDeskewSettings ds;
    std::string ignored;
    if (args.Options.ReadDeskewSettings(ds, ignored)) {
      halfRange_ = ds.AngleRange / 2.0;
      precision_ = ds.Precision;
    }
  }

  void ShowCurrentPath(const std::string& path) override {
    current_ = path;
    DrawBar();
  }
  void SetGauge(int) override {}  // the bar counts files itself, to the last one
  bool CancelRequested() override { return gStopSignal != 0; }
  void FileFinished(const TKvFileResult& r) override {
    ++done_;
    ClearBar();
    if (r.Status == kvfsOK) ++ok_;
    if (r.Status == kvfsFailed) ++failed_;
    if (args_.Json) {
      std::printf("%s\n", KvResultJsonLine(r).c_str());
    } else if (r.Status == kvfsOK && (args_.Measure || !args_.Quiet)) {
      // A file of several pages has a line per page, its name followed by the page's number.
      if (r.Pages.empty()) {
        PrintDone(r.Angle, KvPlainText(r.Source), r, true);
      } else {
        for (const TKvPageResult& p : r.Pages) {
          PrintDone(p.Angle, KvPlainText(r.Source) + ", page " + std::to_string(p.Page + 1), r,
                    false);
        }
      }
    }
    std::fflush(stdout);
    if (r.Status == kvfsFailed) PrintError(r.Message);
    if (r.Status == kvfsOK && AtEdgeOfRange(r.Angle)) {
      PrintError(r.Source + ": note: the angle " + KvFormatAngle(r.Angle) +
                 " is at the edge of the range: widen --angle-range");
    }
    DrawBar();
  }
  void ShowMessage(const std::string&) override { ClearBar(); }
  void ShowError(const std::string& text) override {
    ClearBar();
    PrintError(text);
  }

  // Takes the progress line away for good, before the last messages of the run.
  void EndDisplay() {
    ClearBar();
    bar_ = false;
  }
  int Written() const { return ok_; }
  int Failed() const { return failed_; }
  double Seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  // One line of a file (or of one page of it): the angle, the name, the output, and what the fine
  // measurement found when it ran for the file.
  void PrintDone(double angle, const std::string& what, const TKvFileResult& r,
                 bool withFine) const {
    std::string fine;
    if (withFine && r.FineMeasured) {
      fine = "\tconfidence " + KvFormatConfidence(r);
      if (!r.Note.empty()) fine += ", " + r.Note;
    }
    if (args_.Measure) {
      std::printf("%s\t%s%s\n", KvFormatAngle(angle).c_str(), what.c_str(), fine.c_str());
    } else {
      std::printf("%s\t%s -> %s%s\n", KvFormatAngle(angle).c_str(), what.c_str(),
                  KvPlainText(r.Output).c_str(), fine.c_str());
    }
  }
  // An angle within half a step of either end of the searched interval may lie beyond it.
  bool AtEdgeOfRange(double angle) const {
    return halfRange_ > 0 && std::abs(angle) >= halfRange_ - precision_ / 2;
  }
  void ClearBar() {
    if (bar_) std::fputs("\r\033[K", stderr);
  }
  void DrawBar() {
    if (!bar_ || total_ == 0) return;
    const int columns = TerminalColumns();
    const double seconds = Seconds();
    const int percent = int(int64_t(done_) * 100 / total_);
    std::string line;
    if (columns >= kMinBarColumns) {
      const int filled = int(int64_t(done_) * kBarWidth / total_);
      line.assign(1, '[').append(size_t(filled), '#').append(size_t(kBarWidth - filled), '.');
      line.append("] ");
    }
    char counts[96];
    if (done_ > 0 && seconds > 0) {
      const double rate = done_ / seconds;
      std::snprintf(counts, sizeof counts, "%d/%d %d%% %.1f/s ETA %s ", done_, total_, percent,
                    rate, Duration((total_ - done_) / rate).c_str());
    } else {
      std::snprintf(counts, sizeof counts, "%d/%d %d%% ", done_, total_, percent);
    }
    line += counts;
    line += KvPlainText(current_);
    // One column short of the width, so that the terminal never wraps the line. The cursor goes
    // back to the line's start: what the terminal echoes meanwhile ("^C") lands on the bar,
    // which the next redraw or the final clearing wipes, instead of wrapping past its end.
    line = FitColumns(line, columns - 1);
    std::fputs("\r\033[K", stderr);
    std::fputs(line.c_str(), stderr);
    std::fputs("\r", stderr);
    std::fflush(stderr);
  }

  int total_;
  const TKvCliArgs& args_;
  bool bar_;
  std::chrono::steady_clock::time_point start_;
  double halfRange_ = 0, precision_ = 0;
  int done_ = 0, ok_ = 0, failed_ = 0;
  std::string current_;
};

// Whether two names denote the same file: the same existing file (also through links), or the
// same absolute, normalised name.
bool SameFile(const std::string& a, const std::string& b) {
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

// The report's folder must exist and take files before the batch runs, not after it (the
// output folder, which the run makes, counts as existing).
bool ReportFolderUsable(const std::string& report, const std::string& outputFolder,
                        std::string& error) {
  const fs::path folder = fs::path(report).parent_path();
  if (!outputFolder.empty() && !folder.empty() && SameFile(folder.string(), outputFolder)) {
    return true;
  }
  const std::string shown = folder.empty() ? std::string(".") : folder.string();
  std::error_code ec;
  if (!fs::is_directory(folder.empty() ? fs::path(".") : folder, ec)) {
    error = report + ": cannot write: " +
            (fs::exists(folder, ec) ? std::string("Not a directory") : std::strerror(ENOENT));
    return false;
  }
  if (access(shown.c_str(), W_OK) != 0) {
    error = report + ": cannot write: " + std::strerror(errno);
    return false;
  }
  return true;
}

// Adds the names of a --files-from list: lines (a trailing carriage return is part of the name)
// or NUL-separated names; empty entries are passed over.
bool ReadFileList(const std::string& list, bool nullSeparated, std::vector<std::string>& inputs,
                  std::string& error) {
  std::string text;
  if (list == "-") {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    std::ifstream f(list, std::ios::binary);
    if (!f) {
      error = list + ": cannot read: " + std::strerror(errno);
      return false;
    }
    text.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  const char separator = nullSeparated ? '\0' : '\n';
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    if (end > start) inputs.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return true;
}

// Every input must exist before the batch runs; each missing one is named with the system's
// reason.
bool InputsExist(const std::vector<std::string>& inputs) {
  bool all = true;
  for (const std::string& input : inputs) {
    if (access(input.c_str(), F_OK) != 0) {
      PrintError(input + ": cannot read: " + std::strerror(errno));
      all = false;
    }
  }
  return all;
}

// The same file named twice (also through another path or a link) is processed once.
std::vector<std::string> DropRepeats(const std::vector<std::string>& files) {
  std::vector<std::string> kept;
  for (const std::string& file : files) {
    bool seen = false;
    for (const std::string& k : kept) {
      if (SameFile(file, k)) {
        PrintError(file + ": given more than once; processed once");
        seen = true;
        break;
      }
    }
    if (!seen) kept.push_back(file);
  }
  return kept;
}

// --skip-existing: inputs whose output exists are left out and reported skipped (their rows go
// into `rows`); the others are returned.
std::vector<std::string> SkipExisting(const TKvCliArgs& args,
                                      const std::vector<std::string>& inputs,
                                      const std::vector<TKvPlannedOutput>& planned,
                                      std::vector<TKvFileResult>& rows) {
  if (!args.SkipExisting || args.Measure) return inputs;
  std::vector<std::string> todo;
  for (size_t i = 0; i < inputs.size(); ++i) {
    std::error_code ec;
    if (!planned[i].Refusal.empty() || !fs::exists(planned[i].Path, ec)) {
      todo.push_back(inputs[i]);
      continue;
    }
    TKvFileResult r;
    r.Source = inputs[i];
    r.Status = kvfsSkipped;
    r.Output = planned[i].Path;
    r.Message = inputs[i] + ": skipped: " + planned[i].Path + " exists";
    if (args.Json) std::printf("%s\n", KvResultJsonLine(r).c_str());
    rows.push_back(std::move(r));
  }
  return todo;
}

size_t InputPosition(const std::vector<std::string>& inputs, const std::string& source) {
  return size_t(std::find(inputs.begin(), inputs.end(), source) - inputs.begin());
}

// The image files: the image job, and a report row for each file (also for those a stop kept
// from being started).
void RunImageFiles(const TKvCliArgs& args, const std::vector<std::string>& files,
                   std::vector<TKvFileResult>& rows, bool& failed, bool& cancelled) {
  TKvImageJobSettings settings;
  settings.Sources = files;
  settings.OutputFolder = args.OutputFolder;
  settings.Options = args.Options;
  settings.MeasureOnly = args.Measure;
  settings.Workers = args.Workers;
  settings.StopAtFirstError = false;
  settings.FreshDocumentPerFile = true;
  settings.JpegQuality = args.JpegQuality;
  TCliHost host(int(files.size()), args);
  TKvView view;
  const TKvJobOutcome outcome = TKvImageJob(std::move(settings)).Run(view, host);
  host.EndDisplay();
  if (outcome.FailedCount() > 0 || outcome.Aborted || outcome.Files.size() != files.size()) {
    failed = true;
  }
  if (outcome.Cancelled) cancelled = true;
  rows.insert(rows.end(), outcome.Files.begin(), outcome.Files.end());
  for (size_t i = outcome.Files.size(); i < files.size(); ++i) {
    TKvFileResult r;
    r.Index = int(i);
    r.Source = files[i];
    r.Status = kvfsNotStarted;
    r.Message = KvNotStartedMessage(files[i]);
    rows.push_back(std::move(r));
  }
}

// The PDF documents: the PDF job, and a report row for each page.
void RunPdfDocuments(const TKvCliArgs& args, const std::vector<std::string>& documents,
                     std::vector<TKvFileResult>& rows, bool& failed, bool& cancelled) {
  TKvCliPdfRun run;
  run.Measure = args.Measure;
  run.Documents = documents;
  run.OutputFolder = args.OutputFolder;
  run.Options = args.Options;
  run.Workers = args.Workers;
  run.Quiet = args.Quiet;
  run.Interrupted = &gStopSignal;
  const TKvCliPdfOutcome outcome = KvRunCliPdfJob(run);
  rows.insert(rows.end(), outcome.Rows.begin(), outcome.Rows.end());
  if (outcome.Failed) failed = true;
  if (outcome.Cancelled) cancelled = true;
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
  InstallStopHandlers();

  // Everything that can be checked is checked before any page is read or any folder made.
  if (!args.FilesFrom.empty() &&
      !ReadFileList(args.FilesFrom, args.NullSeparated, args.Inputs, error)) {
    PrintError(error);
    return kExitFailed;
  }
  if (!InputsExist(args.Inputs)) return kExitFailed;
  if (!args.ReportPath.empty() &&
      !ReportFolderUsable(args.ReportPath, args.Measure ? std::string() : args.OutputFolder,
                          error)) {
    PrintError(error);
    return kExitUsage;
  }

  // Files stay as given; a folder gives its image files (not recursive), sorted by name. A
  // folder that cannot be listed fails the run; one without image files is named but fails
  // nothing.
  const TKvFolderScan inputs = KvExpandInputs(args.Inputs, KvCliInputRule());
  for (const TKvFolderScanError& e : inputs.Errors) PrintError(KvFolderScanErrorText(e));
  const bool inputFailed = inputs.ListingFailed();
  const std::vector<std::string> all = DropRepeats(inputs.Files);
  if (all.empty()) {
    PrintError("no image files or PDF documents found in the inputs");
    return kExitFailed;
  }
  std::vector<std::string> files, documents;
  for (const std::string& f : all) (KvIsPdfInput(f) ? documents : files).push_back(f);
  std::vector<TKvPlannedOutput> planned, pdfPlanned;
  if (!args.Measure) {
    planned = KvPlanOutputs(files, args.OutputFolder, args.Options.Prefix);
    pdfPlanned = KvPlanPdfOutputs(documents, args.OutputFolder, args.Options.Prefix);
  }
  if (!args.ReportPath.empty()) {
    std::vector<TKvPlannedOutput> outputs = planned;
    outputs.insert(outputs.end(), pdfPlanned.begin(), pdfPlanned.end());
    if (ReportClashes(args.ReportPath, all, outputs, error)) {
      PrintError(error);
      return kExitUsage;
    }
  }
  if (!args.Measure) {
    std::error_code ec;
    fs::create_directories(args.OutputFolder, ec);
    if (ec || !fs::is_directory(args.OutputFolder, ec)) {
      PrintError(args.OutputFolder +
                 ": cannot write: " + (ec ? ec.message() : std::string("Not a directory")));
      return kExitFailed;
    }
  }

  std::vector<TKvFileResult> rows;
  bool failed = inputFailed, cancelled = false;
  const std::vector<std::string> todoFiles = SkipExisting(args, files, planned, rows);
  const std::vector<std::string> todoDocuments = SkipExisting(args, documents, pdfPlanned, rows);
  const auto start = std::chrono::steady_clock::now();
  if (!todoFiles.empty()) RunImageFiles(args, todoFiles, rows, failed, cancelled);
  if (!todoDocuments.empty() && !cancelled) {
    RunPdfDocuments(args, todoDocuments, rows, failed, cancelled);
  }
  // Rows in the order of the inputs (the skipped ones were put first).
  std::stable_sort(rows.begin(), rows.end(), [&](const TKvFileResult& x, const TKvFileResult& y) {
    return InputPosition(all, x.Source) < InputPosition(all, y.Source);
  });

  if (cancelled) PrintError("cancelled");
  int status = failed || cancelled ? kExitFailed : kExitOk;
  if (gStopSignal != 0) status = kExitSignalBase + int(gStopSignal);
  if (!args.ReportPath.empty() && !KvWriteReport(args.ReportPath, rows, error)) {
    PrintError(error);
    if (status == kExitOk) status = kExitFailed;
  }
  if (!args.Quiet) {
    const auto count = [&](TKvFileStatus s) {
      return std::count_if(rows.begin(), rows.end(),
                           [&](const TKvFileResult& r) { return r.Status == s; });
    };
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(stderr, "%ld %s, %ld failed, %ld skipped in %.1f s\n", long(count(kvfsOK)),
                 args.Measure ? "measured" : "written", long(count(kvfsFailed)),
                 long(count(kvfsSkipped)), seconds);
  }
  return status;
}
