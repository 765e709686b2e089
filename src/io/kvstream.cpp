// File and memory streams. File streams sit on stdio with a large buffer; the position and size
// are tracked here so that codecs reading byte by byte do not ask the system for them.
#include "io/kvstream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>

#include "io/codecs/common/kvbyteorder.h"

namespace {

// Buffer of a file stream (bytes): large enough that row-by-row codecs rarely reach the system.
constexpr size_t kFileBufferSize = 64 * 1024;

std::string SystemErrorText(int code) {
  return std::strerror(code);
}

}  // namespace

// Turns a name into an absolute path for error messages; lexically_normal drops "." and ".."
// without touching the disk, so when run in /data, "in/../a.tif" gives "/data/a.tif". On error the
// name comes back unchanged.
std::string KvExpandFileName(const std::string& name) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(std::filesystem::path(name), ec);
  if (ec) return name;
  return p.lexically_normal().string();
}

// --- TKvStream helpers --------------------------------------------------------------------------

int64_t TKvStream::Remaining() const {
  // Clamped at zero, since a writable file stream may be positioned past its size.
  const int64_t rest = Size() - Position();
  return rest > 0 ? rest : 0;
}

bool TKvStream::ReadU16LE(uint16_t& value) {
  uint8_t b[2];
  // On a short read the value is left unchanged and false is returned.
  if (!ReadExact(b, 2)) return false;
  value = KvLoadLe16(b);
  return true;
}

bool TKvStream::ReadU32LE(uint32_t& value) {
  uint8_t b[4];
  if (!ReadExact(b, 4)) return false;
  value = KvLoadLe32(b);
  return true;
}

bool TKvStream::ReadI32LE(int32_t& value) {
  uint32_t u;
  if (!ReadU32LE(u)) return false;
  value = int32_t(u);
  return true;
}

bool TKvStream::ReadU16BE(uint16_t& value) {
  uint8_t b[2];
  if (!ReadExact(b, 2)) return false;
  value = KvLoadBe16(b);
  return true;
}

bool TKvStream::ReadU32BE(uint32_t& value) {
  uint8_t b[4];
  if (!ReadExact(b, 4)) return false;
  value = KvLoadBe32(b);
  return true;
}

bool TKvStream::WriteU16LE(uint16_t value) {
  uint8_t b[2];
  KvStoreLe16(b, value);
  return WriteExact(b, 2);
}

bool TKvStream::WriteU32LE(uint32_t value) {
  uint8_t b[4];
  KvStoreLe32(b, value);
  return WriteExact(b, 4);
}

bool TKvStream::WriteU16BE(uint16_t value) {
  uint8_t b[2];
  KvStoreBe16(b, value);
  return WriteExact(b, 2);
}

bool TKvStream::WriteU32BE(uint32_t value) {
  uint8_t b[4];
  KvStoreBe32(b, value);
  return WriteExact(b, 4);
}

// --- TKvFileStream ------------------------------------------------------------------------------

TKvFileStream::TKvFileStream(std::FILE* file, std::string name, int64_t size, bool writable)
    : file_(file), name_(std::move(name)), size_(size), writable_(writable) {
  // setvbuf must come before any other operation on the stream, which holds because every factory
  // builds the object right after opening the file.
  std::setvbuf(file_, nullptr, _IOFBF, kFileBufferSize);
}

TKvFileStream::~TKvFileStream() {
  // The result is dropped; a caller that must know whether the data reached the disk calls Close
  // first, and a later Close only returns the stored state.
  Close();
}

std::unique_ptr<TKvFileStream> TKvFileStream::OpenRead(const std::string& name) {
  std::FILE* f = std::fopen(name.c_str(), "rb");
  int64_t size = 0;
  if (f != nullptr) {
    std::error_code ec;
    // fopen may succeed on a directory; it is closed and reported as EISDIR through the same error
    // as a file that cannot be opened.
    if (std::filesystem::is_directory(name, ec)) {
      std::fclose(f);
      f = nullptr;
      errno = EISDIR;
    }
  }
  if (f == nullptr) {
    // errno is saved first because KvExpandFileName may change it.
    const int code = errno;
    throw TKvIOError("Cannot open file \"" + KvExpandFileName(name) + "\". " +
                     SystemErrorText(code));
  }
  // The size is taken once, by seeking to the end; when that fails it stays 0, and a -1 from
  // ftello is clamped to 0.
  if (fseeko(f, 0, SEEK_END) == 0) size = ftello(f);
  if (size < 0) size = 0;
  fseeko(f, 0, SEEK_SET);
  return std::unique_ptr<TKvFileStream>(new TKvFileStream(f, name, size, false));
}

std::unique_ptr<TKvFileStream> TKvFileStream::OpenReadWrite(const std::string& name) {
  // r+b opens an existing file without truncating it, so a page can be written into it in place.
  std::FILE* f = std::fopen(name.c_str(), "r+b");
  if (f == nullptr) {
    const int code = errno;
    throw TKvIOError("Cannot open file \"" + KvExpandFileName(name) + "\". " +
                     SystemErrorText(code));
  }
  int64_t size = 0;
  if (fseeko(f, 0, SEEK_END) == 0) size = ftello(f);
  if (size < 0) size = 0;
  fseeko(f, 0, SEEK_SET);
  return std::unique_ptr<TKvFileStream>(new TKvFileStream(f, name, size, true));
}

std::unique_ptr<TKvFileStream> TKvFileStream::Create(const std::string& name) {
  std::FILE* f = std::fopen(name.c_str(), "w+b");
  if (f == nullptr) {
    const int code = errno;
    throw TKvIOError("Cannot create file \"" + KvExpandFileName(name) + "\". " +
                     SystemErrorText(code));
  }
  return std::unique_ptr<TKvFileStream>(new TKvFileStream(f, name, 0, true));
}

std::unique_ptr<TKvFileStream> TKvFileStream::CreateNew(const std::string& name) {
  // O_EXCL makes the open fail with EEXIST when the name exists, which tells the caller to try
  // another name; other failures leave errno as open set it.
  const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "w+b");
  if (f == nullptr) {
    const int code = errno;
    ::close(fd);
    ::unlink(name.c_str());
    // close and unlink may overwrite errno, so the fdopen error is put back for the caller.
    errno = code;
    return nullptr;
  }
  return std::unique_ptr<TKvFileStream>(new TKvFileStream(f, name, 0, true));
}

size_t TKvFileStream::Read(void* buffer, size_t count) {
  if (file_ == nullptr || count == 0) return 0;
  // The C library wants a positioning call between a write and a read on the same file.
  if (lastOp_ == kLastWrite && fseeko(file_, off_t(position_), SEEK_SET) != 0) return 0;
  lastOp_ = kLastRead;
  const size_t got = std::fread(buffer, 1, count, file_);
  position_ += int64_t(got);
  return got;
}

size_t TKvFileStream::Write(const void* buffer, size_t count) {
  // failed_ is sticky: after one short fwrite every later Write returns 0, and Flush and Close
  // report failure.
  if (file_ == nullptr || !writable_ || failed_) return 0;
  if (count == 0) return 0;
  if (lastOp_ == kLastRead && fseeko(file_, off_t(position_), SEEK_SET) != 0) return 0;
  lastOp_ = kLastWrite;
  const size_t put = std::fwrite(buffer, 1, count, file_);
  if (put != count) failed_ = true;
  position_ += int64_t(put);
  if (position_ > size_) size_ = position_;
  return put;
}

bool TKvFileStream::Seek(int64_t position) {
  if (file_ == nullptr || position < 0) return false;
  // A read-only stream cannot be placed past its end; a writable one can, and its size grows only
  // when a write passes the old end.
  if (!writable_ && position > size_) return false;
  if (fseeko(file_, off_t(position), SEEK_SET) != 0) return false;
  position_ = position;
  // The fseeko counts as the positioning call between reads and writes, so the next Read or Write
  // needs none.
  lastOp_ = kLastNone;
  return true;
}

bool TKvFileStream::Flush() {
  if (file_ == nullptr) return !failed_;
  if (writable_ && std::fflush(file_) != 0) failed_ = true;
  return !failed_;
}

bool TKvFileStream::Close() {
  if (file_ == nullptr) return !failed_;
  if (writable_ && std::fflush(file_) != 0) failed_ = true;
  // A failing fclose counts only for writable streams, where it may mean buffered data were lost.
  if (std::fclose(file_) != 0 && writable_) failed_ = true;
  file_ = nullptr;
  return !failed_;
}

// --- TKvMemoryStream ----------------------------------------------------------------------------

TKvMemoryStream::TKvMemoryStream(const void* data, size_t size)
    : view_(static_cast<const uint8_t*>(data)), viewSize_(size) {}

int64_t TKvMemoryStream::Size() const {
  // A stream over borrowed data has that data's size; one that owns its bytes has the size of what
  // was written.
  return view_ != nullptr ? int64_t(viewSize_) : int64_t(own_.size());
}

size_t TKvMemoryStream::Read(void* buffer, size_t count) {
  const int64_t size = Size();
  if (position_ >= size || count == 0) return 0;
  // With 10 bytes, position 8 and count 5, n is 2.
  const size_t n = size_t(std::min<int64_t>(int64_t(count), size - position_));
  std::memcpy(buffer, Data() + position_, n);
  position_ += int64_t(n);
  return n;
}

size_t TKvMemoryStream::Write(const void* buffer, size_t count) {
  // A stream over borrowed data is read-only.
  if (view_ != nullptr || count == 0) return 0;
  size_t n = count;
  // A negative WriteLimit means no limit; with a limit of 100, position 98 and count 5, only 2
  // bytes are written.
  if (WriteLimit >= 0) {
    const int64_t room = WriteLimit - position_;
    if (room <= 0) return 0;
    n = size_t(std::min<int64_t>(int64_t(count), room));
  }
  const size_t end = size_t(position_) + n;
  if (end > own_.size()) own_.resize(end);
  std::memcpy(own_.data() + position_, buffer, n);
  position_ = int64_t(end);
  return n;
}

bool TKvMemoryStream::Seek(int64_t position) {
  // Unlike a writable file stream, the position stays within 0..Size(), so Write never leaves a
  // gap.
  if (position < 0 || position > Size()) return false;
  position_ = position;
  return true;
}
