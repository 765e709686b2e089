/*
 * Holds the state behind the two input lists and the rules that feed them. It decides which
 * extensions a tab takes from a folder scan or a drop, whether an image loads well enough to be
 * admitted, and how a job's results mark each entry. TKvFileList keeps the entries, the selected
 * index and the counter text, and Append, RemoveSelected, Clear and Select keep the selection in
 * range. Admit calls a caller-given admission function and appends only on success, and
 * ApplyResults maps each TKvFileResult onto the entry its Index names.
 */
#include "app/filelist.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <filesystem>
#include <system_error>

#include "app/folderscan.h"
#include "app/outputname.h"
#include "deskew/kvview.h"
#include "io/kvio.h"

namespace fs = std::filesystem;

namespace {

// Skipped files read as OK, like finished ones; kvfsFailed and any value outside the listed cases
// fall through to Failed.
std::string_view OutcomeText(TKvFileStatus status) {
  switch (status) {
    case kvfsOK:
    case kvfsSkipped:
      return kKvStatusOK;
    case kvfsCancelled:
      return kKvStatusCancelled;
    case kvfsNotStarted:
      return kKvStatusNotDone;
    case kvfsFailed:
      break;
  }
  return kKvStatusFailed;
}

}  // namespace

std::string_view KvListExtensions(TKvListKind kind) {
  return kind == lkPdf ? kKvPdfExtensions : kKvReadableFormats;
}

bool KvFolderScanOffers(TKvListKind kind, std::string_view path) {
  return KvContainsCaseBlind(KvListExtensions(kind), KvFileExt(path));
}

bool KvDropOffers(TKvListKind kind, std::string_view path) {
  // The extension is upper-cased and then searched case-sensitively in the tab's list; on the PDF
  // tab, "scan.pdf" gives ".PDF", which occurs in "*.PDF".
  std::string ext(KvFileExt(path));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return char(std::toupper(c)); });
  // The empty check matters because find of an empty string returns 0 on any list, which would
  // offer every file without an extension.
  return !ext.empty() && KvListExtensions(kind).find(ext) != std::string_view::npos;
}

std::vector<std::string> KvFolderScanFiles(TKvListKind kind, const std::string& folder) {
  std::error_code ec;
  // A missing or non-folder path gives an empty list before any scan; is_directory reports its
  // error through ec instead of throwing.
  if (folder.empty() || !fs::is_directory(folder, ec)) return {};
  TKvFolderScanRule rule;
  rule.Extensions = KvListExtensions(kind);
  // Substring matching, as the image list takes files, with the result sorted by name.
  rule.WholeExtension = false;
  rule.SortByName = true;
  return KvScanFolder(folder, rule).Files;
}

TKvAdmission KvAdmitImage(TKvView& view, const std::string& path) {
  TKvAdmission a;
  std::string reason;
  try {
    TKvIO& io = ViewIO(view);
    io.LoadFromFile(path);
    // The image is admitted only when the I/O frame did not abort and the view's bitmap holds an
    // image; any other end falls to the refusal text below.
    if (!io.Aborting && !view.Bitmap().IsEmpty()) {
      a.Admitted = true;
      a.Status = std::string(kKvStatusOK);
      return a;
    }
    // The reader's own reason is used when it gave one; otherwise a generic reason takes its
    // place.
    reason = io.FailureReason().empty() ? "the file could not be read" : io.FailureReason();
  } catch (const std::exception& e) {
    reason = e.what();
  }
  a.Message = std::string(kKvImageErrorText) + path + ": " + reason;
  a.Caption = std::string(kKvImageErrorCaption);
  return a;
}

std::vector<std::string> TKvFileList::Paths() const {
  std::vector<std::string> paths;
  paths.reserve(entries_.size());
  for (const TKvListEntry& e : entries_) paths.push_back(e.Path);
  return paths;
}

void TKvFileList::Select(int index) {
  // Out-of-range indexes, including -1, clear the selection; the counter is recomputed only when
  // an entry ends up selected.
  selected_ = index >= 0 && index < Count() ? index : -1;
  if (selected_ >= 0) UpdateCounter();
}

void TKvFileList::Append(const std::string& path, const std::string& status) {
  entries_.push_back({path, status, {}, {}});
  // Count() - 1 is the new last index, so the new entry is always selected and the counter
  // refreshed.
  Select(Count() - 1);
}

TKvAdmission TKvFileList::Admit(const std::string& path, const TKvAdmitFn& admit) {
  TKvAdmission a = admit(path);
  if (a.Admitted) Append(path, a.Status);
  return a;
}

bool TKvFileList::RemoveSelected() {
  if (selected_ < 0) return false;
  const int k = selected_;
  entries_.erase(entries_.begin() + k);
  // The same index is kept, and it now holds the next entry; removing the last of three (k = 2)
  // leaves Count() = 2, so index 1 is selected, and removing the only entry gives -1.
  selected_ = k < Count() ? k : Count() > 0 ? k - 1 : -1;
  UpdateCounter();
  return true;
}

void TKvFileList::Clear() {
  entries_.clear();
  selected_ = -1;
  UpdateCounter();
}

void TKvFileList::UpdateCounter() {
  counter_ = std::to_string(Count()) + " Files";
}

void TKvFileList::ApplyResults(const std::vector<TKvFileResult>& results) {
  // Records which entries some result names, so that the rest can be marked as not done below.
  std::vector<bool> named(entries_.size(), false);
  for (const TKvFileResult& r : results) {
    // Results with indexes outside the list are ignored; if two results name one entry, the later
    // one wins.
    if (r.Index < 0 || r.Index >= Count()) continue;
    TKvListEntry& e = entries_[size_t(r.Index)];
    named[size_t(r.Index)] = true;
    // A page the fine measurement left unturned is OK, and its note says why it was not turned.
    e.Tooltip = r.Message.empty() ? r.Note : r.Message;
    e.Outcome = std::string(OutcomeText(r.Status));
  }
  for (size_t i = 0; i < entries_.size(); ++i) {
    TKvListEntry& e = entries_[i];
    if (!named[i]) {
      e.Outcome = std::string(kKvStatusNotDone);
      e.Tooltip.clear();
    }
    // Only the image list shows the outcome in its second column; the PDF list keeps its page
    // count there.
    if (kind_ == lkImages) e.Status = e.Outcome;
  }
}

std::string KvRowTooltip(TKvListKind kind, const TKvListEntry& entry) {
  if (kind == lkImages || entry.Outcome.empty()) return entry.Tooltip;
  // On the PDF list the outcome leads: "Failed" with the tooltip "bad page" gives "Failed: bad
  // page".
  return entry.Tooltip.empty() ? entry.Outcome : entry.Outcome + ": " + entry.Tooltip;
}

// With done "Done!", 2 failures and 5 files, the result is "Done!\n2 of 5 files failed."; with no
// failures the text is done alone.
std::string KvJobEndMessage(std::string_view done, int failed, int total) {
  std::string text(done);
  if (failed > 0) {
    text += "\n" + std::to_string(failed) + " of " + std::to_string(total) +
            (total == 1 ? " file failed." : " files failed.");
  }
  return text;
}
