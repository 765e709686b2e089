#include "app/childprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "app/options.h"
#include "app/outputname.h"

extern char** environ;

namespace {

// How long one wait on the pipe lasts before the user interface gets its events and the cancel
// flag is tested again (ms): short enough that a Cancel click feels immediate, long enough that
// an idle wait costs nothing.
constexpr int kPipeWaitMs = 20;

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool HoldsErrorWord(std::string_view line) {
  return line.find("Error") != std::string_view::npos ||
         line.find("error") != std::string_view::npos;
}

// The pipe's two ends, closed on every exit path.
struct TPipe {
  int Read = -1, Write = -1;
  ~TPipe() {
    if (Read >= 0) ::close(Read);
    if (Write >= 0) ::close(Write);
  }
  void CloseWrite() {
    if (Write >= 0) ::close(Write);
    Write = -1;
  }
};

// The spawn attributes and file actions, destroyed on every exit path.
struct TSpawnSetup {
  posix_spawnattr_t Attr{};
  posix_spawn_file_actions_t Actions{};
  bool HasAttr = false, HasActions = false;
  ~TSpawnSetup() {
    if (HasAttr) posix_spawnattr_destroy(&Attr);
    if (HasActions) posix_spawn_file_actions_destroy(&Actions);
  }
  // The child: a process group of its own (so that a cancel reaches everything it starts),
  // default handling of the signals the parent may catch or ignore, nothing blocked, standard
  // input from /dev/null, standard output and error into the pipe.
  bool Prepare(int pipeWrite) {
    if (posix_spawnattr_init(&Attr) != 0) return false;
    HasAttr = true;
    if (posix_spawn_file_actions_init(&Actions) != 0) return false;
    HasActions = true;
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGINT, SIGPIPE, SIGTERM, SIGQUIT, SIGHUP}) sigaddset(&defaults, s);
    return posix_spawnattr_setflags(&Attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                               POSIX_SPAWN_SETSIGDEF) == 0 &&
           posix_spawnattr_setpgroup(&Attr, 0) == 0 &&
           posix_spawnattr_setsigmask(&Attr, &none) == 0 &&
           posix_spawnattr_setsigdefault(&Attr, &defaults) == 0 &&
           posix_spawn_file_actions_addopen(&Actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) ==
               0 &&
           posix_spawn_file_actions_adddup2(&Actions, pipeWrite, STDOUT_FILENO) == 0 &&
           posix_spawn_file_actions_adddup2(&Actions, pipeWrite, STDERR_FILENO) == 0;
  }
};

// Whether the child has ended, without reaping it (so that its process group id cannot be
// taken by another process before the group is killed).
bool HasEnded(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Kills what is left of the child's process group and reaps the child.
void KillAndReap(pid_t pid, TKvToolResult& result) {
  ::killpg(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && !result.Cancelled && !result.TimedOut) {
    result.ExitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.Signal = WTERMSIG(status);
  }
}

// The error text of a run that ended by itself.
std::string FailureText(const std::string& program, const TKvToolResult& r) {
  if (r.ExitStatus == 0) return std::string();
  if (!r.ErrorLine.empty()) return r.ErrorLine;
  const std::string why = r.Signal != 0 ? "was killed by signal " + std::to_string(r.Signal)
                                        : "ended with exit status " + std::to_string(r.ExitStatus);
  return r.LastLine.empty() ? program + " " + why : r.LastLine + " (" + program + " " + why + ")";
}

}  // namespace

void TKvLineSplitter::Feed(std::string_view bytes) {
  for (char c : bytes) {
    if (c == '\n' && afterCr_) {
      afterCr_ = false;
      continue;
    }
    afterCr_ = c == '\r';
    if (c == '\n' || c == '\r') {
      if (onLine_) onLine_(pending_);
      pending_.clear();
    } else {
      pending_ += c;
    }
  }
}

void TKvLineSplitter::Finish() {
  if (!pending_.empty() && onLine_) onLine_(pending_);
  pending_.clear();
  afterCr_ = false;
}

std::string KvFindProgram(const std::string& program) {
  if (program.empty()) return std::string();
  if (program.find('/') != std::string::npos)
    return IsExecutableFile(program) ? program : std::string();
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (;;) {
    const size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + program;
    if (IsExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::string();
    dirs.remove_prefix(colon + 1);
  }
}

std::string KvMissingToolText(const std::string& program, const std::string& package) {
  return program + " is missing: install the Debian package " + package;
}

std::string KvToolPathArg(const std::string& path) {
  return !path.empty() && (path[0] == '-' || path[0] == '@') ? "./" + path : path;
}

std::string KvBlankWords(std::string text, const std::vector<std::string>& words) {
  for (const std::string& word : words) {
    if (word.empty()) continue;
    for (size_t at = 0; at + word.size() <= text.size();) {
      if (KvSameTextCaseBlind(std::string_view(text).substr(at, word.size()), word)) {
        text.replace(at, word.size(), "  ");
        at += 2;
      } else {
        ++at;
      }
    }
  }
  return text;
}

TKvToolResult KvRunConsoleTool(const TKvToolRun& run, const TKvToolHooks& hooks) {
  TKvToolResult result;
  const std::string program = run.Args.empty() ? std::string() : run.Args[0];
  const std::string found = KvFindProgram(program);
  if (found.empty()) {
    result.Missing = true;
    result.Error = KvMissingToolText(program, run.Package);
    return result;
  }
  TPipe pipe;
  int ends[2];
  // Close-on-exec, so that a tool started at the same time by another thread does not keep this
  // pipe open; the child's copies on 1 and 2 are made by dup2 and stay open.
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    result.Error = kKvPipeErrorText;
    return result;
  }
  pipe.Read = ends[0];
  pipe.Write = ends[1];
  TSpawnSetup setup;
  std::vector<char*> argv;
  for (const std::string& a : run.Args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (!setup.Prepare(pipe.Write) ||
      posix_spawn(&pid, found.c_str(), &setup.Actions, &setup.Attr, argv.data(), environ) != 0) {
    result.Error = std::string(kKvStartErrorText) + ": " + program + " cannot be started";
    return result;
  }
  result.Started = true;
  // Only the child writes into the pipe, so the end of its output is seen as the pipe's end.
  pipe.CloseWrite();

  TKvLineSplitter lines([&](const std::string& raw) {
    const std::string line(KvTrim(raw));
    if (line.empty()) return;
    result.LastLine = line;
    if (result.ErrorLine.empty() && HoldsErrorWord(line))
      result.ErrorLine = std::string(KvTrim(KvBlankWords(line, run.BlankedWords)));
    if (run.OnLine) run.OnLine(raw);
  });
  const auto start = std::chrono::steady_clock::now();
  char buffer[kKvToolReadBytes];
  bool pipeEnded = false, ended = false;
  std::string runError;
  for (;;) {
    if (run.Cancellable && hooks.Cancelled && hooks.Cancelled()) {
      result.Cancelled = true;
      break;
    }
    if (run.TimeLimitMs > 0 &&
        std::chrono::steady_clock::now() - start > std::chrono::milliseconds(run.TimeLimitMs)) {
      result.TimedOut = true;
      break;
    }
    bool gotData = false;
    if (!pipeEnded) {
      pollfd p{pipe.Read, POLLIN, 0};
      const int ready = ::poll(&p, 1, ended ? 0 : kPipeWaitMs);
      if (ready < 0 && errno != EINTR) {
        runError = kKvWaitErrorText;
        break;
      }
      if (ready > 0) {
        const ssize_t n = ::read(pipe.Read, buffer, sizeof buffer);
        if (n < 0 && errno != EINTR && errno != EAGAIN) {
          runError = kKvReadErrorText;
          break;
        }
        if (n == 0) pipeEnded = true;
        if (n > 0) {
          gotData = true;
          const std::string_view piece(buffer, size_t(n));
          if (run.OnRead) run.OnRead(piece);
          lines.Feed(piece);
        }
      }
    } else if (!ended) {
      ::poll(nullptr, 0, kPipeWaitMs);  // output closed, program still running
    }
    // Once the program has ended, what it left in the pipe is read to the end; a child of its
    // own that still holds the pipe open does not keep the run waiting.
    if (ended && (pipeEnded || !gotData)) break;
    if (!ended && HasEnded(pid)) {
      ended = true;
      // What the program started and left behind goes with it; the pipe then holds no more
      // than what was written before.
      ::killpg(pid, SIGKILL);
    }
    if (hooks.ProcessEvents) hooks.ProcessEvents();
  }
  lines.Finish();
  KillAndReap(pid, result);
  if (result.Cancelled) return result;
  if (result.TimedOut) {
    result.Error = program + " did not end within " + std::to_string(run.TimeLimitMs / 1000) +
                   " s and was stopped";
  } else if (!runError.empty()) {
    result.Error = runError;
  } else {
    result.Error = FailureText(program, result);
  }
  return result;
}
