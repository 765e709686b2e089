// The child-process runner with small shell scripts of our own as children: reads of at most
// 512 bytes, whole lines, merged streams, stdin at its end, exit status as the judge, an argument
// vector that no shell sees, cancel and time limit killing the child and its children, a missing
// program.
#include "app/childprocess.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

class ChildProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kvchild-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Writes an executable script and returns its path.
  std::string Script(const std::string& name, const std::string& body) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  std::string dir_;
};

// Whether a process is gone: no such process, or a zombie waiting for its parent.
bool ProcessGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  const size_t close = line.rfind(')');
  return close == std::string::npos || line.size() < close + 3 || line[close + 2] == 'Z';
}

TEST_F(ChildProcessTest, LongOutputComesInReadsOfAtMost512BytesAndWholeLines) {
  // 40 lines of 99 characters: about 4000 bytes, more than one read can hold.
  const std::string script = Script("long.sh",
                                    "i=0; while [ $i -lt 40 ]; do "
                                    "printf '%099d\\n' $i; i=$((i+1)); done");
  TKvToolRun run;
  run.Args = {script};
  std::vector<size_t> reads;
  std::string all;
  std::vector<std::string> lines;
  run.OnRead = [&](std::string_view piece) {
    reads.push_back(piece.size());
    all += piece;
  };
  run.OnLine = [&](const std::string& line) { lines.push_back(line); };
  const TKvToolResult r = KvRunConsoleTool(run);
  EXPECT_TRUE(r.Ok()) << r.Error;
  EXPECT_EQ(r.ExitStatus, 0);
  EXPECT_EQ(all.size(), 40u * 100u);
  EXPECT_GE(reads.size(), 8u);
  for (size_t n : reads) EXPECT_LE(n, kKvToolReadBytes);
  ASSERT_EQ(lines.size(), 40u);
  for (const std::string& line : lines) EXPECT_EQ(line.size(), 99u);
  EXPECT_EQ(lines[39], std::string(97, '0') + "39");
}

TEST_F(ChildProcessTest, LinesAreWholeWhateverTheReadsAndStreamsAreMerged) {
  // A line cut between two writes, CR LF and CR ends, a last line without an end, and standard
  // error in the same stream.
  const std::string script = Script("pieces.sh",
                                    "printf 'Page 1\\nPa'; sleep 0.1; printf 'ge 2\\r\\n'; "
                                    "echo 'on stderr' >&2; printf 'Page 3\\rPage 4'");
  TKvToolRun run;
  run.Args = {script};
  std::vector<std::string> lines;
  run.OnLine = [&](const std::string& line) { lines.push_back(line); };
  const TKvToolResult r = KvRunConsoleTool(run);
  EXPECT_TRUE(r.Ok()) << r.Error;
  EXPECT_EQ(lines, (std::vector<std::string>{"Page 1", "Page 2", "on stderr", "Page 3", "Page 4"}));
}

TEST_F(ChildProcessTest, SplitterHandlesEveryCut) {
  const std::string text = "a\r\nbb\n\nccc\rdddd";
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    std::vector<std::string> lines;
    TKvLineSplitter split([&](const std::string& l) { lines.push_back(l); });
    split.Feed(std::string_view(text).substr(0, cut));
    split.Feed(std::string_view(text).substr(cut));
    split.Finish();
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "bb", "", "ccc", "dddd"})) << cut;
  }
}

struct TStatusCase {
  const char* Body;
  bool Ok;
  const char* ErrorLine;  // expected first error line
  const char* Error;      // expected error text ("" when Ok); "@" stands for the program
};

// The exit status decides; an "Error" line only explains a failure (words blanked).
TEST_F(ChildProcessTest, ExitStatusJudgesAndErrorLinesExplain) {
  const TStatusCase cases[] = {
      {"echo '  **** Error: repaired by GPL Ghostscript  '; exit 0", true,
       "**** Error: repaired by", ""},
      {"echo 'working'; echo 'Error: cannot open file'; echo 'more'; exit 1", false,
       "Error: cannot open file", "Error: cannot open file"},
      {"echo 'an error in ghostscript'; exit 2", false, "an error in", "an error in"},
      {"echo 'nothing useful'; exit 3", false, "", "nothing useful (@ ended with exit status 3)"},
      {"kill -9 $$", false, "", "@ was killed by signal 9"},
  };
  for (const TStatusCase& c : cases) {
    TKvToolRun run;
    const std::string program = Script("status.sh", c.Body);
    run.Args = {program};
    run.BlankedWords = {"GPL", "Ghostscript"};
    const TKvToolResult r = KvRunConsoleTool(run);
    std::string expected = c.Error;
    if (const size_t at = expected.find('@'); at != std::string::npos)
      expected.replace(at, 1, program);
    EXPECT_EQ(r.Ok(), c.Ok) << c.Body;
    EXPECT_EQ(r.ErrorLine, c.ErrorLine) << c.Body;
    EXPECT_EQ(r.Error, expected) << c.Body;
  }
}

TEST_F(ChildProcessTest, ArgumentsReachTheProgramAsGivenAndNothingInThemRuns) {
  const std::string script = Script("args.sh", "printf '[%s]\\n' \"$@\"");
  const std::string odd =
      "a \"b\" $(touch " + dir_ + "/pwned) `touch " + dir_ + "/pwned2` %d 'q' ; & | ü.pdf";
  TKvToolRun run;
  run.Args = {script, odd, ""};
  std::vector<std::string> lines;
  run.OnLine = [&](const std::string& line) { lines.push_back(line); };
  const TKvToolResult r = KvRunConsoleTool(run);
  EXPECT_TRUE(r.Ok()) << r.Error;
  EXPECT_EQ(lines, (std::vector<std::string>{"[" + odd + "]", "[]"}));
  EXPECT_FALSE(fs::exists(dir_ + "/pwned"));
  EXPECT_FALSE(fs::exists(dir_ + "/pwned2"));
}

TEST_F(ChildProcessTest, StandardInputIsAtItsEnd) {
  // A child that reads its input ends at once instead of waiting for a terminal.
  TKvToolRun run;
  run.Args = {Script("cat.sh", "cat; echo done")};
  run.TimeLimitMs = 20000;
  std::vector<std::string> lines;
  run.OnLine = [&](const std::string& line) { lines.push_back(line); };
  const TKvToolResult r = KvRunConsoleTool(run);
  EXPECT_TRUE(r.Ok()) << r.Error;
  EXPECT_EQ(lines, std::vector<std::string>{"done"});
}

// Runs a child that starts a grandchild and never ends; `stop` decides when to stop it.
struct TEndless {
  TKvToolResult Result;
  pid_t Child = 0, Grandchild = 0;
  int Events = 0;
};
TEndless RunEndless(const std::string& script, bool cancellable, int timeLimitMs) {
  TEndless e;
  TKvToolRun run;
  run.Args = {script};
  run.Cancellable = cancellable;
  run.TimeLimitMs = timeLimitMs;
  run.OnLine = [&](const std::string& line) {
    if (e.Child == 0)
      e.Child = std::atoi(line.c_str());
    else
      e.Grandchild = std::atoi(line.c_str());
  };
  TKvToolHooks hooks;
  hooks.ProcessEvents = [&] { ++e.Events; };
  hooks.Cancelled = [&] { return e.Grandchild != 0; };
  e.Result = KvRunConsoleTool(run, hooks);
  return e;
}

TEST_F(ChildProcessTest, CancelKillsTheChildAndItsChildren) {
  const std::string script =
      Script("endless.sh", "echo $$; sleep 1000 & echo $!; while :; do sleep 1; done");
  const auto start = std::chrono::steady_clock::now();
  const TEndless e = RunEndless(script, true, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(e.Result.Cancelled);
  EXPECT_TRUE(e.Result.Error.empty());
  EXPECT_FALSE(e.Result.Ok());
  ASSERT_GT(e.Child, 0);
  ASSERT_GT(e.Grandchild, 0);
  EXPECT_TRUE(ProcessGone(e.Child));
  // The grandchild was killed with the group; its new parent may not have reaped it yet.
  for (int i = 0; i < 100 && !ProcessGone(e.Grandchild); ++i) usleep(10000);
  EXPECT_TRUE(ProcessGone(e.Grandchild));
  EXPECT_GT(e.Events, 0);  // the user interface had its events while waiting
}

TEST_F(ChildProcessTest, TimeLimitStopsAChildThatNeverEnds) {
  const std::string script = Script("silent.sh", "echo $$; sleep 1000");
  TEndless e = RunEndless(script, false, 300);
  EXPECT_TRUE(e.Result.TimedOut);
  EXPECT_NE(e.Result.Error.find("did not end"), std::string::npos) << e.Result.Error;
  EXPECT_TRUE(ProcessGone(e.Child));
}

TEST_F(ChildProcessTest, AChildLeftBehindDoesNotKeepTheRunWaiting) {
  // The program ends but leaves a child holding the pipe open: the run ends with the program,
  // and the child goes with it.
  const std::string script = Script("leave.sh", "sleep 1000 & echo $!; echo bye");
  pid_t left = 0;
  TKvToolRun run;
  run.Args = {script};
  run.OnLine = [&](const std::string& line) {
    if (left == 0) left = std::atoi(line.c_str());
  };
  const auto start = std::chrono::steady_clock::now();
  const TKvToolResult r = KvRunConsoleTool(run);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(r.Ok()) << r.Error;
  EXPECT_EQ(r.LastLine, "bye");
  ASSERT_GT(left, 0);
  for (int i = 0; i < 100 && !ProcessGone(left); ++i) usleep(10000);
  EXPECT_TRUE(ProcessGone(left));
}

TEST_F(ChildProcessTest, AMissingProgramNamesItsPackage) {
  TKvToolRun run;
  run.Args = {"kv-no-such-tool-here", "x"};
  run.Package = "kv-tools";
  const TKvToolResult r = KvRunConsoleTool(run);
  EXPECT_TRUE(r.Missing);
  EXPECT_FALSE(r.Started);
  EXPECT_EQ(r.Error, "kv-no-such-tool-here is missing: install the Debian package kv-tools");
  // A program found on PATH, and PATH searched in order.
  EXPECT_EQ(KvFindProgram("sh").empty(), false);
  EXPECT_EQ(KvFindProgram(dir_ + "/none"), "");
}

TEST(ToolText, BlankWordsAndPathArguments) {
  EXPECT_EQ(KvBlankWords("GPL Ghostscript 10: gpl ghostSCRIPT error", {"GPL", "Ghostscript"}),
            "      10:       error");
  EXPECT_EQ(KvBlankWords("nothing", {"GPL", ""}), "nothing");
  EXPECT_EQ(KvToolPathArg("-x.pdf"), "./-x.pdf");
  EXPECT_EQ(KvToolPathArg("@args"), "./@args");
  EXPECT_EQ(KvToolPathArg("/a/-x.pdf"), "/a/-x.pdf");
}

}  // namespace
