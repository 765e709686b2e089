// Running an outside converter in a child process of its own.
//
// The metafile converters are C libraries written for command-line tools: on a broken file they
// may print to the terminal, call exit(), tear down process-wide state that others still use
// (libemf2svg ends fontconfig with FcFini), or crash. The reader therefore runs them in a forked
// child whose standard output and error go to /dev/null, under a memory and time limit; the
// child sends its result back through a pipe and ends with _exit. Whatever happens in it, the
// caller gets a result or a one-line reason.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kvmetafile {

// What a conversion gives: the SVG document, or why there is none; Width and Height carry a
// size the converter measured (0 when it measured none).
struct TKvSvgResult {
  bool Ok = false;
  std::string Svg;
  std::string Reason;
  int64_t Width = 0, Height = 0;
};

// Wall-clock time a conversion may take (milliseconds): far beyond what the largest drawing in
// kKvMetafileMaxFileBytes needs, short enough that a converter caught in a loop ends the load.
constexpr int kConvertTimeLimitMs = 30000;
// Address space of the child (bytes; not applied under AddressSanitizer, whose shadow memory
// alone is larger): ample for any conversion, a bound for one that runs away.
constexpr uint64_t kConvertMemoryLimit = uint64_t(2) << 30;
// The largest SVG document taken from a child (bytes).
constexpr uint64_t kMaxSvgBytes = uint64_t(256) << 20;

// Runs `convert` in a child process and returns its result; `engine` names the converter in
// reasons ("WMF", "EMF").
TKvSvgResult RunInChild(const std::function<TKvSvgResult()>& convert, const std::string& engine);

}  // namespace kvmetafile
