#include "app/pdfpages.h"

#include <cstdio>
#include <cstdlib>

#include "app/options.h"

namespace {

// The page-count run cannot be cancelled, so it gets a time limit instead: the tool reads a
// document's cross-reference table and catalogue only, which takes well under a second even for
// large documents (ms).
constexpr int kInfoTimeLimitMs = 60000;
// Asked of the tool with the sizes: pages 1 to this, which it cuts to the document's count.
constexpr int kAllPages = 1000000;

constexpr std::string_view kPagesKey = "Pages:";
constexpr std::string_view kPageKey = "Page ";
constexpr std::string_view kSizeKey = "size:";

// "Page    3 size:  612 x 792 pts" -> the size; false for any other line.
bool ParseSizeLine(std::string_view line, TKvPageSize& size) {
  if (line.substr(0, kPageKey.size()) != kPageKey) return false;
  const size_t key = line.find(kSizeKey);
  if (key == std::string_view::npos) return false;
  const std::string rest(line.substr(key + kSizeKey.size()));
  double w = 0, h = 0;
  if (std::sscanf(rest.c_str(), " %lf x %lf", &w, &h) != 2) return false;
  size = {w, h};
  return true;
}

}  // namespace

std::string KvCheckPdfTools() {
  for (const TKvOutsideTool& t : {kKvInfoTool, kKvInterpreterTool, kKvConverterTool, kKvMergeTool})
    if (KvFindProgram(t.Program).empty()) return KvMissingToolText(t.Program, t.Package);
  return std::string();
}

TKvPdfInfo KvParsePdfInfo(std::string_view output) {
  TKvPdfInfo info;
  std::string_view count;
  bool found = false;
  while (!output.empty()) {
    const size_t end = output.find_first_of("\r\n");
    const std::string_view line = output.substr(0, end);
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    if (line.substr(0, kPagesKey.size()) == kPagesKey) {
      count = line.substr(kPagesKey.size());
      found = true;
      info.PageSizes.clear();  // sizes belong after the count
      continue;
    }
    TKvPageSize size;
    if (found && ParseSizeLine(line, size)) info.PageSizes.push_back(size);
  }
  if (!found) {
    info.Error = kKvNoPagesText;
    return info;
  }
  int32_t pages = 0;
  if (!KvStrToInt(KvTrim(count), pages, info.Error)) return info;
  info.Pages = pages < 0 ? 0 : pages;
  return info;
}

TKvPdfInfo KvGetPageCount(const std::string& path, bool withSizes, const TKvToolHooks& hooks) {
  TKvToolRun run;
  run.Args = {kKvInfoTool.Program};
  if (withSizes) {
    run.Args.insert(run.Args.end(), {"-f", "1", "-l", std::to_string(kAllPages)});
  }
  run.Args.push_back(KvToolPathArg(path));
  run.Package = kKvInfoTool.Package;
  run.TimeLimitMs = kInfoTimeLimitMs;
  std::string output;
  run.OnRead = [&](std::string_view piece) { output += piece; };
  const TKvToolResult result = KvRunConsoleTool(run, hooks);
  if (!result.Ok()) {
    TKvPdfInfo failed;
    failed.Error = result.Error;
    return failed;
  }
  return KvParsePdfInfo(output);
}

TKvPdfAdmission KvAdmitPdf(const std::string& path, const TKvToolHooks& hooks) {
  TKvPdfAdmission a;
  const TKvPdfInfo info = KvGetPageCount(path, false, hooks);
  const std::string_view error = KvTrim(info.Error);
  if (!error.empty() || info.Pages <= 0) {
    a.Message = std::string(kKvPdfErrorPrefix) + std::string(error);
    return a;
  }
  a.Admitted = true;
  a.Pages = info.Pages;
  return a;
}
