// The I/O component: the choice of format by extension and the steps that every load and save
// share. The formats and their codecs come from the format table (io/kvformattable.h).
//
// Saves go to a fresh file beside the target (".kvtmp-<random>") that replaces the
// target only once the writer has finished without error, so a failed save never leaves a
// half-written file under the target name and an older file of that name survives it.
#include "io/kvio.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

#include "deskew/resample.h"

namespace {

// A short hidden name in the output's folder for the output while it is being written. It does
// not grow with the output's own name, so any name the folder can hold can also be written.
std::string ScratchNameFor(const std::string& name) {
  static std::atomic<uint32_t> counter{0};
  static const uint32_t seed = std::random_device{}();
  char scratch[32];
  std::snprintf(scratch, sizeof scratch, ".kvtmp-%08x%04x", seed,
                unsigned(counter.fetch_add(1) & 0xFFFF));
  const size_t slash = name.rfind('/');
  return (slash == std::string::npos ? std::string() : name.substr(0, slash + 1)) + scratch;
}

// Reasons of the I/O component's own refusals (the codecs give theirs through the progress
// record).
constexpr const char* kNoReader = "no reader for this file type";
constexpr const char* kNoWriter = "this format cannot be written";
constexpr const char* kNotWritten = "the data could not be written to the disk";
constexpr const char* kNoInsert = "this format cannot hold several pages";
constexpr const char* kNoFileToInsertInto = "there is no file to insert the page into";

}  // namespace

const std::vector<TKvFileFormatInfo>& TKvIO::FileFormats() {
  return KvFileFormats();
}

bool TKvIO::RegisterFileFormat(const TKvFileFormatInfo& info) {
  return KvRegisterFileFormat(info);
}

std::string TKvIO::ExtensionOf(const std::string& name) {
  return KvExtensionOf(name);
}

const TKvFileFormatInfo* TKvIO::FindFormat(const std::string& extension) {
  return KvFindFormat(extension);
}

TKvFileType TKvIO::LoadFileType(const std::string& name) {
  if (name.empty() || KvIsNetworkAddress(name)) return kvftUnknown;
  const TKvFileFormatInfo* info = KvFindFormat(KvExtensionOf(name));
  return info != nullptr && info->Codec.Read != nullptr ? info->FileType : kvftUnknown;
}

// The format and codec a save of `name` writes with: the save list's format for the extension,
// else the row listing it. nullptr when the name is refused.
static const TKvCodec* SaveCodecFor(const std::string& name) {
  if (name.empty()) return nullptr;
  const std::string ext = KvExtensionOf(name);
  const TKvCodec* codec = nullptr;
  if (const TKvFileType listed = KvSaveListType(ext); listed != kvftUnknown) {
    codec = KvFindCodec(listed);
  } else if (const TKvFileFormatInfo* info = KvFindFormat(ext)) {
    // A row's extension outside the save list (XIF, PIX) is written in the row's format.
    codec = &info->Codec;
  }
  return codec != nullptr && codec->Write != nullptr ? codec : nullptr;
}

TKvFileType TKvIO::SaveFileType(const std::string& name) {
  const TKvCodec* codec = SaveCodecFor(name);
  return codec != nullptr ? codec->FileType : kvftUnknown;
}

bool TKvIO::SaveInsertsPages(const std::string& name) {
  const TKvCodec* codec = SaveCodecFor(name);
  return codec != nullptr && codec->InsertsPages;
}

// --- TKvIO ------------------------------------------------------------------------------------

TKvIO::TKvIO() : ownImage_(std::make_unique<TKvBitmap>()), image_(ownImage_.get()) {}

TKvIO::~TKvIO() = default;

void TKvIO::AttachView(TKvView* view) {
  view_ = view;
  if (view == nullptr) {
    image_ = ownImage_.get();
    return;
  }
  image_ = &view->Bitmap();
  OnProgress = view->OnProgress;
  OnFinishWork = view->OnFinishWork;
}

TColor TKvIO::Background() const {
  return view_ != nullptr ? view_->Background : background_;
}

void TKvIO::SetBackground(TColor color) {
  if (view_ != nullptr)
    view_->Background = color;
  else
    background_ = color;
}

void TKvIO::Relay(int32_t percent) {
  if (OnProgress) OnProgress(this, percent);
}

void TKvIO::Finish() {
  Relay(100);
  if (OnFinishWork) OnFinishWork(this);
}

TKvProgressRec TKvIO::MakeProgress() {
  TKvProgressRec rec;
  rec.Handler = [this](void*, int32_t percent) { Relay(percent); };
  rec.Sender = this;
  rec.Aborting = &Aborting;
  rec.Reason = &reason_;
  rec.Background = Background();
  return rec;
}

void TKvIO::TellViewImageChanged() {
  if (view_ != nullptr) view_->Update();
}

void TKvIO::TellViewDpi() {
  // The work document keeps no resolution of its own; Params.OnDpiChanged is the hook for a
  // view that does.
  if (Params.OnDpiChanged) Params.OnDpiChanged(Params.DpiXf(), Params.DpiYf());
}

void TKvIO::Refuse(const char* reason) {
  Aborting = true;
  reason_ = reason;
}

void TKvIO::LoadFromFile(const std::string& name) {
  if (image_ == nullptr) return;
  reason_.clear();
  // Empty names, network addresses (no download path here) and video files (no video reader
  // here) are refused.
  const TKvFileFormatInfo* info = FindFormat(ExtensionOf(name));
  if (name.empty() || KvIsNetworkAddress(name) || ExtensionOf(name) == ".avi" || info == nullptr) {
    Refuse(kNoReader);
    Finish();
    return;
  }
  if (info->Internal && info->Codec.Read != nullptr) {
    LoadWithCodec(name, info->Codec, info->FileType);
    return;
  }
  LoadWithTableReader(name, *info);
}

namespace {

// Runs `cleanup` when the scope is left, also by an exception.
template <typename F>
class TScopeExit {
 public:
  explicit TScopeExit(F f) : f_(std::move(f)) {}
  ~TScopeExit() { f_(); }
  TScopeExit(const TScopeExit&) = delete;
  TScopeExit& operator=(const TScopeExit&) = delete;

 private:
  F f_;
};

}  // namespace

void TKvIO::LoadWithCodec(const std::string& name, const TKvCodec& codec, TKvFileType type) {
  Aborting = true;
  if (image_ == nullptr) {
    Finish();
    return;
  }
  Params.ClearMetadata();
  std::unique_ptr<TKvFileStream> stream;
  bool finished = false;
  // The view is told and the finish is raised also when an error passes through, including
  // the one for a file that cannot be opened (Aborting then stays set).
  TScopeExit done([&] {
    if (finished) return;
    stream.reset();
    TellViewImageChanged();
    Finish();
  });
  stream = TKvFileStream::OpenRead(name);
  Aborting = false;
  TKvProgressRec progress = MakeProgress();
  image_->DropAlphaPlane(false, 0);
  codec.Read(*stream, *image_, Params, false, progress);
  if (Params.DpiX() < 2) Params.SetDpiX(kKvDefaultDpi);
  if (Params.DpiY() < 2) Params.SetDpiY(kKvDefaultDpi);
  AdjustDpi();
  Params.FileName = name;
  Params.FileType = type;
  stream.reset();
  finished = true;
  TellViewImageChanged();
  Finish();
}

void TKvIO::LoadWithTableReader(const std::string& name, const TKvFileFormatInfo& info) {
  Params.FileName.clear();
  Params.FileType = kvftUnknown;
  Params.ClearMetadata();
  if (info.Codec.Read == nullptr && !info.Internal) {
    Refuse(kNoReader);
    Finish();
    return;
  }
  Refuse(kNoReader);
  if (image_ == nullptr) return;
  std::unique_ptr<TKvFileStream> stream = TKvFileStream::OpenRead(name);
  if (info.Internal) {
    // A built-in row whose codec this build does not have: the file exists, but nothing here
    // reads it, and that is a failed load, not an empty success.
    stream.reset();
    Finish();
    return;
  }
  Aborting = false;
  reason_.clear();
  TKvProgressRec progress = MakeProgress();
  Params.FileName = name;
  Params.FileType = info.FileType;
  try {
    info.Codec.Read(*stream, *image_, Params, false, progress);
  } catch (const std::exception& e) {
    progress.Fail(e.what());
  }
  if (!Aborting) {
    AdjustDpi();
    TellViewDpi();
  }
  TellViewImageChanged();
  stream.reset();
  Finish();
}

void TKvIO::SaveToFile(const std::string& name) {
  reason_.clear();
  const std::string ext = ExtensionOf(name);
  const TKvCodec* codec = SaveCodecFor(name);
  if (codec == nullptr) {
    Refuse(kNoWriter);  // a writer this build does not have: nothing is written
    return;
  }
  if (Params.InsertPage) {
    if (!codec->InsertsPages) {
      Refuse(kNoInsert);
      return;
    }
    InsertWithWriter(name, codec->FileType, codec->Write, codec->WriterKeeps);
    return;
  }
  if (KvSaveListType(ext) != kvftUnknown) {
    SaveWithWriter(name, codec->FileType, codec->Write, codec->WriterKeeps);
    return;
  }
  // A row's extension outside the save list, and a format from outside, take kv1g or kv24RGB.
  SaveWithWriter(name, codec->FileType, codec->Write, KvFormatBit(kv1g) | KvFormatBit(kv24RGB));
}

void TKvIO::SaveWithWriter(const std::string& name, TKvFileType type, TKvWriteFunction write,
                           uint32_t keeps) {
  Aborting = true;
  if (image_ == nullptr) {
    Finish();
    return;
  }
  // An empty image has nothing to write; no file is made for it.
  if (image_->IsEmpty()) {
    reason_ = "the image is empty";
    Finish();
    return;
  }
  if ((keeps & KvFormatBit(image_->PixelFormat())) == 0) image_->ChangePixelFormat(kv24RGB);

  // A scratch name left by an earlier run that ended abruptly is passed over.
  constexpr int kScratchTries = 8;
  std::string scratch;
  std::unique_ptr<TKvFileStream> stream;
  for (int tries = 0; stream == nullptr && tries < kScratchTries; ++tries) {
    scratch = ScratchNameFor(name);
    stream = TKvFileStream::CreateNew(scratch);
    if (stream == nullptr && errno != EEXIST) break;
  }
  if (stream == nullptr) {
    const int code = errno;
    throw TKvIOError("Cannot create file \"" + KvExpandFileName(name) + "\". " +
                     std::strerror(code));
  }
  Aborting = false;
  TKvProgressRec progress = MakeProgress();
  Params.FileName = name;
  Params.FileType = type;
  try {
    write(*stream, *image_, Params, progress);
  } catch (...) {
    stream.reset();
    std::remove(scratch.c_str());
    Finish();
    throw;
  }
  if (!stream->Close()) progress.Fail(kNotWritten);
  stream.reset();
  if (Aborting) {
    std::remove(scratch.c_str());
  } else if (std::rename(scratch.c_str(), name.c_str()) != 0) {
    const int code = errno;
    std::remove(scratch.c_str());
    Refuse(kNotWritten);
    Finish();
    throw TKvIOError("Cannot create file \"" + KvExpandFileName(name) + "\". " +
                     std::strerror(code));
  }
  Params.FileName = name;
  Params.FileType = type;
  Finish();
}

// The page goes into the existing file in place; the writer's insert mode links it into the
// file's page chain only after its data are written, so a failure leaves the earlier pages
// readable.
void TKvIO::InsertWithWriter(const std::string& name, TKvFileType type, TKvWriteFunction write,
                             uint32_t keeps) {
  Aborting = true;
  if (image_ == nullptr) {
    Finish();
    return;
  }
  if (image_->IsEmpty()) {
    reason_ = "the image is empty";
    Finish();
    return;
  }
  std::error_code ec;
  if (!std::filesystem::is_regular_file(name, ec)) {
    reason_ = kNoFileToInsertInto;
    Finish();
    return;
  }
  if ((keeps & KvFormatBit(image_->PixelFormat())) == 0) image_->ChangePixelFormat(kv24RGB);
  std::unique_ptr<TKvFileStream> stream = TKvFileStream::OpenReadWrite(name);
  Aborting = false;
  TKvProgressRec progress = MakeProgress();
  Params.FileName = name;
  Params.FileType = type;
  try {
    write(*stream, *image_, Params, progress);
  } catch (...) {
    stream.reset();
    Finish();
    throw;
  }
  if (!stream->Close()) progress.Fail(kNotWritten);
  Finish();
}

// Squares non-square pixels after a load: the longer side keeps its pixel count, the other is
// scaled by the ratio of the two resolutions, which then become equal.
void TKvIO::AdjustDpi() {
  if (!AutoAdjustDPI || image_ == nullptr || image_->IsEmpty()) return;
  const int32_t dpiX = Params.DpiX(), dpiY = Params.DpiY();
  if (dpiX == dpiY || dpiX <= 0 || dpiY <= 0) return;
  const int w = image_->Width(), h = image_->Height();
  int newW = w, newH = h;
  const bool scaleHeight = h < w;
  if (scaleHeight)
    newH = int(double(h) / dpiY * dpiX);
  else
    newW = int(double(w) / dpiX * dpiY);
  if (newW < 1 || newH < 1) return;

  TKvBitmap dest;
  bool ok;
  if (FilteredAdjustDPI) {
    image_->ChangePixelFormat(kv24RGB);
    ok = dest.AllocateImage(newW, newH, kv24RGB) && ResampleFiltered(*image_, dest, rfFastLinear);
  } else {
    ok = dest.AllocateImage(newW, newH, image_->PixelFormat()) && ResampleNearest(*image_, dest);
  }
  if (!ok) return;
  if (const TKvBitmap* alpha = image_->ExistingAlphaPlane()) {
    // Without room for the plane the page stays as loaded, as without room for the page.
    TKvBitmap* destAlpha = dest.TryAlphaPlane();
    if (destAlpha == nullptr) return;
    if (FilteredAdjustDPI)
      ResampleFiltered(*alpha, *destAlpha, rfFastLinear);
    else
      ResampleNearest(*alpha, *destAlpha);
    destAlpha->RecheckOpaque();
    dest.AlphaIsOpaque = destAlpha->AlphaIsOpaque;
  }
  dest.MoveContentTo(*image_);
  if (scaleHeight)
    Params.SetDpiY(dpiX);
  else
    Params.SetDpiX(dpiY);
  Params.Width = newW;
  Params.Height = newH;
}

TKvIO& ViewIO(TKvView& view) {
  if (auto* io = dynamic_cast<TKvIO*>(view.IOComponent())) return *io;
  auto io = std::make_unique<TKvIO>();
  io->AttachView(&view);
  TKvIO& ref = *io;
  view.SetIOComponent(std::move(io));
  return ref;
}
