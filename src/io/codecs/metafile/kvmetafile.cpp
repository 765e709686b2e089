/*
 * Reads a WMF or EMF whole, checks it, prepares it in a child process and keeps either the EMF's
 * SVG or the WMF's records, with its placeable box and size. ImportMetafile picks the output size
 * from the request and the own size, caps the larger side, allocates a kv24RGB image, fills the
 * I/O parameters and draws onto the background. With transparency it draws again onto the key
 * colour and sets alpha where that colour survives. The codec's preview reports only kind and
 * sizes from the check.
 */
#include "io/codecs/metafile/kvmetafile.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "image/kvrows.h"
#include "io/codecs/common/kvreasons.h"
#include "io/codecs/common/kvsizegate.h"
#include "io/codecs/metafile/kvmetafileengines.h"
#include "io/kvcodec.h"
#include "io/kvioparams.h"
#include "io/kvstream.h"

namespace {

constexpr const char* kNoSize = "the metafile reports no size";

// The resolution of a drawing rendered `rendered` pixels wide whose own size is `own` pixels at
// kKvMetafileDpi (nearest, halves up; kKvMetafileDpi when the own size is unknown).
int32_t RenderedDpi(int64_t rendered, int64_t own) {
  if (own <= 0) return kKvMetafileDpi;
  // Example: rendered 1 from an own size of 64 gives (1*96*2+64)/128 = 2, the exact 1.5 rounded
  // up; the result is never below 1.
  return int32_t(std::max<int64_t>(1, (rendered * kKvMetafileDpi * 2 + own) / (own * 2)));
}

// The size a request of width x height gives (see ImportMetafile), before the side limit.
void RequestedSize(int64_t width, int64_t height, int64_t ownWidth, int64_t ownHeight, int64_t& w,
                   int64_t& h) {
  if (width >= 0 && height >= 0) {
    w = width;
    h = height;
  } else if (width < 0 && height >= 0) {
    h = height;
    // Example: height 300 with an own size of 400 x 200 gives width 300*400/200 = 600; an own side
    // of 0 leaves the derived side 0, which the caller fails as no size.
    w = ownHeight > 0 ? height * ownWidth / ownHeight : 0;
  } else if (height < 0 && width >= 0) {
    w = width;
    h = ownWidth > 0 ? ownHeight * width / ownWidth : 0;
  } else {
    w = ownWidth;
    h = ownHeight;
  }
}

// The larger side becomes kKvMetafileMaxSide when it is beyond it, the other keeps the ratio.
void LimitSides(int64_t& w, int64_t& h) {
  if (w <= kKvMetafileMaxSide && h <= kKvMetafileMaxSide) return;
  if (h < w) {
    // Example: 16000 x 4000 becomes 8000 x 2000; a square takes the else branch; a very thin side
    // can round to 0.
    h = h * kKvMetafileMaxSide / w;
    w = kKvMetafileMaxSide;
  } else {
    w = w * kKvMetafileMaxSide / h;
    h = kKvMetafileMaxSide;
  }
}

// Alpha 0 where `keyed` still shows the key colour, 255 elsewhere.
bool DeriveAlpha(const TKvBitmap& keyed, TKvBitmap& image) {
  TKvBitmap* plane = image.TryAlphaPlane();
  // Without an alpha plane to fill, false, which the caller reports as a memory failure.
  if (plane == nullptr) return false;
  const TKvRGB key = ColorToRGB(kKvMetafileKeyColour);
  const int w = image.Width(), h = image.Height();
  TKvRowReader src(keyed);
  TKvRowWriter dst(*plane, kvAccessWrite);
  for (int y = 0; y < h; ++y) {
    const auto* p = reinterpret_cast<const TKvRGB*>(src.Row(y));
    uint8_t* a = dst.Row(y);
    for (int x = 0; x < w; ++x) a[x] = p[x] == key ? 0 : 255;
  }
  // The image's opaque flag follows the plane's rescan, so a drawing that covers every pixel stays
  // marked opaque.
  plane->RecheckOpaque();
  image.AlphaIsOpaque = plane->AlphaIsOpaque;
  return true;
}

}  // namespace

bool TKvMetafile::LoadFromBytes(std::span<const uint8_t> file, std::string& reason) {
  const kvmetafile::TKvMetafileCheck check = kvmetafile::CheckMetafile(file, kKvMetafileDpi);
  if (!check.Ok) {
    reason = check.Reason;
    return false;
  }
  kvmetafile::TKvSvgResult svg = kvmetafile::ConvertMetafile(check, kKvMetafileDpi);
  if (!svg.Ok) {
    reason = svg.Reason;
    return false;
  }
  // A WMF without placeable header takes the size libwmf measured in the child; sizes outside
  // int32 are refused before narrowing.
  const int64_t w = check.HasOwnSize ? check.Width : svg.Width;
  const int64_t h = check.HasOwnSize ? check.Height : svg.Height;
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  if (w < 0 || h < 0 || w > kMax || h > kMax) {
    reason = KvTooLargeReason(w, h);
    return false;
  }
  kind_ = check.Kind;
  // Only a WMF keeps its bytes, since Draw replays them at each size; an EMF keeps only the SVG.
  if (kind_ == kvmetafile::TKvMetafileKind::Wmf) wmf_ = check.Data;
  unitsPerInch_ = check.UnitsPerInch;
  hasFrame_ = check.HasFrame;
  frame_[0] = check.FrameLeft;
  frame_[1] = check.FrameTop;
  frame_[2] = check.FrameRight;
  frame_[3] = check.FrameBottom;
  svg_ = std::move(svg.Svg);
  width_ = int32_t(w);
  height_ = int32_t(h);
  return true;
}

bool TKvMetafile::Draw(TColor background, TKvBitmap& target, std::string& reason) const {
  if (Enhanced())
    return kvmetafile::DrawSvg(svg_, hasFrame_ ? frame_ : nullptr, background, target, reason);
  // A WMF is replayed by libwmf in a child at the target's size.
  const int32_t w = target.Width(), h = target.Height();
  const kvmetafile::TKvSvgResult drawn = kvmetafile::RunInChild(
      [&] {
        return kvmetafile::WmfRender(wmf_, hasFrame_ ? frame_ : nullptr, unitsPerInch_, w, h,
                                     background);
      },
      "WMF");
  // Here Svg carries raw rows: 100 x 50 pixels must arrive as exactly 15000 bytes, else the
  // drawing is refused.
  if (!drawn.Ok || drawn.Svg.size() != size_t(w) * size_t(h) * 3) {
    reason = drawn.Ok ? "WMF: the drawing came back incomplete" : drawn.Reason;
    return false;
  }
  TKvRowWriter rows(target, kvAccessWrite);
  for (int y = 0; y < h; ++y)
    std::memcpy(rows.Row(y), drawn.Svg.data() + size_t(y) * size_t(w) * 3, size_t(w) * 3);
  return true;
}

void ImportMetafile(TKvMetafile& metafile, TKvBitmap& image, TKvIOParams& params, TColor background,
                    int32_t width, int32_t height, bool withTransparency,
                    TKvProgressRec& progress) {
  // The abort flag is cleared first; a zero width or height then returns without touching image or
  // params.
  if (progress.Aborting != nullptr) *progress.Aborting = false;
  if (width == 0 || height == 0) return;
  params.ClearMetadata();
  const int64_t ownWidth = metafile.Width(), ownHeight = metafile.Height();
  int64_t w = 0, h = 0;
  RequestedSize(width, height, ownWidth, ownHeight, w, h);
  if (w <= 0 || h <= 0) {
    progress.Fail(kNoSize);
    return;
  }
  LimitSides(w, h);
  if (w <= 0 || h <= 0) {
    progress.Fail(kNoSize);
    return;
  }
  // From here the metafile reports the rendered size rather than its own.
  metafile.SetWidth(int32_t(w));
  metafile.SetHeight(int32_t(h));
  if (!kvgate::PassSizeGate(progress, w, h, kv24RGB, std::numeric_limits<int64_t>::max())) return;
  if (!image.AllocateImage(int(w), int(h), kv24RGB)) {
    progress.Fail(kvreason::NoMemory(w, h, image.AllocationError()));
    return;
  }
  params.FileType = metafile.FileType();
  params.BitsPerSample = 8;
  params.SamplesPerPixel = 3;
  params.Width = int32_t(w);
  params.Height = int32_t(h);
  params.StoredWidth = int32_t(ownWidth);
  params.StoredHeight = int32_t(ownHeight);
  // An own size of 0 reports kKvMetafileDpi.
  params.SetDpiX(RenderedDpi(w, ownWidth));
  params.SetDpiY(RenderedDpi(h, ownHeight));
  params.FreeColorMap();

  std::string reason;
  if (!metafile.Draw(background, image, reason)) {
    progress.Fail(reason);
    return;
  }
  image.DropAlphaPlane(false, 0);
  if (!withTransparency) return;
  // The keyed pass draws into a separate bitmap of the same size; pixels the drawing leaves
  // untouched keep the key colour and get alpha 0.
  TKvBitmap keyed;
  if (!keyed.AllocateImage(int(w), int(h), kv24RGB)) {
    progress.Fail(kvreason::NoMemory(w, h, keyed.AllocationError()));
    return;
  }
  if (!metafile.Draw(kKvMetafileKeyColour, keyed, reason)) {
    progress.Fail(reason);
    return;
  }
  if (!DeriveAlpha(keyed, image)) progress.Fail(kvreason::NoMemory(w, h, image.AllocationError()));
}

namespace {

// The whole stream, or false with a reason.
bool ReadAll(TKvStream& stream, std::vector<uint8_t>& bytes, TKvProgressRec& progress) {
  // Counted from the current position; an empty rest or one beyond kKvMetafileMaxFileBytes is
  // refused before any allocation.
  const int64_t size = stream.Size() - stream.Position();
  if (size <= 0) {
    progress.Fail("empty file");
    return false;
  }
  if (size > kKvMetafileMaxFileBytes) {
    progress.Fail("metafile too large (" + std::to_string(size) + " bytes)");
    return false;
  }
  bytes.resize(size_t(size));
  if (!stream.ReadExact(bytes.data(), bytes.size())) {
    progress.Fail(kvreason::Truncated("read error"));
    return false;
  }
  return true;
}

}  // namespace

void LoadMetafile(TKvStream& stream, TKvBitmap& image, TKvIOParams& params, TColor background,
                  int32_t width, int32_t height, bool withTransparency, TKvProgressRec& progress) {
  std::vector<uint8_t> bytes;
  if (!ReadAll(stream, bytes, progress)) return;
  TKvMetafile metafile;
  std::string reason;
  if (!metafile.LoadFromBytes(bytes, reason)) {
    progress.Fail(reason);
    return;
  }
  ImportMetafile(metafile, image, params, background, width, height, withTransparency, progress);
}

namespace {

void ReadMetafile(TKvStream& stream, TKvBitmap& image, TKvIOParams& params, bool previewOnly,
                  TKvProgressRec& progress) {
  if (!previewOnly) {
    // -1, -1 asks for the own size, with transparency on the progress record's background.
    LoadMetafile(stream, image, params, progress.Background, -1, -1, true, progress);
    return;
  }
  // The header only: kind and own size, without drawing.
  std::vector<uint8_t> bytes;
  if (!ReadAll(stream, bytes, progress)) return;
  const kvmetafile::TKvMetafileCheck check = kvmetafile::CheckMetafile(bytes, kKvMetafileDpi);
  if (!check.Ok) {
    progress.Fail(check.Reason);
    return;
  }
  params.FileType = check.Kind == kvmetafile::TKvMetafileKind::Emf ? kvftEMF : kvftWMF;
  // The own size as recorded (a WMF without placeable header records none: 0), and the size a
  // load renders at.
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  // Clamped to int32 before narrowing; a WMF without placeable header reports 0, which LimitSides
  // leaves at 0.
  int64_t w = std::min(check.Width, kMax), h = std::min(check.Height, kMax);
  params.StoredWidth = int32_t(w);
  params.StoredHeight = int32_t(h);
  LimitSides(w, h);
  params.Width = int32_t(w);
  params.Height = int32_t(h);
}

}  // namespace

TKvCodec KvMetafileCodec() {
  TKvCodec codec;
  codec.FileType = kvftWMF;
  // Only Read is set, so there is no writer; one entry serves both kinds, FileType being set from
  // content.
  codec.Read = ReadMetafile;
  return codec;
}
