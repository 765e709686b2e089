// Skew accuracy and time per page, side by side: the classic measurement, the fine one, and
// (with --tools) the whole process of kelvane-cli --classic, kelvane-cli with fine measurement
// and smooth rotation, a Leptonica program (read, pixFindSkew over +-20 degrees, rotate, write)
// and ImageMagick's convert -deskew 40%, each run on the same files.
//
// Pages come from the varied generator (tools/variedpage.h): text, columns, tables, photos,
// title pages, notes; A4, A5 and Letter at 150 to 400 dpi; bilevel, gray and colour; borders,
// speckles and blur; skew within +-15 degrees in hundredths. The run is deterministic.
//
//   bench_skew_compare [--pages N] [--scale S] [--tools DIR] [--cli PATH] [--lept PATH] [-v]
//
// A page "left" unturned is one the fine measurement found no clear text lines on; it counts as
// correct only when it was left, never as a small error.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/options.h"
#include "app/pagesteps.h"
#include "deskew/finemeasure.h"
#include "deskew/kvview.h"
#include "io/kvio.h"
#include "io/kvlibrary.h"
#include "variedpage.h"

extern char** environ;

namespace {

using TClock = std::chrono::steady_clock;

double Seconds(TClock::time_point from) {
  return std::chrono::duration<double>(TClock::now() - from).count();
}

// An outside program's standard output and its run time; argument vector, no shell.
struct TRun {
  bool Ok = false;
  std::string Out;
  double Seconds = 0;
};

TRun RunProgram(const std::vector<std::string>& args) {
  TRun run;
  int fds[2];
  if (pipe(fds) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", 0, 0);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto start = TClock::now();
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return run;
  }
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) run.Out.append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  run.Seconds = Seconds(start);
  run.Ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

struct TStats {
  explicit TStats(std::string name) : Name(std::move(name)) {}
  std::string Name;
  std::vector<double> Errors;  // absolute errors of the pages turned
  int Left = 0;                // pages left unturned (with the note)
  int LeftWrongly = 0;         // ... that had clear text
  int Failed = 0;              // no answer
  double Seconds = 0;
  int Timed = 0;

  void Add(double measured, double truth) { Errors.push_back(std::fabs(measured - truth)); }
  double Mean() const {
    double s = 0;
    for (double e : Errors) s += e;
    return Errors.empty() ? 0 : s / double(Errors.size());
  }
  double Worst() const {
    return Errors.empty() ? 0 : *std::max_element(Errors.begin(), Errors.end());
  }
  int Within(double limit) const {
    return int(std::count_if(Errors.begin(), Errors.end(), [&](double e) { return e <= limit; }));
  }
  int Wrong() const { return int(Errors.size()) - Within(0.1); }
};

void PrintTable(const std::vector<TStats>& stats, int pages) {
  std::printf(
      "\n| method | pages | mean abs error | worst | within 0.1 | turned wrongly (>0.1) |"
      " left unturned | ms per page |\n|---|---|---|---|---|---|---|---|\n");
  for (const TStats& s : stats) {
    std::printf(
        "| %s | %d | %.4f | %.3f | %d | %d | %d | %s |\n", s.Name.c_str(), pages, s.Mean(),
        s.Worst(), s.Within(0.1), s.Wrong() + s.Failed, s.Left,
        s.Timed > 0 ? std::to_string(int(std::lround(1000 * s.Seconds / s.Timed))).c_str() : "-");
  }
}

bool Save(const TKvBitmap& page, const std::string& path) {
  TKvView view;
  view.Bitmap().CopyFrom(page);
  TKvIO& io = ViewIO(view);
  io.SaveToFile(path);
  return !io.Aborting;
}

double FirstNumber(const std::string& text, bool& ok) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  ok = end != text.c_str();
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  KvInitLibrary();
  int pages = 40;
  double scale = 1.0;
  std::string toolsDir, cli = "kelvane-cli", lept;
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--pages")
      pages = std::atoi(next().c_str());
    else if (a == "--scale")
      scale = std::atof(next().c_str());
    else if (a == "--tools")
      toolsDir = next();
    else if (a == "--cli")
      cli = next();
    else if (a == "--lept")
      lept = next();
    else if (a == "-v")
      verbose = true;
  }
  constexpr double kMaxSkew = 15;
  TStats classic("classic (in-process, measure only)"), fine("fine (in-process, measure only)");
  TStats cliClassic("kelvane-cli --classic (whole process)"),
      cliFine("kelvane-cli --fine yes --smooth yes (whole process)"),
      leptonica("Leptonica pixFindSkew +-20 (whole process)"),
      magick("ImageMagick -deskew 40% (whole process)");
  TKvDeskewSettings settings;
  if (!toolsDir.empty()) std::filesystem::create_directories(toolsDir + "/out");
  for (int i = 0; i < pages; ++i) {
    const TKvVariedPage spec = KvVariedSetPage(i, kMaxSkew, scale);
    TKvBitmap page;
    if (!KvDrawVariedPage(spec, page)) continue;
    const double truth = spec.SkewDegrees;

    TKvView view;
    view.Bitmap().CopyFrom(page);
    auto start = TClock::now();
    const double classicAngle = KvMeasurePage(view, settings);
    classic.Seconds += Seconds(start);
    ++classic.Timed;
    classic.Add(classicAngle, truth);

    // The fine measurement's part of the page: a margin of kFineMarginPercent each side.
    constexpr int kFineMarginPercent = 5;
    const int mx = page.Width() * kFineMarginPercent / 100,
              my = page.Height() * kFineMarginPercent / 100;
    const TKvFineRegion inner{mx, my, page.Width() - 2 * mx, page.Height() - 2 * my};
    start = TClock::now();
    const TKvFineSkew f = KvMeasureSkewFine(page, inner, settings.AngleRange / 2.0, classicAngle);
    fine.Seconds += Seconds(start);
    ++fine.Timed;
    if (f.Clear())
      fine.Add(f.Angle, truth);
    else
      ++fine.Left, ++fine.LeftWrongly;
    if (verbose || std::fabs(f.Angle - truth) > 0.05 || !f.Clear())
      std::printf("%3d %-44s truth %7.2f classic %7.2f fine %8.3f conf %6.2f\n", i,
                  KvDescribeVariedPage(spec).c_str(), truth, classicAngle, f.Angle, f.Confidence);

    if (toolsDir.empty()) continue;
    const std::string file = toolsDir + "/p" + std::to_string(i) + ".png";
    if (!Save(page, file)) {
      std::fprintf(stderr, "cannot write %s\n", file.c_str());
      continue;
    }
    const std::string out = toolsDir + "/out";
    auto timeCli = [&](TStats& s, std::vector<std::string> args) {
      args.insert(args.begin(), cli);
      args.insert(args.end(), {"-q", "-j", "1", "-o", out, file});
      TRun r = RunProgram(args);
      if (!r.Ok) {
        ++s.Failed;
        return;
      }
      s.Seconds += r.Seconds;
      ++s.Timed;
    };
    auto measureCli = [&](TStats& s, std::vector<std::string> args) {
      args.insert(args.begin(), cli);
      args.insert(args.end(), {"--measure", "-j", "1", file});
      TRun r = RunProgram(args);
      bool ok = false;
      const double angle = FirstNumber(r.Out, ok);
      if (!r.Ok || !ok)
        ++s.Failed;
      else if (r.Out.find("not turned") != std::string::npos)
        ++s.Left;
      else
        s.Add(angle, truth);
    };
    measureCli(cliClassic, {"--classic"});
    timeCli(cliClassic, {"--classic"});
    measureCli(cliFine, {"--fine", "yes", "--smooth", "yes"});
    timeCli(cliFine, {"--fine", "yes", "--smooth", "yes"});
    if (!lept.empty()) {
      TRun r = RunProgram({lept, file, out + "/lept.png"});
      bool ok = false;
      const double angle = FirstNumber(r.Out, ok);
      if (!r.Ok || !ok) {
        ++leptonica.Failed;
      } else {
        leptonica.Add(angle, truth);
        leptonica.Seconds += r.Seconds;
        ++leptonica.Timed;
      }
    }
    {
      // The angle ImageMagick finds (its sign is the opposite of ours), then the timed whole run.
      TRun r =
          RunProgram({"convert", file, "-deskew", "40%", "-format", "%[deskew:angle]", "info:"});
      bool ok = false;
      const double angle = FirstNumber(r.Out, ok);
      if (!r.Ok || !ok)
        ++magick.Failed;
      else
        magick.Add(-angle, truth);
      r = RunProgram({"convert", file, "-deskew", "40%", out + "/magick.png"});
      if (r.Ok) {
        magick.Seconds += r.Seconds;
        ++magick.Timed;
      }
    }
  }
  std::vector<TStats> all{classic, fine};
  if (!toolsDir.empty()) {
    all.push_back(cliClassic);
    all.push_back(cliFine);
    if (!lept.empty()) all.push_back(leptonica);
    all.push_back(magick);
  }
  PrintTable(all, pages);
  return 0;
}
