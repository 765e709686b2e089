// The image job's steps one by one on an A4 page at 300 dots per inch (2480 x 3508), a bilevel
// page in CCITT G4 and a gray page in LZW as the whole-process figures (tiff_bench.sh) take them,
// so that their time can be put down step by step:
//   Load       the TIFF read (G4 decoding; LZW decoding, the gray page held as kv8g)
//   Classic    the classic measurement of the inner part and the page put back: through the
//              processor's undo copy (KvMeasureInnerPart + KvRestorePage), and with the page
//              held aside (KvMeasureInnerPartAndRestore, what the jobs call)
//   Fine       the fine measurement of the whole page
//   Turn       the turn and cut: RotateAndCrop (canvas, cut, undo copies) and TurnAndCut (what
//              the jobs call), nearest pixel for kv1g, blended for gray as the defaults ask
//   Save       the TIFF write in the page's own compression
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "app/pagesteps.h"
#include "deskew/kvproc.h"
#include "deskew/kvview.h"
#include "io/kvio.h"
#include "io/kvlibrary.h"
#include "synthpage.h"

namespace {

constexpr int kPageWidth = 2480;
constexpr int kPageHeight = 3508;
constexpr double kSkewDegrees = 1.7;

std::string Folder() {
  static const std::string folder = [] {
    KvInitLibrary();
    const auto dir = std::filesystem::temp_directory_path() / "kv-bench-page-steps";
    std::filesystem::create_directories(dir);
    return dir.string();
  }();
  return folder;
}

// The source file of a kind: "g4" (kv1g in G4) or "lzw" (kv8g in LZW), written once.
std::string Source(bool bilevel) {
  const std::string path = Folder() + (bilevel ? "/g4.tif" : "/lzw.tif");
  if (!std::filesystem::exists(path)) {
    TKvIO io;
    TKvSynthPage spec;
    spec.Width = kPageWidth;
    spec.Height = kPageHeight;
    spec.Format = bilevel ? kv1g : kv8g;
    spec.SkewDegrees = kSkewDegrees;
    spec.Seed = 41;
    KvDrawSynthPage(spec, *io.TargetImage());
    io.Params.BitsPerSample = bilevel ? 1 : 8;
    io.Params.SamplesPerPixel = 1;
    io.Params.Tiff.Compression = bilevel ? tcG4Fax : tcLZW;
    io.Params.Tiff.Photometric = tpBlackIsZero;
    io.SaveToFile(path);
  }
  return path;
}

// The document loaded as the image job loads it.
void LoadInto(TKvView& view, bool bilevel) {
  TKvIO& io = ViewIO(view);
  io.Params.IsNativeGray = true;
  io.LoadFromFile(Source(bilevel));
}

// Runs `step` on a freshly loaded document each iteration; the load is not timed.
template <class Step>
void OnLoadedPage(benchmark::State& state, bool bilevel, const Step& step) {
  TKvView view;
  LoadInto(view, bilevel);
  TKvBitmap page;
  page.CopyFrom(view.Bitmap());
  for (auto _ : state) {
    state.PauseTiming();
    view.Bitmap().CopyFrom(page);
    view.Update();
    state.ResumeTiming();
    step(view);
    benchmark::DoNotOptimize(view.Bitmap().RowPtr(0));
  }
}

TKvDeskewSettings Defaults() {
  TKvDeskewSettings settings;
  settings.Fine = true;
  settings.Smooth = true;
  return settings;
}

void Load(benchmark::State& state, bool bilevel) {
  Source(bilevel);
  TKvView view;
  for (auto _ : state) {
    LoadInto(view, bilevel);
    benchmark::DoNotOptimize(view.Bitmap().RowPtr(0));
  }
}

void ClassicThroughUndo(benchmark::State& state, bool bilevel) {
  OnLoadedPage(state, bilevel, [](TKvView& view) {
    KvMeasureInnerPart(view, Defaults());
    KvRestorePage(view);
  });
}

void ClassicPageAside(benchmark::State& state, bool bilevel) {
  OnLoadedPage(state, bilevel,
               [](TKvView& view) { KvMeasureInnerPartAndRestore(view, Defaults()); });
}

void Fine(benchmark::State& state, bool bilevel) {
  OnLoadedPage(state, bilevel,
               [](TKvView& view) { KvMeasureFine(view, Defaults(), kSkewDegrees); });
}

void TurnRotateAndCrop(benchmark::State& state, bool bilevel) {
  OnLoadedPage(state, bilevel, [](TKvView& view) {
    view.Background = clWhite;
    view.Proc().RotateAndCrop(-kSkewDegrees, true);
  });
}

void TurnAndCut(benchmark::State& state, bool bilevel) {
  OnLoadedPage(state, bilevel, [](TKvView& view) { KvTurnAndCut(view, -kSkewDegrees, true); });
}

void Save(benchmark::State& state, bool bilevel) {
  TKvView view;
  LoadInto(view, bilevel);
  const std::string out = Folder() + (bilevel ? "/out-g4.tif" : "/out-lzw.tif");
  for (auto _ : state) ViewIO(view).SaveToFile(out);
}

#define KV_STEP(fn)                                                              \
  BENCHMARK_CAPTURE(fn, g4, true)->Unit(benchmark::kMillisecond)->UseRealTime(); \
  BENCHMARK_CAPTURE(fn, lzw, false)->Unit(benchmark::kMillisecond)->UseRealTime();
KV_STEP(Load)
KV_STEP(ClassicThroughUndo)
KV_STEP(ClassicPageAside)
KV_STEP(Fine)
KV_STEP(TurnRotateAndCrop)
KV_STEP(TurnAndCut)
KV_STEP(Save)
#undef KV_STEP

}  // namespace

BENCHMARK_MAIN();
