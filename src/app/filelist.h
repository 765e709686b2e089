// The two input lists of the desktop program, as data: entries, selection, counter, the rules of
// Remove and Clear, which files a folder scan or a drop offers to a list, the admission of an
// image, and how a finished job marks each entry. The window only shows what this holds.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/jobhost.h"

class TKvView;

enum TKvListKind : uint8_t {
  lkImages = 0,  // the image tab
  lkPdf = 1,     // the PDF tab
};

// ---- Texts ----

constexpr std::string_view kKvAppTitle = "Kelvane";
constexpr std::string_view kKvMainCaption = "Kelvane 1.3.8";
constexpr std::string_view kKvImageFilter =
    "Image Files|*.JPG;*.JPEG;*.GIF;*.BMP;*.PNG;*.ICO;*.PCX;*.RAW;*.TIF;*.TIFF;*.PSD;*.WMP;*.DCX;"
    "*.DIB;*.RLE;*.TGA;*.PBM;*.PGM;*.PPM;*.WMF;*.EMF;*.CUR";
constexpr std::string_view kKvPdfFilter = "PDF Files|*.PDF";
constexpr std::string_view kKvPdfExtensions = "*.PDF";
constexpr std::string_view kKvStatusOK = "OK";
constexpr std::string_view kKvStatusFailed = "Failed";
constexpr std::string_view kKvStatusCancelled = "Cancelled";
constexpr std::string_view kKvStatusNotDone = "Not done";
constexpr std::string_view kKvImageErrorText = "Image error! ";
constexpr std::string_view kKvImageErrorCaption = " ";
constexpr std::string_view kKvImageDropHint = "Drag image files and drop here";
constexpr std::string_view kKvPdfDropHint = "Drag PDF files and drop here";

// The extension list of a tab ("*.JPG;..." or "*.PDF"), for folder scans and drops.
std::string_view KvListExtensions(TKvListKind kind);
// Whether a folder scan of the tab offers `path`: its extension (from the last "." of the file
// name), case-blind, occurs as a substring of the tab's list; an empty extension never does.
bool KvFolderScanOffers(TKvListKind kind, std::string_view path);
// Whether a drop on the tab's list offers `path` (the same substring rule on the upper-cased
// extension). The whole path is kept, however long.
bool KvDropOffers(TKvListKind kind, std::string_view path);
// The files of `folder` that a folder scan offers to the tab: the folder as the chooser gave it
// (blanks are part of a name and are kept), one separator, then every regular file (hidden ones
// too) in name order. Subfolders are neither offered nor searched. A folder that does not exist
// gives nothing.
std::vector<std::string> KvFolderScanFiles(TKvListKind kind, const std::string& folder);

// ---- Admission ----

struct TKvAdmission {
  bool Admitted = false;
  std::string Status;   // the entry's second column ("OK", or a PDF's page count)
  std::string Message;  // the error box's text when refused
  std::string Caption;  // ... and its caption
};
// An image is admitted when it loads through the I/O frame into `view`. A load that gives up
// (or raises) refuses it: "Image error! " and the reason, nothing added.
TKvAdmission KvAdmitImage(TKvView& view, const std::string& path);
using TKvAdmitFn = std::function<TKvAdmission(const std::string&)>;

// ---- The list ----

struct TKvListEntry {
  std::string Path;     // as given, never normalised
  std::string Status;   // second column: "OK" or how the last job ended it; a PDF's page count
  std::string Outcome;  // how the last job ended the file ("" before any job)
  std::string Tooltip;  // why the file failed ("" otherwise)
};
// The row's tooltip: the reason a file failed; on the PDF list, whose second column keeps the
// page count, how the document ended and why.
std::string KvRowTooltip(TKvListKind kind, const TKvListEntry& entry);

class TKvFileList {
 public:
  explicit TKvFileList(TKvListKind kind) : kind_(kind) {}
  TKvListKind Kind() const { return kind_; }
  const std::vector<TKvListEntry>& Entries() const { return entries_; }
  int Count() const { return int(entries_.size()); }
  std::vector<std::string> Paths() const;

  // -1 when nothing is selected.
  int Selected() const { return selected_; }
  // Selects entry `index` (-1 or out of range: none); the counter follows, as the list reports
  // a change while an entry is selected.
  void Select(int index);

  // Appends an entry and selects it.
  void Append(const std::string& path, const std::string& status);
  // Admits `path` with `admit`; returns the admission (the entry is appended when admitted).
  TKvAdmission Admit(const std::string& path, const TKvAdmitFn& admit);
  // Removes the selected entry at k; then k is selected if it exists, else k - 1 if the list is
  // not empty. Returns false (nothing changes) when nothing is selected.
  bool RemoveSelected();
  void Clear();
  // "3 Files"; "" until the list first changes.
  const std::string& CounterText() const { return counter_; }

  // After a job: each entry says how its file ended (the image list in its Status column).
  // Entries the results do not name (a job that ended early) read "Not done".
  void ApplyResults(const std::vector<TKvFileResult>& results);

 private:
  void UpdateCounter();
  TKvListKind kind_;
  std::vector<TKvListEntry> entries_;
  int selected_ = -1;
  std::string counter_;
};

// The message at the end of a job that was not cancelled: `done` ("Done!", "Process is
// finished!") alone when every file went well, else followed by how many of them failed.
std::string KvJobEndMessage(std::string_view done, int failed, int total);
