/*
 * Runs the PDF inputs of the command line through TKvPdfJob and turns its results into report
 * rows. KvRunCliPdfJob checks the tools, admits each document with a failed row for every refused
 * one, and hands the admitted documents with their page counts to the job. While it runs,
 * TCliPdfHost draws a page-counting bar and prints page and document lines. Afterwards each page
 * becomes a row and all rows are put back in input order.
 */
#include "app/cli/clipdf.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "app/cli/clireport.h"
#include "app/outputname.h"
#include "app/pdfjob.h"
#include "app/pdfpages.h"

namespace {

constexpr int kBarWidth = 30;  // characters of the progress bar

void PrintError(const std::string& text) {
  std::fprintf(stderr, "kelvane-cli: %s\n", text.c_str());
}

// The terminal side of the PDF job: a bar that counts pages over all documents, a line per page
// and per document, errors on stderr.
class TCliPdfHost : public TKvJobHost {
 public:
  // The bar is drawn only when not quiet and stderr is a terminal, so redirected output gets no
  // escape sequences.
  TCliPdfHost(int totalPages, bool quiet, bool measure,
              const volatile std::sig_atomic_t* interrupted)
      : total_(totalPages),
        quiet_(quiet),
        measure_(measure),
        bar_(!quiet && isatty(STDERR_FILENO) != 0),
        interrupted_(interrupted) {}

  // The stored path names the pages PageFinished prints until the next call.
  void ShowCurrentPath(const std::string& path) override {
    current_ = path;
    DrawBar();
  }
  void SetGauge(int) override {}
  void ShowPhase(const std::string& text) override {
    phase_ = text;
    DrawBar();
  }
  // A null pointer means the run is never cancelled.
  bool CancelRequested() override { return interrupted_ != nullptr && *interrupted_ != 0; }
  // Reached through OnPageFinished, not TKvJobHost. Every finished page counts for the bar, failed
  // ones too, but only an OK page prints, under --measure even when quiet.
  void PageFinished(const TKvPdfPageResult& page) {
    ++done_;
    ClearBar();
    if (page.Status == kvfsOK && (measure_ || !quiet_)) {
      // What the fine measurement found, as the image lines show it.
      std::string fine;
      if (page.FineMeasured) {
        // A file result is built only to reuse KvFormatConfidence, so pages and images show the
        // confidence alike.
        TKvFileResult measured;
        measured.FineMeasured = true;
        measured.Confidence = page.Confidence;
        fine = "\tconfidence " + KvFormatConfidence(measured);
        if (!page.Note.empty()) fine += ", " + page.Note;
      }
      std::printf("%s\t%s page %d%s\n", KvFormatAngle(page.Angle).c_str(), current_.c_str(),
                  page.Page, fine.c_str());
      std::fflush(stdout);
    }
    DrawBar();
  }
  void FileFinished(const TKvFileResult& r) override {
    ClearBar();
    if (r.Status == kvfsOK && !quiet_ && !measure_) {
      std::printf("%s -> %s\n", r.Source.c_str(), r.Output.c_str());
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
  void ClearBar() {
    // "\r\033[K" returns to the start of the line and erases it, so printed lines never mix with
    // the bar.
    if (bar_) std::fputs("\r\033[K", stderr);
  }
  void DrawBar() {
    if (!bar_ || total_ <= 0) return;
    // With 7 of 20 pages done, 7*30/20 gives 10 filled marks and 20 dots; done_ is capped at
    // total_ so the bar keeps its width.
    const int filled = int(int64_t(std::min(done_, total_)) * kBarWidth / total_);
    const std::string line = "\r\033[K[" + std::string(size_t(filled), '#') +
                             std::string(size_t(kBarWidth - filled), '.') + "] " +
                             std::to_string(done_) + "/" + std::to_string(total_) + " pages " +
                             current_ + " " + phase_;
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }

  int total_;
  int done_ = 0;
  bool quiet_, measure_, bar_;
  const volatile std::sig_atomic_t* interrupted_;
  std::string current_, phase_;
};

TKvFileResult DocumentRow(const std::string& document, int index, const std::string& message) {
  TKvFileResult row;
  row.Index = index;
  row.Source = document;
  row.Status = kvfsFailed;
  row.Message = message;
  return row;
}

}  // namespace

TKvFolderScanRule KvCliInputRule() {
  return TKvFolderScanRule{kKvCliInputFormats, true, true};
}

bool KvIsPdfInput(std::string_view path) {
  return KvSameTextCaseBlind(KvFileExt(path), ".pdf");
}

TKvCliPdfOutcome KvRunCliPdfJob(const TKvCliPdfRun& run) {
  TKvCliPdfOutcome outcome;
  // A missing tool fails every document before any is opened, and no job runs.
  const std::string missing = KvCheckPdfTools();
  if (!missing.empty()) {
    PrintError(missing);
    for (size_t i = 0; i < run.Documents.size(); ++i)
      outcome.Rows.push_back(
          DocumentRow(run.Documents[i], int(i), run.Documents[i] + ": " + missing));
    outcome.Failed = true;
    return outcome;
  }
  // Admission: a document the information tool cannot read, or without pages, is refused.
  TKvPdfJobSettings settings;
  // admittedIndex[k] is the input position of the k-th admitted document, since refused ones leave
  // gaps.
  std::vector<size_t> admittedIndex;
  int totalPages = 0;
  for (size_t i = 0; i < run.Documents.size(); ++i) {
    const std::string& doc = run.Documents[i];
    const TKvPdfAdmission a = KvAdmitPdf(doc);
    if (!a.Admitted) {
      const std::string message = doc + ": " + a.Message;
      PrintError(message);
      outcome.Rows.push_back(DocumentRow(doc, int(i), message));
      outcome.Failed = true;
      continue;
    }
    settings.Documents.push_back({doc, a.Pages});
    admittedIndex.push_back(i);
    totalPages += a.Pages;
  }
  // Nothing admitted: the rows and Failed set above are the whole outcome; an empty Documents list
  // gives an outcome that neither failed nor was cancelled.
  if (settings.Documents.empty()) return outcome;
  settings.OutputFolder = run.OutputFolder;
  settings.Options = run.Options;
  settings.Workers = run.Workers;
  settings.StopAtFirstError = false;
  settings.MeasureOnly = run.Measure;
  TCliPdfHost host(totalPages, run.Quiet, run.Measure, run.Interrupted);
  // host stays on this stack frame until Run returns, which the reference capture needs.
  settings.OnPageFinished = [&](const TKvPdfPageResult& page) { host.PageFinished(page); };
  const TKvPdfJobOutcome job = TKvPdfJob(std::move(settings)).Run(host);

  for (const TKvPdfDocumentResult& d : job.Documents) {
    // d.File.Index is taken as the position in the admitted list and mapped back to the input
    // position.
    const int index = int(admittedIndex[size_t(d.File.Index)]);
    const bool written = d.File.Status == kvfsOK;
    for (const TKvPdfPageResult& p : d.PageResults) {
      TKvFileResult row;
      row.Index = index;
      row.Source = d.File.Source;
      row.Page = p.Page;
      row.Output = written ? d.File.Output : std::string();
      row.Angle = p.Angle;
      row.Measured = p.Measured;
      row.FineMeasured = p.FineMeasured;
      row.Confidence = p.Confidence;
      row.Note = p.Note;
      // A page deskewed well in a document that failed later was not written either.
      row.Status = written ? p.Status : (p.Status == kvfsOK ? d.File.Status : p.Status);
      row.Message = p.Status == kvfsOK && !written ? d.File.Message : p.Message;
      outcome.Rows.push_back(std::move(row));
    }
    if (d.PageResults.empty()) {
      // Refused or failed before its pages were worked on: one row for the document.
      TKvFileResult row = DocumentRow(d.File.Source, index, d.File.Message);
      row.Status = d.File.Status;
      outcome.Rows.push_back(std::move(row));
    }
  }
  // Refused documents' rows were pushed first; the stable sort puts them among the job's rows in
  // input order and keeps each document's pages in order.
  std::stable_sort(
      outcome.Rows.begin(), outcome.Rows.end(),
      [](const TKvFileResult& a, const TKvFileResult& b) { return a.Index < b.Index; });
  outcome.Cancelled = job.Cancelled;
  // A document the job returned no result for also makes the run fail.
  outcome.Failed = outcome.Failed || job.FailedCount() > 0 || job.Aborted ||
                   job.Documents.size() != admittedIndex.size();
  return outcome;
}
