// The folder scan: the files of a folder that a list takes, and what went wrong, as data. The
// command-line tool prints the errors; a window shows them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/outputname.h"

// Which files a scan takes, and in which order.
struct TKvFolderScanRule {
  // The extension list, "*.A;*.B;..." as the open dialog's filter holds it.
  std::string_view Extensions = kKvReadableFormats;
  // true: a file's extension must equal a listed one (case-blind). false: the image list's rule,
  // under which any piece of a listed extension is found (so ".p" and ".ti" are taken too; an
  // empty extension never is).
  bool WholeExtension = true;
  // true: sorted by name; false: in the order the file system lists them.
  bool SortByName = true;
};

enum TKvFolderScanErrorKind : uint8_t {
  kvseCannotList = 0,  // the folder could not be listed (or not to its end)
  kvseNoFiles,         // the folder holds no file the rule takes
};

struct TKvFolderScanError {
  std::string Folder;  // as given
  TKvFolderScanErrorKind Kind = kvseCannotList;
  std::string Reason;  // the system's reason for kvseCannotList ("Permission denied")
};
// One line naming the folder and what went wrong.
std::string KvFolderScanErrorText(const TKvFolderScanError& error);

struct TKvFolderScan {
  std::vector<std::string> Files;  // folder + one separator + file name
  std::vector<TKvFolderScanError> Errors;
  // Whether a folder could not be listed (a folder without files is no failure).
  bool ListingFailed() const;
};

// Whether the extension of `path` is taken by `rule`.
bool KvScanTakes(std::string_view path, const TKvFolderScanRule& rule);
// Whether a file name has an extension of the image list (case-blind substring test, as the
// folder scan of the image list does).
bool KvIsImageListExt(std::string_view path);

// The regular files of `folder` (not of its subfolders) that `rule` takes. Files found before a
// listing error are kept.
TKvFolderScan KvScanFolder(const std::string& folder, const TKvFolderScanRule& rule = {});
// Inputs as a command line gives them: a folder gives its files (KvScanFolder), anything else
// stays as given (a name that is neither file nor folder is kept, so that the job reports it as
// a file that cannot be read). The list order of the inputs is kept.
TKvFolderScan KvExpandInputs(const std::vector<std::string>& inputs,
                             const TKvFolderScanRule& rule = {});
