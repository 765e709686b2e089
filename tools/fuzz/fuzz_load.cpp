// libFuzzer target: loads a memory buffer through the reader of one built-in format and, when
// the load succeeds with a picture of modest size, saves it again with the parameters of the
// load, as a file save would.
//
// Built with KV_FUZZ_REPLAY and fuzz_replay_main.cpp, the same source is a plain program (any
// compiler, no libFuzzer) that runs every file of the folders and files it is given through the
// target once: the corpus as a test (fuzz_replay.h).
//
// The format is fixed at compile time (KV_FUZZ_FORMAT, a TKvFileType value), so that the files
// of that format serve as seeds unchanged. Each input is read twice: once for the header only
// (preview) and once in full. Readers must neither crash nor raise for any input; they report
// bad data through the Aborting flag with a reason, and keep no page beyond the page limits,
// which the target lowers at start. The only exceptions tolerated are the writers' errors
// (EKvError, the base of every error the I/O layer passes on to its caller by design).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#ifdef KV_FUZZ_REPLAY
#include "fuzz_replay.h"
#endif

#include "image/kvlimits.h"
#include "io/kvcodec.h"
#include "io/kverrors.h"
#include "io/kvformattable.h"
#include "io/kvioparams.h"
#include "io/kvlibrary.h"

#ifndef KV_FUZZ_FORMAT
#error "KV_FUZZ_FORMAT must name the TKvFileType to fuzz"
#endif

namespace {

// Pictures above this many pixels are not written back: the write would only cost time and
// test nothing the smaller ones do not.
constexpr int64_t kMaxWritePixels = int64_t(1) << 20;

// Page limits of a fuzz run, far below the defaults: a header whose page gets past the size gate
// then costs milliseconds instead of seconds, and anything a small input can declare beyond them
// is refused, so the memory limits of the run catch only allocations the gate let through.
// 4 M pixels is a 2,000 x 2,000 page; 64 MiB holds it in the widest pixel format (48 bits).
constexpr int64_t kFuzzMaxPagePixels = int64_t(4) << 20;
constexpr int64_t kFuzzMaxPageBytes = int64_t(64) << 20;

// Inputs that loaded in full (the replay reports it, so that a corpus that no longer loads at
// all shows).
int64_t gLoaded = 0;

// A broken promise of a reader: reported, then the run ends as on a crash, so that the input
// becomes a finding.
[[noreturn]] void Broken(const char* what) {
  std::fprintf(stderr, "fuzz_load: %s\n", what);
  std::abort();
}

bool Read(const TKvCodec& codec, const uint8_t* data, size_t size, bool previewOnly,
          TKvBitmap& image, TKvIOParams& params) {
  TKvMemoryStream stream(data, size);
  bool aborting = false;
  std::string reason;
  TKvProgressRec progress;
  progress.Aborting = &aborting;
  progress.Reason = &reason;
  image.DropAlphaPlane(false, 0);
  codec.Read(stream, image, params, previewOnly, progress);
  if (aborting && reason.empty()) Broken("the reader gave up without a reason");
  if (int64_t(image.Width()) * image.Height() > kFuzzMaxPagePixels)
    Broken("the reader kept a page beyond the page limits");
  return !aborting;
}

void WriteBack(const TKvCodec& codec, TKvBitmap& image, TKvIOParams& params) {
  if (codec.Write == nullptr || image.IsEmpty()) return;
  if (int64_t(image.Width()) * image.Height() > kMaxWritePixels) return;
  if ((codec.WriterKeeps & KvFormatBit(image.PixelFormat())) == 0) image.ChangePixelFormat(kv24RGB);
  TKvMemoryStream out;
  bool aborting = false;
  TKvProgressRec progress;
  progress.Aborting = &aborting;
  try {
    codec.Write(out, image, params, progress);
  } catch (const EKvError&) {
    // A writer whose library refuses the image raises by design.
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  KvInitLibrary();
  KvSetPageLimits({kFuzzMaxPagePixels, kFuzzMaxPageBytes});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const TKvCodec* codec = KvFindCodec(TKvFileType(KV_FUZZ_FORMAT));
  if (codec == nullptr || codec->Read == nullptr) std::terminate();
  {
    TKvBitmap image;
    TKvIOParams params;
    Read(*codec, data, size, true, image, params);
  }
  TKvBitmap image;
  TKvIOParams params;
  if (Read(*codec, data, size, false, image, params)) {
    ++gLoaded;
    WriteBack(*codec, image, params);
  }
  return 0;
}

#ifdef KV_FUZZ_REPLAY

std::string KvFuzzReplayNote() {
  return ", " + std::to_string(gLoaded) + " loaded";
}

#endif  // KV_FUZZ_REPLAY
