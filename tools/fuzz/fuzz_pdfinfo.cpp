// libFuzzer target for what the PDF side reads of an outside tool's output: the information
// tool's text (page count and page sizes, where a document's title is free text of the author's)
// and the line splitter that cuts any tool's reads into lines.
//
// The first input byte picks where the output is cut into two reads; the rest is the output.
// The count is never negative, a count comes only from a line that begins with "Pages:", and no
// line handed on holds a line end, however the reads are cut.
//
// Built with KV_FUZZ_REPLAY and fuzz_replay_main.cpp it is kv-fuzz-replay-pdfinfo, which runs
// tools/fuzz/corpus/pdfinfo/ as the test fuzz_replay_pdfinfo (fuzz_replay.h).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/childprocess.h"
#include "app/pdfpages.h"

#ifdef KV_FUZZ_REPLAY
#include "fuzz_replay.h"
#endif

namespace {

size_t gRuns = 0;

void Check(bool ok) {
  if (!ok) std::abort();
}

bool HasLineStartingWith(std::string_view text, std::string_view key) {
  for (size_t at = 0; at < text.size();) {
    if (text.substr(at, key.size()) == key) return true;
    const size_t end = text.find_first_of("\r\n", at);
    if (end == std::string_view::npos) return false;
    at = end + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  ++gRuns;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(input + 1), size - 1);
  const TKvPdfInfo info = KvParsePdfInfo(text);
  Check(info.Pages >= 0);
  if (info.Error.empty()) Check(HasLineStartingWith(text, "Pages:"));

  size_t total = 0;
  TKvLineSplitter split([&](const std::string& line) {
    Check(line.find_first_of("\r\n") == std::string::npos);
    total += line.size();
  });
  const size_t cut = text.empty() ? 0 : input[0] % (text.size() + 1);
  split.Feed(text.substr(0, cut));
  split.Feed(text.substr(cut));
  split.Finish();
  Check(total <= text.size());
  return 0;
}

#ifdef KV_FUZZ_REPLAY
std::string KvFuzzReplayNote() {
  return ", " + std::to_string(gRuns) + " outputs read";
}
#endif  // KV_FUZZ_REPLAY
