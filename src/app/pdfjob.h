// The PDF batch job: deskews every page of a list of PDF documents into one PDF per document.
//
// The system does not read or write PDF itself. Per document, in a private temporary folder:
//   render   Ghostscript renders every page at 250 dpi to an image (PPM, or opaque PNG);
//   deskew   each page image is measured on one work document and turned and saved on a second
//            one (the steps of app/pagesteps.h), as PNG at 250 dpi;
//   convert  img2pdf makes part documents of the deskewed pages (one per worker, at most 100
//            pages each), embedding every image as it is;
//   merge    qpdf joins the part documents, in page order, into a file with a temporary name in
//            the output folder, which is renamed to the output name once it holds every page.
// The temporary folder goes with the document, whatever ends it. The job knows nothing of
// windows: it reports through a TKvJobHost (app/jobhost.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/jobhost.h"
#include "app/options.h"

// ---- Texts ----

constexpr std::string_view kKvPdfFinishedMessage = "Process is finished!";
constexpr std::string_view kKvPdfErrorCaption = "Error!";
constexpr std::string_view kKvPhaseRender = "Scan PDF Data......";
constexpr std::string_view kKvPhaseRenderPage = "Scan PDF Data -- Page ";
constexpr std::string_view kKvPhaseDeskew = "Fix skew......";
constexpr std::string_view kKvPhaseDeskewPage = "Fix skew -- Page ";
constexpr std::string_view kKvPhaseConvert = "Fix PDF content......";
constexpr std::string_view kKvPhaseConvertPage = "Fix PDF content -- Page ";
constexpr std::string_view kKvPhaseMerge = "Write PDF......";
constexpr std::string_view kKvPhaseCleanup = "Gather PDF Information";
// What the Process button of the PDF list shows before a job starts.
constexpr std::string_view kKvNoPdfMessage = "Please add PDF files at first!";
// The words blanked in the messages of the interpreter and the other PDF tools.
extern const std::vector<std::string> kKvToolBlankedWords;  // "GPL", "Ghostscript"

// The text of the error box: "### " + document + " ### " + CR + reason.
std::string KvPdfErrorBoxText(const std::string& document, const std::string& reason);

// ---- Numbers ----

// The render resolution, which the deskewed pages keep so that output pages keep their size.
constexpr int kKvPdfRenderDpi = 250;
// Gauge := Trunc(((page / pages + phase) / 3 + document) / documents * 100), phase 0 render,
// 1 deskew, 2 convert.
int KvPdfGauge(int page, int pages, int phase, int document, int documents);

// The temporary space one page needs, in bytes, at the render resolution: its rendered image
// (a PPM, or a PNG that is at most about that size), its deskewed copy and its page document.
// `width` and `height` in points.
int64_t KvPdfPageBytes(double widthPt, double heightPt);
// "" when the file system of `folder` has `needBytes` free; otherwise the message.
std::string KvCheckFreeSpace(const std::string& folder, int64_t needBytes);

// ---- The job ----

struct TKvPdfDocument {
  std::string Path;
  int32_t Pages = 0;  // as admitted (0: not known); the job asks the information tool again
};

struct TKvPdfPageResult {
  int Document = 0;  // index in the list
  int Page = 0;      // from 1
  double Angle = 0;
  bool Measured = false;
  TKvFileStatus Status = kvfsFailed;
  std::string Message;  // "" when OK
  // The fine measurement (when the options ask for it): its confidence, and the note of a page
  // it left unturned.
  bool FineMeasured = false;
  double Confidence = 0;
  std::string Note;
  // The file the deskewed page went to ("" when none was written).
  std::string Written;
};

// Deskews one rendered page: measured on one work document, turned on white and cut on a second,
// given white margins back to the rendered size, and saved at the render resolution as a 1-bit,
// 8-bit gray or RGB image by what the page holds: gray and colour pages to `deskewed` as PNG, a
// 1-bit page as CCITT G4 TIFF beside it (`deskewed` with ".tif" for its extension), which the
// converter embeds as it is, about a quarter of the 1-bit PNG's size. A page that cannot be
// loaded, measured, turned or saved fails (nothing is saved). The rendered file is removed once
// its deskewed copy exists.
TKvPdfPageResult KvDeskewPdfPage(const std::string& document, int page, const std::string& rendered,
                                 const std::string& deskewed, const TKvDeskewSettings& settings);

struct TKvPdfDocumentResult {
  TKvFileResult File;  // Source: the document; Output: its output; Angle unused
  int32_t Pages = 0;
  std::vector<TKvPdfPageResult> PageResults;  // the pages reached, in page order
};

struct TKvPdfJobSettings {
  std::vector<TKvPdfDocument> Documents;  // in list order
  std::string OutputFolder;
  TKvOptions Options;  // deskew settings, prefix, and the kind of rendered page (TempPpm)
  // Pages deskewed (and converted) at the same time; each has work documents of its own, so the
  // output does not depend on it.
  int Workers = 1;
  // Where the private temporary folders are made ("" : $TMPDIR, else /tmp).
  std::string TempRoot;
  // An error ends the job, as the desktop job does; off, the document fails and the next one is
  // worked on.
  bool StopAtFirstError = true;
  // Measure only: every page is rendered and measured, nothing is turned, converted or written
  // (no output folder is needed).
  bool MeasureOnly = false;
  // Called in page order, in the caller's thread, as each page is deskewed (or fails).
  std::function<void(const TKvPdfPageResult&)> OnPageFinished;
};

struct TKvPdfJobOutcome {
  std::vector<TKvPdfDocumentResult> Documents;  // those reached, in list order
  bool Cancelled = false;
  bool Aborted = false;   // an error ended the job (the error box was shown)
  bool Finished = false;  // "Process is finished!" was shown
  int Gauge = 0;
  int FailedCount() const;
};

class TKvPdfJob {
 public:
  explicit TKvPdfJob(TKvPdfJobSettings settings);
  TKvPdfJobOutcome Run(TKvJobHost& host);

 private:
  TKvPdfJobSettings settings_;
};
