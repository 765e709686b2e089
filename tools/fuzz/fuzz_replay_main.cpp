// The main of the replay programs (fuzz_replay.h).
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz_replay.h"

namespace {

// The files of `path` (itself when it is a file; a folder's files at any depth, in name order).
// False when the path does not exist: a misspelt folder must not pass as an empty corpus.
bool CollectFiles(const std::filesystem::path& path, std::vector<std::filesystem::path>& out) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(path, ec)) {
    out.push_back(path);
    return true;
  }
  if (!std::filesystem::is_directory(path, ec)) return false;
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path, ec))
    if (entry.is_regular_file()) found.push_back(entry.path());
  std::sort(found.begin(), found.end());
  out.insert(out.end(), found.begin(), found.end());
  return !ec;
}

}  // namespace

// kv-fuzz-replay-<name> FOLDER_OR_FILE...: runs each file through the target once. A file that
// makes the target crash or raise ends the program the way it ends a fuzzer run, so the test
// fails and names nothing else; the file last named on stdout is the culprit.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FOLDER_OR_FILE...\n", argv[0]);
    return 2;
  }
  LLVMFuzzerInitialize(&argc, &argv);
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; ++i)
    if (!CollectFiles(argv[i], files)) {
      std::fprintf(stderr, "%s: no such file or folder\n", argv[i]);
      return 2;
    }
  for (const std::filesystem::path& file : files) {
    std::printf("%s\n", file.string().c_str());
    std::fflush(stdout);
    std::ifstream in(file, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
    if (!in.eof() && in.fail()) {
      std::fprintf(stderr, "%s: cannot be read\n", file.string().c_str());
      return 2;
    }
    // An empty file still gets a valid pointer, as the fuzzer gives one.
    static const uint8_t kNoBytes = 0;
    LLVMFuzzerTestOneInput(
        bytes.empty() ? &kNoBytes : reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  std::printf("%zu files replayed%s\n", files.size(), KvFuzzReplayNote().c_str());
  return 0;
}
