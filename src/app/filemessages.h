// The one-line messages of a file's result: every text that TKvFileResult::Message can hold (and
// so the command-line tool's error lines and report rows) is built here. Each names its file
// first, so that a line read on its own says which file it is about.
#pragma once

#include <string>

// A load that gave up without raising an error: no reader for the name, or a reader that could
// not decode the file; `reason` is the one its reader gave ("" when it gave none).
std::string KvLoadFailedMessage(const std::string& source, const std::string& reason);
// A save that gave up without raising an error: a format that cannot be written, or a writer
// that failed; `reason` is the one its writer gave ("" when it gave none).
std::string KvSaveFailedMessage(const std::string& source, const std::string& output,
                                const std::string& reason);
// The page could not be measured: `reason` is the measurement's ("image too large (W x H
// pixels)").
std::string KvMeasureFailedMessage(const std::string& source, const std::string& reason);
// The measured page could not be turned: `reason` is the rotation's.
std::string KvTurnFailedMessage(const std::string& source, const std::string& reason);
// An error raised while the file was worked on. The I/O errors name their file already (the
// text is kept as it is); any other text gets the source's name in front.
std::string KvRaisedErrorMessage(const std::string& source, const std::string& what);
// The file was turned, then a cancel kept it from being saved.
std::string KvCancelledMessage(const std::string& source);
// A cancel came before the file was started.
std::string KvNotStartedMessage(const std::string& source);
// The planned output is refused: it would replace the source `other` of the list ...
std::string KvReplacesSourceMessage(const std::string& source, const std::string& output,
                                    const std::string& other);
// ... or an earlier source, `other`, writes it already.
std::string KvAlreadyWrittenMessage(const std::string& source, const std::string& output,
                                    const std::string& other);

// A file message about one page of a multi-page file: ", page N" (N from 1) after its leading
// file name ("/in/a.tif, page 2: cannot be measured: ...").
std::string KvOnPage(const std::string& message, const std::string& source, int page);
// A page that worked but is not written because page `failedPage` of its file failed.
std::string KvPageNotWrittenMessage(const std::string& source, int page, int failedPage);
