// Coding and decoding a scanned bilevel page (A4 at 300 dpi, 2480 x 3508, slightly skewed text)
// with the CCITT fax coders of the TIFF codec, one strip per page, in every scheme.
#include <benchmark/benchmark.h>

#include <vector>

#include "image/kvbitmap.h"
#include "io/codecs/tiff/kvfax.h"
#include "io/kvlibrary.h"
#include "io/kvstream.h"
#include "synthpage.h"

namespace {

// A4 at 300 dots per inch, in pixels; a scan's usual small skew.
constexpr int kPageWidth = 2480, kPageHeight = 3508;
constexpr double kSkewDegrees = 1.3;

struct TScheme {
  TKvFaxScheme Scheme;
  bool TwoD;
};
const TScheme kSchemes[] = {{TKvFaxScheme::kModifiedHuffman, false},
                            {TKvFaxScheme::kGroup3, false},
                            {TKvFaxScheme::kGroup3, true},
                            {TKvFaxScheme::kGroup4, false}};

// The page's rows with set bits black, as the encoders take them.
const std::vector<std::vector<uint8_t>>& PageRows() {
  static const std::vector<std::vector<uint8_t>> rows = [] {
    KvInitLibrary();
    TKvSynthPage spec;
    spec.Width = kPageWidth;
    spec.Height = kPageHeight;
    spec.Format = kv1g;
    spec.SkewDegrees = kSkewDegrees;
    TKvBitmap page;
    KvDrawSynthPage(spec, page);
    std::vector<std::vector<uint8_t>> out;
    const size_t bytes = (kPageWidth + 7) / 8;
    for (int y = 0; y < kPageHeight; ++y) {
      const uint8_t* row = page.RowPtr(y);
      std::vector<uint8_t> black(bytes);
      for (size_t i = 0; i < bytes; ++i) black[i] = uint8_t(~row[i]);
      out.push_back(std::move(black));
    }
    return out;
  }();
  return rows;
}

std::vector<uint8_t> Encode(const TScheme& s) {
  TKvFaxEncodeState state;
  KvFaxBeginEncode(state, 1, kPageWidth);
  TKvMemoryStream out;
  for (const auto& row : PageRows()) {
    switch (s.Scheme) {
      case TKvFaxScheme::kModifiedHuffman:
        KvEncodeMHRow(state, row, kPageWidth, out);
        break;
      case TKvFaxScheme::kGroup3:
        if (s.TwoD) {
          KvEncodeG3Row2D(state, row, kPageWidth, out);
        } else {
          KvEncodeG3Row(state, row, kPageWidth, out);
        }
        break;
      case TKvFaxScheme::kGroup4:
        KvEncodeG4Row(state, row, kPageWidth, out);
        break;
    }
  }
  KvFaxFlushStrip(state, s.Scheme, s.TwoD, out);
  return out.TakeBytes();
}

void BM_FaxEncodePage(benchmark::State& bench) {
  const TScheme& s = kSchemes[bench.range(0)];
  PageRows();
  size_t size = 0;
  for (auto _ : bench) {
    const std::vector<uint8_t> coded = Encode(s);
    size = coded.size();
    benchmark::DoNotOptimize(coded.data());
  }
  bench.counters["coded_bytes"] = double(size);
  bench.SetItemsProcessed(bench.iterations() * kPageHeight);
}

void BM_FaxDecodePage(benchmark::State& bench) {
  const TScheme& s = kSchemes[bench.range(0)];
  const std::vector<uint8_t> coded = Encode(s);
  std::vector<uint8_t> row((kPageWidth + 7) / 8);
  for (auto _ : bench) {
    TKvFaxDecodeState state;
    KvFaxBeginStrip(state, coded, 1, kPageWidth);
    for (int y = 0; y < kPageHeight; ++y) {
      KvFaxDecodeRow(state, s.Scheme, s.TwoD, s.TwoD, kPageWidth, row);
      benchmark::DoNotOptimize(row.data());
    }
  }
  bench.SetItemsProcessed(bench.iterations() * kPageHeight);
}

// Arguments: 0 modified Huffman, 1 Group 3 1D, 2 Group 3 2D, 3 Group 4.
BENCHMARK(BM_FaxEncodePage)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FaxDecodePage)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
