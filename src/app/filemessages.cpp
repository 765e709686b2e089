/*
 * Builds the one-line texts of a file's result. Each text starts with the source or output path,
 * so a line read on its own names its file. The page variants splice a 1-based page label in right
 * after that leading name.
 */
#include "app/filemessages.h"

#include "io/kvio.h"

std::string KvLoadFailedMessage(const std::string& source, const std::string& reason) {
  // The file type is checked first, so a name with no reader gets this text whatever reason was
  // passed.
  if (TKvIO::LoadFileType(source) == kvftUnknown) {
    return source + ": cannot read: no reader for this file type";
  }
  if (!reason.empty()) return source + ": cannot read: " + reason;
  return source + ": cannot read: the file is damaged or not in the format its name says";
}

std::string KvSaveFailedMessage(const std::string& source, const std::string& output,
                                const std::string& reason) {
  // Same order as loading: an output type that cannot be written overrides any reason the writer
  // gave.
  if (TKvIO::SaveFileType(output) == kvftUnknown) {
    return output + ": cannot write: this format cannot be written (from " + source + ")";
  }
  if (!reason.empty()) return output + ": cannot write: " + reason + " (from " + source + ")";
  return output + ": cannot write (from " + source + ")";
}

std::string KvMeasureFailedMessage(const std::string& source, const std::string& reason) {
  return source + ": cannot be measured: " + reason;
}

std::string KvTurnFailedMessage(const std::string& source, const std::string& reason) {
  return source + ": cannot be turned: " + reason;
}

std::string KvRaisedErrorMessage(const std::string& source, const std::string& what) {
  // A text that contains the source path anywhere is kept whole, so the name is not put in front
  // twice.
  return what.find(source) != std::string::npos ? what : source + ": " + what;
}

std::string KvCancelledMessage(const std::string& source) {
  return source + ": cancelled; nothing written";
}

std::string KvNotStartedMessage(const std::string& source) {
  return source + ": not started before the cancel; nothing written";
}

std::string KvReplacesSourceMessage(const std::string& source, const std::string& output,
                                    const std::string& other) {
  return source + ": the output " + output + " would replace the source file " + other +
         "; nothing written";
}

std::string KvAlreadyWrittenMessage(const std::string& source, const std::string& output,
                                    const std::string& other) {
  return source + ": the output " + output + " is already written for " + other +
         "; nothing written";
}

std::string KvOnPage(const std::string& message, const std::string& source, int page) {
  // page counts from zero, so page 1 is labelled ", page 2".
  const std::string label = ", page " + std::to_string(page + 1);
  // When the message starts with the source, the label goes right after it: "/in/a.tif: x" with
  // page 1 becomes "/in/a.tif, page 2: x". Otherwise the whole message follows the label after ":
  // ".
  if (message.compare(0, source.size(), source) == 0) {
    return source + label + message.substr(source.size());
  }
  return source + label + ": " + message;
}

std::string KvPageNotWrittenMessage(const std::string& source, int page, int failedPage) {
  return source + ", page " + std::to_string(page + 1) + ": not written, since page " +
         std::to_string(failedPage + 1) + " failed";
}
