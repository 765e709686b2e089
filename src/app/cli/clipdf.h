// PDF documents on the command line of kelvane-cli: which inputs are documents, and the run of
// the PDF job over them with a progress bar that counts pages and a report row per page.
#pragma once

#include <csignal>
#include <string>
#include <string_view>
#include <vector>

#include "app/folderscan.h"
#include "app/jobhost.h"
#include "app/options.h"

// The extensions a folder given as input contributes: the image formats and PDF documents.
constexpr std::string_view kKvCliInputFormats =
    "*.JPG;*.JPEG;*.GIF;*.BMP;*.PNG;*.ICO;*.PCX;*.RAW;*.TIF;*.TIFF;*.PSD;*.WMP;*.DCX;*.DIB;"
    "*.RLE;*.TGA;*.PBM;*.PGM;*.PPM;*.WMF;*.EMF;*.CUR;*.PDF";
// The folder-scan rule of the command line: whole extensions of kKvCliInputFormats, by name.
TKvFolderScanRule KvCliInputRule();

// Whether an input is a PDF document (by its extension, any case).
bool KvIsPdfInput(std::string_view path);

struct TKvCliPdfRun {
  std::vector<std::string> Documents;
  std::string OutputFolder;
  TKvOptions Options;
  int Workers = 1;
  bool Quiet = false;
  // --measure: pages are rendered and measured, their angles printed (also when quiet), nothing
  // written.
  bool Measure = false;
  // The caller's cancel flag (an interrupt).
  const volatile std::sig_atomic_t* Interrupted = nullptr;
};

struct TKvCliPdfOutcome {
  // A row per page of every document reached (a document refused before its pages were worked
  // on gives one row of page 0); Source is the document, Page the page number.
  std::vector<TKvFileResult> Rows;
  bool Failed = false;
  bool Cancelled = false;
};

// Checks the tools, admits every document (page count), runs the PDF job and prints a line per
// document ("ANGLES  DOC -> OUTPUT") and errors to stderr.
TKvCliPdfOutcome KvRunCliPdfJob(const TKvCliPdfRun& run);
