// The contract every codec of the format table keeps, whatever its format: damaged input never
// crashes or raises, a header whose data cannot hold its page is refused before anything is
// allocated, a write that cannot be completed is reported and leaves no file, and a preview gives
// the header's facts without decoding the page.
//
// The suite runs over the table's rows, so a new codec is covered by its row alone. Its fixtures
// come from the codec's own writer (a small synthetic page in each pixel format the writer keeps),
// so nothing here knows any format's layout.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "image/kvlimits.h"
#include "io/codec_helpers.h"
#include "io/codecs/common/kvreasons.h"
#include "io/kvcodec.h"
#include "io/kvformattable.h"
#include "io/kvio.h"
#include "io/kvioparams.h"

namespace fs = std::filesystem;

namespace {

// --- Rows and their names --------------------------------------------------------------------

const TKvFileFormatInfo& RowOf(TKvFileType type) {
  for (const TKvFileFormatInfo& row : KvFileFormats())
    if (row.FileType == type) return row;
  throw std::logic_error("no row for a listed format");
}

// The row's first extension, which names the format in test names and saved files.
std::string FirstExtension(const TKvFileFormatInfo& row) {
  std::string name = row.Extensions.substr(0, row.Extensions.find(';'));
  name.erase(std::remove_if(name.begin(), name.end(), [](char c) { return !std::isalnum(c); }),
             name.end());
  return name.empty() ? "type" + std::to_string(int(row.FileType)) : name;
}

// Every format of the table whose codec can read, once each.
std::vector<TKvFileType> ReadableFormats() {
  std::vector<TKvFileType> out;
  for (const TKvFileFormatInfo& row : KvFileFormats())
    if (row.Codec.Read != nullptr && std::find(out.begin(), out.end(), row.FileType) == out.end())
      out.push_back(row.FileType);
  return out;
}

// --- Reading and writing through the entry points --------------------------------------------

struct TReadOutcome {
  bool Ok = false;
  std::string Reason;  // the codec's reason when it failed
  std::string Raised;  // what escaped the reader, "" when nothing did
};

// Reads as the I/O component does (alpha plane dropped first), catching whatever escapes.
TReadOutcome ReadWith(const TKvCodec& codec, const uint8_t* data, size_t size, TKvBitmap& image,
                      TKvIOParams& params, bool previewOnly) {
  TKvMemoryStream stream(data, size);
  bool aborting = false;
  TReadOutcome outcome;
  TKvProgressRec progress;
  progress.Aborting = &aborting;
  progress.Reason = &outcome.Reason;
  image.DropAlphaPlane(false, 0);
  try {
    codec.Read(stream, image, params, previewOnly, progress);
  } catch (const std::exception& e) {
    outcome.Raised = e.what()[0] != '\0' ? e.what() : "an exception without text";
  } catch (...) {
    outcome.Raised = "an exception of no standard type";
  }
  outcome.Ok = !aborting && outcome.Raised.empty();
  return outcome;
}

TReadOutcome ReadWith(const TKvCodec& codec, const std::vector<uint8_t>& bytes, size_t length,
                      TKvBitmap& image, TKvIOParams& params, bool previewOnly = false) {
  return ReadWith(codec, bytes.data(), std::min(length, bytes.size()), image, params, previewOnly);
}

struct TWriteOutcome {
  bool Ok = false;
  std::string Reason;
  std::string Raised;
  std::vector<uint8_t> Bytes;
};

// The shared parameters a load of a page of `format` leaves, which the writers follow for the
// layout they write: one bit, one sample of eight bits, or three.
TKvIOParams ParamsFor(TKvPixFormat format) {
  TKvIOParams params;
  params.BitsPerSample = format == kv1g ? 1 : 8;
  params.SamplesPerPixel = format == kv24RGB ? 3 : 1;
  return params;
}

TWriteOutcome WriteWith(const TKvCodec& codec, TKvBitmap& page, TKvIOParams params,
                        int64_t writeLimit = -1) {
  // A format that stores the sizes its parameters list (an icon's entries) keeps the page's own,
  // as a load of the page would have left them, at the depth of the layout.
  params.Ico.Sizes = {};
  params.Ico.Sizes[0] = {page.Width(), page.Height()};
  params.Ico.BitCounts = {};
  TKvMemoryStream stream;
  stream.WriteLimit = writeLimit;
  bool aborting = false;
  TWriteOutcome outcome;
  TKvProgressRec progress;
  progress.Aborting = &aborting;
  progress.Reason = &outcome.Reason;
  try {
    codec.Write(stream, page, params, progress);
  } catch (const std::exception& e) {
    outcome.Raised = e.what()[0] != '\0' ? e.what() : "an exception without text";
  } catch (...) {
    outcome.Raised = "an exception of no standard type";
  }
  outcome.Ok = !aborting && outcome.Raised.empty();
  outcome.Bytes = stream.TakeBytes();
  return outcome;
}

// A write with the layout a load of the page would leave.
TWriteOutcome WriteWith(const TKvCodec& codec, TKvBitmap& page, int64_t writeLimit = -1) {
  return WriteWith(codec, page, ParamsFor(page.PixelFormat()), writeLimit);
}

// The header facts a read reports; a preview must report the same as a full read.
struct THeaderFacts {
  int32_t Width, Height, StoredWidth, StoredHeight, BitsPerSample, SamplesPerPixel, DpiX, DpiY,
      ColorMapCount, ImageCount;
  friend bool operator==(const THeaderFacts&, const THeaderFacts&) = default;
};

THeaderFacts FactsOf(const TKvIOParams& p) {
  return {p.Width,           p.Height, p.StoredWidth, p.StoredHeight,  p.BitsPerSample,
          p.SamplesPerPixel, p.DpiX(), p.DpiY(),      p.ColorMapCount, p.ImageCount()};
}

std::ostream& operator<<(std::ostream& os, const THeaderFacts& f) {
  return os << f.Width << " x " << f.Height << " (stored " << f.StoredWidth << " x "
            << f.StoredHeight << "), " << f.BitsPerSample << " bits x " << f.SamplesPerPixel
            << " samples, " << f.DpiX << " x " << f.DpiY << " dpi, " << f.ColorMapCount
            << " palette entries, " << f.ImageCount << " images";
}

// --- Fixtures ----------------------------------------------------------------------------------

// The page of every fixture: odd sides, so that rows end inside a byte and need padding.
constexpr int kPageWidth = 29, kPageHeight = 13;
// Entries of the palette page: more than two, so that it stays a palette image, and few enough
// for every writer to keep them exactly.
constexpr int kPaletteEntries = 12;
// The pixel formats a writer is handed, when it keeps them.
constexpr TKvPixFormat kPageFormats[] = {kv1g, kv8g, kv8p, kv24RGB};

// A page with detail in every row (so every part of the data matters).
void Paint(TKvBitmap& page, TKvPixFormat format, int width, int height) {
  ASSERT_TRUE(page.AllocateImage(width, height, format));
  if (format == kv8p) {
    page.SetPaletteLength(kPaletteEntries);
    for (int i = 0; i < kPaletteEntries; ++i)
      page.SetPaletteEntry(i, KvRGB(uint8_t(20 * i), uint8_t(255 - 20 * i), uint8_t(90 * i)));
  }
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const uint8_t v = kvtest::PatternByte(x, y);
      switch (format) {
        case kv1g:
          page.SetBit(x, y, (v & 1) != 0);
          break;
        case kv8g:
          page.SetByte(x, y, uint8_t(x * 7 + y * 3 + v % 32));
          break;
        case kv8p:
          page.SetByte(x, y, uint8_t(v % kPaletteEntries));
          break;
        default:
          page.SetRGB(x, y, KvRGB(uint8_t(x * 8), uint8_t(y * 16), v));
          break;
      }
    }
}

struct TFixture {
  TKvPixFormat PageFormat = kvNoFormat;  // what the writer was handed
  std::vector<uint8_t> File;
  size_t HeaderLength = 0;  // the shortest prefix that previews at the file's full size
  THeaderFacts Facts{};     // what a full read of the file reports
};

std::string NameOf(TKvPixFormat format) {
  switch (format) {
    case kv1g:
      return "1-bit page";
    case kv8g:
      return "gray page";
    case kv8p:
      return "palette page";
    default:
      return "colour page";
  }
}

// Most bytes a preview may need: far more than any header with its palette, far less than the
// data of the large fixture.
constexpr size_t kMaxHeaderBytes = 4096;

// The shortest prefix of `file` whose preview succeeds with the full read's size; the file's size
// when no prefix of up to kMaxHeaderBytes does.
size_t HeaderLengthOf(const TKvCodec& codec, const std::vector<uint8_t>& file,
                      const THeaderFacts& full) {
  for (size_t length = 0; length < std::min(file.size(), kMaxHeaderBytes); ++length) {
    TKvBitmap image;
    TKvIOParams params;
    if (ReadWith(codec, file, length, image, params, true).Ok && params.Width == full.Width &&
        params.Height == full.Height)
      return length;
  }
  return file.size();
}

// A page whose data is many times its header: noise, which no compression shrinks much. Its
// sides fit every format (an icon holds at most 256 pixels a side).
constexpr int kLargePageWidth = 256, kLargePageHeight = 200;

class CodecContract : public testing::TestWithParam<TKvFileType> {
 protected:
  void SetUp() override {
    codec_ = RowOf(GetParam()).Codec;
    ASSERT_NE(codec_.Read, nullptr);
  }

  // A fixture of a width x height page in `format`, written by the codec and read back.
  bool MakeFixture(TKvPixFormat format, int width, int height, TFixture& f) {
    f.PageFormat = format;
    TKvBitmap page;
    Paint(page, format, width, height);
    TWriteOutcome written = WriteWith(codec_, page);
    EXPECT_TRUE(written.Ok) << NameOf(format) << ": " << written.Raised;
    if (!written.Ok) return false;
    f.File = std::move(written.Bytes);
    TKvBitmap image;
    TKvIOParams params;
    const TReadOutcome read = ReadWith(codec_, f.File, f.File.size(), image, params);
    EXPECT_TRUE(read.Ok) << NameOf(format) << " does not read back: " << read.Reason << read.Raised;
    EXPECT_EQ(image.Width(), width) << NameOf(format);
    EXPECT_EQ(image.Height(), height) << NameOf(format);
    if (!read.Ok) return false;
    f.Facts = FactsOf(params);
    f.HeaderLength = HeaderLengthOf(codec_, f.File, f.Facts);
    return true;
  }

  // One small fixture per pixel format the writer keeps.
  std::vector<TFixture> Fixtures() {
    std::vector<TFixture> out;
    for (TKvPixFormat format : kPageFormats) {
      if ((codec_.WriterKeeps & KvFormatBit(format)) == 0) continue;
      TFixture f;
      if (MakeFixture(format, kPageWidth, kPageHeight, f)) out.push_back(std::move(f));
    }
    return out;
  }

  // A large page in the smallest format the writer keeps.
  TFixture LargeFixture() {
    TFixture f;
    for (TKvPixFormat format : kPageFormats)
      if ((codec_.WriterKeeps & KvFormatBit(format)) != 0) {
        MakeFixture(format, kLargePageWidth, kLargePageHeight, f);
        break;
      }
    return f;
  }

  TKvCodec codec_;
};

#define KV_SKIP_WITHOUT_WRITER() \
  if (codec_.Write == nullptr) GTEST_SKIP() << "no writer to make fixtures with"
// TIFF files hold the page's directory after its pixel data (its writer learns the strips'
// offsets and sizes by writing them, as libtiff's does; pages inserted into a file follow its
// old pages anyway): no prefix short of the data describes the page.
#define KV_SKIP_DIRECTORY_AFTER_DATA() \
  if (codec_.FileType == kvftTIFF) GTEST_SKIP() << "the page directory follows the data"

// --- Damaged input -----------------------------------------------------------------------------

// Most reads of one fixture's truncations: every length for small files, a stride beyond.
constexpr size_t kMaxTruncations = 1500;

// Every prefix of a file, at every length up to kMaxTruncations and at a stride beyond (the
// bytes around the header's end and the file's end always included), reads without crash or
// raise, and either fails or gives exactly the page the whole file gives: missing data is never
// made up.
TEST_P(CodecContract, TruncatedFilesFailOrGiveTheWholePage) {
  KV_SKIP_WITHOUT_WRITER();
  for (const TFixture& f : Fixtures()) {
    SCOPED_TRACE(NameOf(f.PageFormat));
    TKvBitmap whole;
    TKvIOParams wholeParams;
    ASSERT_TRUE(ReadWith(codec_, f.File, f.File.size(), whole, wholeParams).Ok);
    std::set<size_t> lengths;
    const size_t stride = std::max<size_t>(1, f.File.size() / kMaxTruncations);
    for (size_t n = 0; n < f.File.size(); n += stride) lengths.insert(n);
    for (size_t n = f.HeaderLength > 8 ? f.HeaderLength - 8 : 0;
         n < std::min(f.File.size(), f.HeaderLength + 8); ++n)
      lengths.insert(n);
    for (size_t n = f.File.size() > 8 ? f.File.size() - 8 : 0; n < f.File.size(); ++n)
      lengths.insert(n);
    for (size_t n : lengths) {
      TKvBitmap image;
      TKvIOParams params;
      const TReadOutcome read = ReadWith(codec_, f.File, n, image, params);
      ASSERT_EQ(read.Raised, "") << "cut to " << n << " of " << f.File.size() << " bytes";
      if (!read.Ok) {
        EXPECT_NE(read.Reason, "") << "cut to " << n << " bytes: failed without a reason";
        continue;
      }
      EXPECT_TRUE(kvtest::SamePixels(image, whole))
          << "cut to " << n << " of " << f.File.size() << " bytes, the read made up pixels";
      EXPECT_EQ(FactsOf(params), FactsOf(wholeParams)) << "cut to " << n;
    }
  }
}

// Byte values a flip writes: the bits inverted, and the extremes.
enum class TFlip { Invert, Zero, AllOnes };

std::vector<uint8_t> Flipped(std::vector<uint8_t> file, size_t at, TFlip flip) {
  file[at] = flip == TFlip::Invert ? uint8_t(~file[at]) : flip == TFlip::Zero ? 0 : 0xFF;
  return file;
}

// Data positions flipped per fixture, spread evenly over the bytes behind the header.
constexpr size_t kDataFlips = 64;

// Every header byte, and a spread of data bytes, set to other values: the reader never crashes
// or raises, and a page it accepts has the size it reports.
TEST_P(CodecContract, FlippedBytesFailOrGiveAConsistentPage) {
  KV_SKIP_WITHOUT_WRITER();
  for (const TFixture& f : Fixtures()) {
    SCOPED_TRACE(NameOf(f.PageFormat));
    std::vector<size_t> positions;
    for (size_t at = 0; at < f.HeaderLength; ++at) positions.push_back(at);
    const size_t data = f.File.size() - f.HeaderLength;
    for (size_t i = 0; i < std::min(kDataFlips, data); ++i)
      positions.push_back(f.HeaderLength + i * data / std::min(kDataFlips, data));
    for (size_t at : positions)
      for (TFlip flip : {TFlip::Invert, TFlip::Zero, TFlip::AllOnes}) {
        const std::vector<uint8_t> bytes = Flipped(f.File, at, flip);
        TKvBitmap image;
        TKvIOParams params;
        const TReadOutcome read = ReadWith(codec_, bytes, bytes.size(), image, params);
        ASSERT_EQ(read.Raised, "") << "byte " << at << " changed to " << int(bytes[at]);
        if (!read.Ok) {
          EXPECT_NE(read.Reason, "")
              << "byte " << at << " changed to " << int(bytes[at]) << ": failed without a reason";
          continue;
        }
        EXPECT_EQ(image.Width(), params.Width) << "byte " << at << " changed to " << int(bytes[at]);
        EXPECT_EQ(image.Height(), params.Height)
            << "byte " << at << " changed to " << int(bytes[at]);
      }
  }
}

// --- A size the data cannot hold -------------------------------------------------------------

// The header of a valid file without its data previews at the full size, but a full read fails
// before anything is allocated: the data that would fill the page is not there.
TEST_P(CodecContract, HeaderWithoutItsDataIsRefusedBeforeAllocating) {
  KV_SKIP_WITHOUT_WRITER();
  KV_SKIP_DIRECTORY_AFTER_DATA();
  std::vector<TFixture> fixtures = Fixtures();
  fixtures.push_back(LargeFixture());
  for (const TFixture& f : fixtures) {
    SCOPED_TRACE(NameOf(f.PageFormat) + " of " + std::to_string(f.Facts.Width) + " x " +
                 std::to_string(f.Facts.Height));
    if (f.HeaderLength >= std::min(f.File.size(), kMaxHeaderBytes))
      continue;  // a preview needs the data (reported by PreviewGivesTheHeaderWithoutAPage)
    TKvBitmap image;
    TKvIOParams params;
    const TReadOutcome preview = ReadWith(codec_, f.File, f.HeaderLength, image, params, true);
    EXPECT_TRUE(preview.Ok);
    EXPECT_EQ(FactsOf(params), f.Facts);
    const TReadOutcome read = ReadWith(codec_, f.File, f.HeaderLength, image, params);
    EXPECT_EQ(read.Raised, "");
    EXPECT_FALSE(read.Ok);
    EXPECT_NE(read.Reason, "");
    EXPECT_TRUE(image.IsEmpty()) << "a page of " << image.Width() << " x " << image.Height()
                                 << " was allocated";
  }
}

// With the page limits lowered below a valid file's page, a full read refuses the page before
// allocating it and says it is too large; at exactly its pixel count the page still loads.
TEST_P(CodecContract, PageBeyondTheLimitsIsRefusedWithTheReason) {
  KV_SKIP_WITHOUT_WRITER();
  for (const TFixture& f : Fixtures()) {
    SCOPED_TRACE(NameOf(f.PageFormat));
    const int64_t pixels = int64_t(f.Facts.Width) * f.Facts.Height;
    struct TCase {
      const char* Name;
      TKvPageLimits Limits;
      bool Loads;
    };
    const TCase cases[] = {
        {"one pixel fewer", {pixels - 1, kKvDefaultMaxPageBytes}, false},
        // Fewer bytes than the page takes at one bit a pixel, whatever it is decoded to.
        {"fewer bytes", {kKvDefaultMaxPagePixels, pixels / 8 - 1}, false},
        {"exactly its pixels", {pixels, kKvDefaultMaxPageBytes}, true},
    };
    for (const TCase& c : cases) {
      TKvPageLimitsOverride lowered(c.Limits);
      TKvBitmap image;
      TKvIOParams params;
      const TReadOutcome read = ReadWith(codec_, f.File, f.File.size(), image, params);
      EXPECT_EQ(read.Raised, "") << c.Name;
      if (c.Loads) {
        EXPECT_TRUE(read.Ok) << c.Name << ": " << read.Reason;
        continue;
      }
      EXPECT_FALSE(read.Ok) << c.Name;
      EXPECT_TRUE(read.Reason.starts_with("image too large")) << c.Name << ": " << read.Reason;
      EXPECT_TRUE(image.IsEmpty()) << c.Name;
    }
  }
}

// --- Copies a writer cannot have ---------------------------------------------------------------

// The layouts a writer is asked for: the page's own, one bit, and colour.
std::vector<std::pair<std::string, TKvIOParams>> LayoutsFor(TKvPixFormat format) {
  TKvIOParams oneBit, colour;
  oneBit.BitsPerSample = 1;
  oneBit.SamplesPerPixel = 1;
  colour.BitsPerSample = 8;
  colour.SamplesPerPixel = 3;
  return {{"its own layout", ParamsFor(format)}, {"1 bit", oneBit}, {"colour", colour}};
}

// A writer works on a converted copy when it cannot take the page's rows as they are. With the
// byte limit at the page's own size every copy in a wider format is refused: the write then fails
// with the limits' reason (no other, and no crash or raise, whatever rows the failed copy left),
// and otherwise gives the same file as without the limit.
TEST_P(CodecContract, CopiesBeyondTheLimitsFailWithTheReason) {
  KV_SKIP_WITHOUT_WRITER();
  for (TKvPixFormat format : kPageFormats) {
    TKvBitmap page;
    Paint(page, format, kPageWidth, kPageHeight);
    for (const auto& [layout, params] : LayoutsFor(format)) {
      SCOPED_TRACE(NameOf(format) + ", " + layout);
      const TWriteOutcome unlimited = WriteWith(codec_, page, params);
      if (!unlimited.Ok) continue;  // a layout this writer does not take for this page
      const TKvPageLimitsOverride pageOnly(
          {kKvDefaultMaxPagePixels, int64_t(page.RowLength()) * page.Height()});
      const TWriteOutcome limited = WriteWith(codec_, page, params);
      EXPECT_EQ(limited.Raised, "");
      if (limited.Ok)
        EXPECT_EQ(limited.Bytes, unlimited.Bytes);
      else
        EXPECT_EQ(limited.Reason, KvTooLargeReason(kPageWidth, kPageHeight));
    }
  }
}

// --- A short write ------------------------------------------------------------------------------

// Points at which the output stops taking bytes: none at all, one byte, in the header, in the
// middle, one byte short.
std::vector<int64_t> WriteLimitsFor(size_t fileSize) {
  const int64_t n = int64_t(fileSize);
  std::vector<int64_t> limits = {0, 1, std::min<int64_t>(n / 8, 64), n / 2, n - 1};
  std::sort(limits.begin(), limits.end());
  limits.erase(std::unique(limits.begin(), limits.end()), limits.end());
  return limits;
}

// A writer whose output stops taking bytes says so through Aborting, with the reason every codec
// gives for it, and raises nothing; given
// exactly the room it needs, it writes the same file.
TEST_P(CodecContract, ShortWriteSetsAborting) {
  KV_SKIP_WITHOUT_WRITER();
  for (const TFixture& f : Fixtures()) {
    SCOPED_TRACE(NameOf(f.PageFormat));
    for (int64_t limit : WriteLimitsFor(f.File.size())) {
      TKvBitmap page;
      Paint(page, f.PageFormat, kPageWidth, kPageHeight);
      const TWriteOutcome out = WriteWith(codec_, page, limit);
      EXPECT_EQ(out.Raised, "") << "room for " << limit << " of " << f.File.size() << " bytes";
      EXPECT_FALSE(out.Ok) << "room for " << limit << " of " << f.File.size() << " bytes";
      EXPECT_EQ(out.Reason, kvreason::kWriteError) << "room for " << limit;
    }
    TKvBitmap page;
    Paint(page, f.PageFormat, kPageWidth, kPageHeight);
    const TWriteOutcome exact = WriteWith(codec_, page, int64_t(f.File.size()));
    EXPECT_TRUE(exact.Ok) << exact.Raised;
    EXPECT_EQ(exact.Bytes, f.File);
  }
}

// Lowers the largest file this process may write (RLIMIT_FSIZE) for its lifetime; writes beyond
// fail with EFBIG instead of raising SIGXFSZ, which is ignored meanwhile.
class TFileSizeLimit {
 public:
  explicit TFileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    applied_ = setrlimit(RLIMIT_FSIZE, &lowered) == 0;
  }
  ~TFileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, oldHandler_);
  }
  TFileSizeLimit(const TFileSizeLimit&) = delete;
  TFileSizeLimit& operator=(const TFileSizeLimit&) = delete;
  bool Applied() const { return applied_; }

 private:
  rlimit saved_{};
  void (*oldHandler_)(int) = SIG_DFL;
  bool applied_ = false;
};

// A scratch folder of its own, removed with everything in it.
class TScratchFolder {
 public:
  TScratchFolder() {
    std::random_device seed;
    path_ = fs::temp_directory_path() /
            ("kv-contract-" + std::to_string(seed()) + "-" + std::to_string(seed()));
    fs::create_directories(path_);
  }
  ~TScratchFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TScratchFolder(const TScratchFolder&) = delete;
  TScratchFolder& operator=(const TScratchFolder&) = delete;
  const fs::path& Path() const { return path_; }
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(path_))
      names.push_back(e.path().filename().string());
    return names;
  }

 private:
  fs::path path_;
};

// A save through the I/O component whose file cannot grow to its full size fails with a reason
// and leaves nothing in the folder: neither the file nor its scratch copy.
TEST_P(CodecContract, FailedSaveLeavesNoFile) {
  KV_SKIP_WITHOUT_WRITER();
  const std::string name = "page." + FirstExtension(RowOf(GetParam()));
  if (TKvIO::SaveFileType(name) != GetParam())
    GTEST_SKIP() << "a save by the name " << name << " writes another format";
  for (const TFixture& f : Fixtures()) {
    SCOPED_TRACE(NameOf(f.PageFormat));
    TScratchFolder folder;
    const std::string target = (folder.Path() / name).string();
    for (int64_t limit : WriteLimitsFor(f.File.size())) {
      TKvBitmap page;
      Paint(page, f.PageFormat, kPageWidth, kPageHeight);
      TKvIO io;
      io.SetTargetImage(&page);
      io.Params = ParamsFor(f.PageFormat);
      {
        TFileSizeLimit lowered{rlim_t(limit)};
        ASSERT_TRUE(lowered.Applied());
        io.SaveToFile(target);
      }
      EXPECT_TRUE(io.Aborting) << "room for " << limit << " of " << f.File.size() << " bytes";
      EXPECT_NE(io.FailureReason(), "") << "room for " << limit;
      EXPECT_EQ(folder.Entries(), std::vector<std::string>{}) << "room for " << limit;
    }
    TKvBitmap page;
    Paint(page, f.PageFormat, kPageWidth, kPageHeight);
    TKvIO io;
    io.SetTargetImage(&page);
    io.Params = ParamsFor(f.PageFormat);
    io.SaveToFile(target);
    EXPECT_FALSE(io.Aborting) << io.FailureReason();
    EXPECT_EQ(folder.Entries(), std::vector<std::string>{name});
  }
}

// --- A preview ----------------------------------------------------------------------------------

// A preview reports what a full read of the same file reports about the page, from the header
// alone (the page's data may be missing), and allocates no page.
TEST_P(CodecContract, PreviewGivesTheHeaderWithoutAPage) {
  KV_SKIP_WITHOUT_WRITER();
  KV_SKIP_DIRECTORY_AFTER_DATA();
  std::vector<TFixture> fixtures = Fixtures();
  fixtures.push_back(LargeFixture());
  for (const TFixture& f : fixtures) {
    SCOPED_TRACE(NameOf(f.PageFormat) + " of " + std::to_string(f.Facts.Width) + " x " +
                 std::to_string(f.Facts.Height));
    EXPECT_LT(f.HeaderLength, std::min(f.File.size(), kMaxHeaderBytes))
        << "no prefix of the file short of its data previews";
    for (size_t length : {f.File.size(), f.HeaderLength}) {
      TKvBitmap image;
      TKvIOParams params;
      const TReadOutcome preview = ReadWith(codec_, f.File, length, image, params, true);
      EXPECT_TRUE(preview.Ok) << length << " bytes: " << preview.Reason << preview.Raised;
      EXPECT_EQ(FactsOf(params), f.Facts) << length << " bytes";
      EXPECT_TRUE(image.IsEmpty()) << length << " bytes";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryReader, CodecContract, testing::ValuesIn(ReadableFormats()),
                         [](const testing::TestParamInfo<TKvFileType>& info) {
                           return FirstExtension(RowOf(info.param));
                         });

}  // namespace
