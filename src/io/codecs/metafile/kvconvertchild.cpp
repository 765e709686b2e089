/*
 * Forks a child that runs a converter callback with stdout and stderr on /dev/null and, outside
 * AddressSanitizer builds, a capped address space. The child streams its result back over a pipe
 * as a 21-byte header, the reason, then the SVG bytes. The parent reads under one deadline and a
 * size cap, kills the child when reading stops early, reaps it, and decodes the header. Each
 * failure, from pipe creation to an inconsistent message, comes back as a TKvSvgResult whose
 * Reason names the engine.
 */
#include "io/codecs/metafile/kvconvertchild.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define KV_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KV_UNDER_ASAN 1
#endif
#endif

namespace kvmetafile {

namespace {

// The message a child sends: ok byte, width, height, reason length, reason, then the SVG up to
// the end of the pipe.
constexpr size_t kHeaderBytes = 1 + 8 + 8 + 4;

// Loops because write may take only part of the buffer; retries on EINTR and gives false on any
// other error or a zero-byte write.
bool WriteAll(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= size_t(n);
  }
  return true;
}

[[noreturn]] void ChildMain(int out, const std::function<TKvSvgResult()>& convert) {
  const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull >= 0) {
    ::dup2(devNull, STDOUT_FILENO);
    ::dup2(devNull, STDERR_FILENO);
  }
#ifndef KV_UNDER_ASAN
  // Caps the child's address space at kConvertMemoryLimit, so a runaway allocation fails inside
  // the child rather than growing without bound.
  const rlimit memory{kConvertMemoryLimit, kConvertMemoryLimit};
  ::setrlimit(RLIMIT_AS, &memory);
#endif
  TKvSvgResult r;
  try {
    r = convert();
  } catch (...) {
    r = TKvSvgResult{};
    r.Reason = "out of memory";
  }
  uint8_t header[kHeaderBytes];
  header[0] = r.Ok ? 1 : 0;
  const uint64_t w = uint64_t(r.Width), h = uint64_t(r.Height);
  const auto reasonBytes = uint32_t(r.Reason.size());
  // Offsets 1, 9 and 17 hold width, height and reason length in the machine's own byte order,
  // which the parent shares; with a 5-byte reason the SVG starts at byte 26.
  std::memcpy(header + 1, &w, 8);
  std::memcpy(header + 9, &h, 8);
  std::memcpy(header + 17, &reasonBytes, 4);
  // Exit status 1 when any write fails, for example after the parent closed the pipe; the parent
  // treats a nonzero status as failure.
  const bool sent = WriteAll(out, header, kHeaderBytes) &&
                    WriteAll(out, r.Reason.data(), r.Reason.size()) &&
                    WriteAll(out, r.Svg.data(), r.Svg.size());
  ::_exit(sent ? 0 : 1);
}

// Reads the child's message until the pipe ends, the deadline passes or the size cap is hit.
enum class TReadEnd { Done, Late, TooLarge, Error };
TReadEnd ReadMessage(int in, std::string& message) {
  using TClock = std::chrono::steady_clock;
  const auto deadline = TClock::now() + std::chrono::milliseconds(kConvertTimeLimitMs);
  std::vector<char> buffer(size_t(1) << 16);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now());
    // One deadline covers the whole read, so each poll waits only for what is left of
    // kConvertTimeLimitMs.
    if (left.count() <= 0) return TReadEnd::Late;
    pollfd p{in, POLLIN, 0};
    const int ready = ::poll(&p, 1, int(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return TReadEnd::Error;
    if (ready == 0) return TReadEnd::Late;
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return TReadEnd::Error;
    if (n == 0) return TReadEnd::Done;
    // Checked before appending and counting the reason too, so the message never exceeds
    // kMaxSvgBytes plus the 21 header bytes.
    if (message.size() + size_t(n) > kMaxSvgBytes + kHeaderBytes) return TReadEnd::TooLarge;
    message.append(buffer.data(), size_t(n));
  }
}

// One fork at a time: the children of concurrent loads need not see each other's pipes.
std::mutex gForkLock;

}  // namespace

TKvSvgResult RunInChild(const std::function<TKvSvgResult()>& convert, const std::string& engine) {
  TKvSvgResult result;
  int fds[2];
  // Held until the parent has closed its write end, so no child forked by another thread inherits
  // it and the read end sees end of pipe as soon as this child exits.
  std::unique_lock<std::mutex> lock(gForkLock);
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    result.Reason = engine + ": no pipe for the converter (" + std::strerror(errno) + ")";
    return result;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ChildMain(fds[1], convert);
  }
  ::close(fds[1]);
  lock.unlock();
  if (pid < 0) {
    ::close(fds[0]);
    result.Reason = engine + ": the converter cannot be started (" + std::strerror(errno) + ")";
    return result;
  }
  std::string message;
  const TReadEnd end = ReadMessage(fds[0], message);
  ::close(fds[0]);
  // An unfinished child is killed first, so the waitpid below cannot block past the deadline.
  if (end != TReadEnd::Done) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  switch (end) {
    case TReadEnd::Late:
      result.Reason = engine + ": the conversion takes too long";
      return result;
    case TReadEnd::TooLarge:
      result.Reason = engine + ": the converted drawing is too large";
      return result;
    case TReadEnd::Error:
      result.Reason = engine + ": the converter's output cannot be read";
      return result;
    case TReadEnd::Done:
      break;
  }
  if (WIFSIGNALED(status) || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      message.size() < kHeaderBytes) {
    result.Reason = engine + ": the converter failed on this file";
    if (WIFSIGNALED(status)) result.Reason += " (" + std::string(strsignal(WTERMSIG(status))) + ")";
    return result;
  }
  uint64_t w = 0, h = 0;
  uint32_t reasonBytes = 0;
  std::memcpy(&w, message.data() + 1, 8);
  std::memcpy(&h, message.data() + 9, 8);
  std::memcpy(&reasonBytes, message.data() + 17, 4);
  // Rejects a reason length running past the message; the subtraction cannot wrap because the size
  // was checked above.
  if (reasonBytes > message.size() - kHeaderBytes) {
    result.Reason = engine + ": the converter failed on this file";
    return result;
  }
  result.Ok = message[0] == 1;
  result.Width = int64_t(w);
  result.Height = int64_t(h);
  result.Reason = message.substr(kHeaderBytes, reasonBytes);
  result.Svg = message.substr(kHeaderBytes + reasonBytes);
  return result;
}

}  // namespace kvmetafile
