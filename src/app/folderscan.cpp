/*
 * Decides which files of a folder a list takes and records what went wrong as data. KvScanTakes
 * applies a rule either as whole-extension equality or as a case-blind substring test.
 * KvScanFolder lists one folder without entering subfolders and adds at most one error for it.
 * KvExpandInputs runs the scan for each folder among command-line inputs and passes any other
 * input through unchanged, in input order.
 */
#include "app/folderscan.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace {

// Whether `ext` (with its dot) equals one item of a "*.A;*.B" list, case-blind.
bool ListHoldsWholeExtension(std::string_view list, std::string_view ext) {
  // An empty extension or a bare dot can match nothing.
  if (ext.size() < 2) return false;
  while (!list.empty()) {
    const size_t semi = list.find(';');
    const std::string_view item = list.substr(0, semi);
    // item.substr(1) drops the "*", so "*.PDF" is compared as ".PDF"; items of one character or
    // less, such as the empty piece after a trailing ";", are passed over.
    if (item.size() > 1 && KvSameTextCaseBlind(item.substr(1), ext)) return true;
    list = semi == std::string_view::npos ? std::string_view() : list.substr(semi + 1);
  }
  return false;
}

}  // namespace

std::string KvFolderScanErrorText(const TKvFolderScanError& error) {
  switch (error.Kind) {
    case kvseCannotList:
      return error.Folder + ": cannot list the folder: " + error.Reason;
    case kvseNoFiles:
      return error.Folder + ": the folder holds no image files";
  }
  return error.Folder;
}

bool TKvFolderScan::ListingFailed() const {
  return std::any_of(Errors.begin(), Errors.end(),
                     [](const TKvFolderScanError& e) { return e.Kind == kvseCannotList; });
}

bool KvScanTakes(std::string_view path, const TKvFolderScanRule& rule) {
  const std::string_view ext = KvFileExt(path);
  return rule.WholeExtension ? ListHoldsWholeExtension(rule.Extensions, ext)
                             : KvContainsCaseBlind(rule.Extensions, ext);
}

bool KvIsImageListExt(std::string_view path) {
  return KvScanTakes(path, TKvFolderScanRule{kKvReadableFormats, false, false});
}

TKvFolderScan KvScanFolder(const std::string& folder, const TKvFolderScanRule& rule) {
  namespace fs = std::filesystem;
  TKvFolderScan scan;
  std::string prefix = folder;
  // A separator is added only when missing, so "/in" and "/in/" both give "/in/name".
  if (!prefix.empty() && prefix.back() != kKvPathSeparator) prefix += kKvPathSeparator;
  std::error_code ec;
  // Iteration stops at the first listing error, and the files found up to then are kept.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fileEc;
    // An entry whose type cannot be read is skipped instead of ending the scan.
    if (!it->is_regular_file(fileEc)) continue;
    const std::string name = it->path().filename().string();
    if (KvScanTakes(name, rule)) scan.Files.push_back(prefix + name);
  }
  // A listing error is reported instead of the no-files error, never both.
  if (ec) {
    scan.Errors.push_back({folder, kvseCannotList, ec.message()});
  } else if (scan.Files.empty()) {
    scan.Errors.push_back({folder, kvseNoFiles, {}});
  }
  // std::sort compares whole strings byte by byte, so upper-case names come before lower-case
  // ones.
  if (rule.SortByName) std::sort(scan.Files.begin(), scan.Files.end());
  return scan;
}

TKvFolderScan KvExpandInputs(const std::vector<std::string>& inputs,
                             const TKvFolderScanRule& rule) {
  TKvFolderScan all;
  for (const std::string& in : inputs) {
    std::error_code ec;
    // is_directory gives false on error, so a missing path stays in the list as a file.
    if (!std::filesystem::is_directory(in, ec)) {
      all.Files.push_back(in);
      continue;
    }
    TKvFolderScan scan = KvScanFolder(in, rule);
    all.Files.insert(all.Files.end(), scan.Files.begin(), scan.Files.end());
    all.Errors.insert(all.Errors.end(), scan.Errors.begin(), scan.Errors.end());
  }
  return all;
}
