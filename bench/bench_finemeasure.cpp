// The fine skew measurement on an A4 page at 300 dpi (2480 x 3508) of one column of text turned
// by 3.3 degrees, measured inside a margin of 5 % each side over +-20 degrees with the classic
// angle as its hint, as the page steps call it. Inputs: a bilevel page (the G4 fax case) and a
// gray one; one thread and two.
#include <benchmark/benchmark.h>

#include "deskew/finemeasure.h"
#include "variedpage.h"

namespace {

constexpr int kPageWidth = 2480, kPageHeight = 3508;  // A4 at 300 dpi
constexpr double kPageSkew = 3.3;                     // degrees, descending to the right
constexpr double kHint = 3.3;                         // what the classic measurement gives
constexpr double kHalfRange = 20;                     // the program's default range of 40
constexpr int kMarginPercent = 5;

const TKvBitmap& Page(TKvPixFormat format) {
  static TKvBitmap bits, gray;
  TKvBitmap& page = format == kv1g ? bits : gray;
  if (page.IsEmpty()) {
    TKvVariedPage spec;
    spec.Width = kPageWidth;
    spec.Height = kPageHeight;
    spec.Dpi = 300;
    spec.Format = format;
    spec.SkewDegrees = kPageSkew;
    spec.Seed = 7;
    KvDrawVariedPage(spec, page);
  }
  return page;
}

void BM_FineMeasure(benchmark::State& state) {
  const TKvBitmap& page = Page(state.range(0) == 1 ? kv1g : kv8g);
  const int mx = page.Width() * kMarginPercent / 100, my = page.Height() * kMarginPercent / 100;
  const TKvFineRegion inner{mx, my, page.Width() - 2 * mx, page.Height() - 2 * my};
  for (auto _ : state) {
    const TKvFineSkew f =
        KvMeasureSkewFine(page, inner, kHalfRange, kHint, unsigned(state.range(1)));
    benchmark::DoNotOptimize(f);
  }
}
// Arguments: bits per pixel of the page (1 or 8), threads.
BENCHMARK(BM_FineMeasure)
    ->Args({1, 1})
    ->Args({1, 2})
    ->Args({8, 1})
    ->Args({8, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
