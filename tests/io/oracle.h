// Outside programs as test oracles (libtiff tools, netpbm, ImageMagick): found on the PATH or
// not (the test then skips with the reason), run from an argument vector (no shell) with their
// input and output in files, and the portable maps they read and write.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "image/kvbitmap.h"
#include "io/corpus.h"

extern char** environ;

namespace kvtest {

// Whether `program` is an executable file in a folder of PATH.
inline bool HaveProgram(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':'))
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  return false;
}

// Runs argv (argv[0] looked up on PATH) with stdout to `outFile` (when not empty) and stderr to
// /dev/null; true when it exits with status 0.
inline bool RunProgram(const std::vector<std::string>& args, const std::string& outFile = {}) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!outFile.empty())
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A scratch folder removed with the object.
class TScratchDir {
 public:
  TScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kvoracle-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
  }
  ~TScratchDir() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  TScratchDir(const TScratchDir&) = delete;
  TScratchDir& operator=(const TScratchDir&) = delete;
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::string File(const std::string& name) const { return Path(name); }

 private:
  std::string dir_;
};

// A binary PPM (P6) or PAM (P7, depth 1 to 4, maxval 255) as RGBA; alpha from the fourth (or
// second, for gray-alpha) plane, else 255.
inline std::optional<TRefImage> ReadPortableMap(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  in >> magic;
  int w = 0, h = 0, depth = 0, maxval = 0;
  if (magic == "P7") {
    std::string key;
    while (in >> key && key != "ENDHDR") {
      if (key == "WIDTH")
        in >> w;
      else if (key == "HEIGHT")
        in >> h;
      else if (key == "DEPTH")
        in >> depth;
      else if (key == "MAXVAL")
        in >> maxval;
      else
        std::getline(in, key);
    }
  } else if (magic == "P6" || magic == "P5") {
    in >> w >> h >> maxval;
    depth = magic == "P6" ? 3 : 1;
  } else {
    return std::nullopt;
  }
  in.get();
  if (w <= 0 || h <= 0 || depth < 1 || depth > 4 || maxval != 255) return std::nullopt;
  std::vector<uint8_t> raw(size_t(w) * size_t(h) * size_t(depth));
  if (!in.read(reinterpret_cast<char*>(raw.data()), std::streamsize(raw.size())))
    return std::nullopt;
  TRefImage img;
  img.Width = w;
  img.Height = h;
  img.Rgba.resize(size_t(w) * size_t(h) * 4);
  for (size_t i = 0; i < size_t(w) * size_t(h); ++i) {
    const uint8_t* p = raw.data() + i * size_t(depth);
    const bool colour = depth >= 3;
    for (int c = 0; c < 3; ++c) img.Rgba[4 * i + size_t(c)] = colour ? p[c] : p[0];
    img.Rgba[4 * i + 3] = depth == 4 ? p[3] : depth == 2 ? p[1] : 255;
  }
  return img;
}

// Writes a kv24RGB or kv1g image as a binary PPM.
inline void WritePpm(const TKvBitmap& bmp, const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << bmp.Width() << " " << bmp.Height() << "\n255\n";
  for (int y = 0; y < bmp.Height(); ++y)
    for (int x = 0; x < bmp.Width(); ++x) {
      const TKvRGB c = bmp.GetPixelRGB(x, y);
      const char px[3] = {char(c.Red), char(c.Green), char(c.Blue)};
      out.write(px, 3);
    }
}

// ---- Tools found on the PATH and run with redirected input and output ----

// The program's full path on the PATH, or "" when it is not installed.
inline std::string FindTool(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    const size_t end = dirs.find(':', start);
    const std::string dir =
        dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {};
}

// Runs argv[0] (a name looked up on the PATH) with stdin from `inFile` and stdout to `outFile`
// (either may be empty: /dev/null); stderr goes to /dev/null. True when it exits with 0.
inline bool RunTool(const std::vector<std::string>& argv, const std::string& inFile,
                    const std::string& outFile) {
  const std::string program = FindTool(argv.at(0));
  if (program.empty()) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, inFile.empty() ? "/dev/null" : inFile.c_str(),
                                   O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outFile.empty() ? "/dev/null" : outFile.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace kvtest
