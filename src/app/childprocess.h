// The runner of outside console programs (the PDF information tool, the interpreter, the page
// converter and the merger).
//
// A program runs from an argument vector, never through a shell, in a process group of its own:
// standard input from /dev/null, standard output and standard error merged into one pipe. The
// runner waits on the pipe with a short timeout and lets the caller's user interface handle its
// events between waits, hands every read (at most 512 bytes) to the caller and splits the output
// into whole lines for the progress handlers. A cancel kills the program and everything it
// started. Success is judged by the exit status; what the program printed only explains a
// failure (the first line holding "Error" or "error").
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Bytes handed over per read at most.
constexpr size_t kKvToolReadBytes = 512;

// The texts of the failures of a run itself.
constexpr std::string_view kKvPipeErrorText = "Initialize error 1";
constexpr std::string_view kKvStartErrorText = "Initialize error 2";
constexpr std::string_view kKvWaitErrorText = "Message process error 1";
constexpr std::string_view kKvReadErrorText = "Message process error 2";

struct TKvToolRun {
  // The program (a name looked up on PATH, or a path with a "/") and its arguments.
  std::vector<std::string> Args;
  // The Debian package that provides the program, named when it is missing.
  std::string Package;
  // Whether the caller's cancel flag stops the run.
  bool Cancellable = false;
  // Words blanked (every occurrence, any case, replaced by two blanks) in the error text.
  std::vector<std::string> BlankedWords;
  // Milliseconds after which the program is killed and the run fails (0: no limit).
  int TimeLimitMs = 0;
  // Each read as it arrives (at most kKvToolReadBytes bytes).
  std::function<void(std::string_view)> OnRead;
  // Each whole line of the output, without its line end (a last unended line comes at the end).
  std::function<void(const std::string&)> OnLine;
};

// What the caller's user interface offers the runner; both may be empty.
struct TKvToolHooks {
  std::function<void()> ProcessEvents;  // between waits on the pipe
  std::function<bool()> Cancelled;      // tested before every wait of a cancellable run
};

struct TKvToolResult {
  bool Started = false;    // the program was started
  bool Missing = false;    // the program was not found
  bool Cancelled = false;  // the caller cancelled; the program and its children were killed
  bool TimedOut = false;   // the time limit ran out; the program was killed
  int ExitStatus = -1;     // the program's exit status (-1 when it did not exit by itself)
  int Signal = 0;          // the signal that ended it (0 when none)
  // The first output line holding "Error" or "error", trimmed, with the blanked words blanked.
  std::string ErrorLine;
  // The last non-empty output line, trimmed (for a failure that printed no error line).
  std::string LastLine;
  // "" when the program ran and exited with status 0, or when the run was cancelled; otherwise
  // one line saying why it failed.
  std::string Error;
  bool Ok() const { return Error.empty() && !Cancelled; }
};

// Where `program` is found: itself when it holds a "/", else the first executable file of that
// name in the folders of PATH; "" when there is none.
std::string KvFindProgram(const std::string& program);
// "<program> is missing: install the Debian package <package>".
std::string KvMissingToolText(const std::string& program, const std::string& package);
// A path as an argument of a tool that reads "-..." as an option (and Ghostscript "@..." as a
// file of arguments): "./-x.pdf" for "-x.pdf".
std::string KvToolPathArg(const std::string& path);
// Every occurrence of each word, in any letter case, replaced by two blanks.
std::string KvBlankWords(std::string text, const std::vector<std::string>& words);

// Runs the program to its end (or until the cancel or the time limit) and reports how it went.
TKvToolResult KvRunConsoleTool(const TKvToolRun& run, const TKvToolHooks& hooks = {});

// Splits a stream of reads into whole lines (ended by LF, CR or CR LF).
class TKvLineSplitter {
 public:
  explicit TKvLineSplitter(std::function<void(const std::string&)> onLine)
      : onLine_(std::move(onLine)) {}
  void Feed(std::string_view bytes);
  // Hands over a last line that had no line end.
  void Finish();

 private:
  std::function<void(const std::string&)> onLine_;
  std::string pending_;
  bool afterCr_ = false;
};
