// Coding and decoding a scanned gray page (A4 at 300 dpi, 2480 x 3508, slightly skewed text) with
// the TIFF LZW coders, in strips of 74 rows as the TIFF writer lays out such a page.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <span>
#include <vector>

#include "image/kvbitmap.h"
#include "io/codecs/common/kvlzw.h"
#include "synthpage.h"

namespace {

constexpr int kPageWidth = 2480, kPageHeight = 3508;
constexpr double kSkewDegrees = 1.3;
constexpr int kRowsPerStrip = 74;

// Draws the gray page once, on first call, and packs its rows without padding, kPageWidth bytes
// each: 2480 x 3508 = 8,699,840 bytes in all.
const std::vector<uint8_t>& PageBytes() {
  static const std::vector<uint8_t> bytes = [] {
    TKvSynthPage spec;
    spec.Width = kPageWidth;
    spec.Height = kPageHeight;
    spec.Format = kv8g;
    spec.SkewDegrees = kSkewDegrees;
    TKvBitmap page;
    KvDrawSynthPage(spec, page);
    std::vector<uint8_t> out;
    for (int y = 0; y < kPageHeight; ++y)
      out.insert(out.end(), page.RowPtr(y), page.RowPtr(y) + kPageWidth);
    return out;
  }();
  return bytes;
}

std::vector<std::vector<uint8_t>> EncodeStrips() {
  const std::vector<uint8_t>& page = PageBytes();
  std::vector<std::vector<uint8_t>> strips;
  // One strip is 74 rows of 2480 bytes; 3508 rows make 47 full strips and a last one of 30 rows,
  // which the min below cuts short.
  const size_t stripBytes = size_t(kPageWidth) * kRowsPerStrip;
  for (size_t at = 0; at < page.size(); at += stripBytes) {
    // A fresh encoder per strip, so each strip's code stands alone.
    TKvLzwEncoder encoder(TKvLzwFlavour::Tiff);
    std::vector<uint8_t> coded;
    const size_t n = std::min(stripBytes, page.size() - at);
    // Rows go to the encoder one at a time, and Finish closes the strip's code.
    for (size_t row = 0; row < n; row += kPageWidth)
      encoder.Encode(std::span(page).subspan(at + row, kPageWidth), coded);
    encoder.Finish(coded);
    strips.push_back(std::move(coded));
  }
  return strips;
}

void Encode(benchmark::State& state) {
  // Builds the page before the timed loop, so its drawing is not measured.
  PageBytes();
  size_t coded = 0;
  for (auto _ : state) {
    const auto strips = EncodeStrips();
    coded = 0;
    for (const auto& s : strips) coded += s.size();
    benchmark::DoNotOptimize(coded);
  }
  state.counters["coded_bytes"] = double(coded);
  // Throughput counts the raw page bytes, not the coded ones.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(PageBytes().size()));
}

void Decode(benchmark::State& state) {
  const auto strips = EncodeStrips();
  // Sized for a full strip of 74 rows, the largest any strip decodes to.
  std::vector<uint8_t> out(size_t(kPageWidth) * kRowsPerStrip);
  for (auto _ : state) {
    for (const auto& s : strips) {
      TKvLzwDecoder decoder(TKvLzwFlavour::Tiff, s);
      benchmark::DoNotOptimize(decoder.Decode(out));
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(PageBytes().size()));
}

BENCHMARK(Encode)->Unit(benchmark::kMillisecond);
BENCHMARK(Decode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
