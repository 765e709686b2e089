// The fine measurement on generated scans of known skew: text of several layouts and sizes,
// bilevel and colour, across +-15 degrees in hundredths; pages without text lines are left alone.
#include "deskew/finemeasure.h"

#include <gtest/gtest.h>

#include <cmath>

#include "variedpage.h"

namespace {

// The goal: every page with text lines within a tenth of a degree.
constexpr double kMaxError = 0.1;
constexpr double kHalfRange = 20;  // the program's default angle range of 40 degrees

// Small pages (150 dpi, A5-sized) keep the tests fast; full-size pages are the benchmark's.
TKvVariedPage SmallPage(TKvPageKind kind, TKvPixFormat format, double skew, uint32_t seed) {
  TKvVariedPage p;
  p.Width = 874;
  p.Height = 1240;
  p.Dpi = 150;
  p.Kind = kind;
  p.Format = format;
  p.SkewDegrees = skew;
  p.Seed = seed;
  return p;
}

TKvFineSkew Measure(const TKvVariedPage& spec) {
  TKvBitmap page;
  EXPECT_TRUE(KvDrawVariedPage(spec, page));
  const int mx = page.Width() / 20, my = page.Height() / 20;
  return KvMeasureSkewFine(page, {mx, my, page.Width() - 2 * mx, page.Height() - 2 * my},
                           kHalfRange);
}

struct TCase {
  TKvPageKind Kind;
  TKvPixFormat Format;
  double Skew;
};

class FineKnownAngle : public ::testing::TestWithParam<TCase> {};

TEST_P(FineKnownAngle, WithinATenthAndClear) {
  const TCase c = GetParam();
  const TKvFineSkew f = Measure(SmallPage(c.Kind, c.Format, c.Skew, 11));
  EXPECT_TRUE(f.Clear()) << "confidence " << f.Confidence;
  EXPECT_NEAR(f.Angle, c.Skew, kMaxError);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, FineKnownAngle,
    ::testing::Values(
        TCase{TKvPageKind::Text, kv1g, -14.87}, TCase{TKvPageKind::Text, kv24RGB, 0.37},
        TCase{TKvPageKind::Text, kv8g, 9.03}, TCase{TKvPageKind::Columns, kv1g, 3.71},
        TCase{TKvPageKind::Table, kv1g, -0.83}, TCase{TKvPageKind::Table, kv24RGB, 12.66},
        TCase{TKvPageKind::PhotoText, kv24RGB, -2.19}, TCase{TKvPageKind::PhotoText, kv1g, 14.91},
        TCase{TKvPageKind::Title, kv1g, 5.55}, TCase{TKvPageKind::Title, kv24RGB, -11.08},
        TCase{TKvPageKind::Note, kv24RGB, 1.01}, TCase{TKvPageKind::Note, kv1g, -7.77}));

TEST(FineMeasure, BorderNoiseAndBlurStillMeasure) {
  struct TDirt {
    TKvPageKind Kind;
    TKvPixFormat Format;
    int Border;
    double Noise;
    int Blur;
    double Skew;
  };
  // The short notes: three lines in a fog of speckles, which used to sink below the confidence
  // threshold.
  for (const TDirt d : {TDirt{TKvPageKind::Text, kv8g, 40, 0, 0, 2.34},
                        TDirt{TKvPageKind::Text, kv8g, 0, 0.01, 0, -4.56},
                        TDirt{TKvPageKind::Text, kv8g, 0, 0, 2, 7.89},
                        TDirt{TKvPageKind::Note, kv8g, 0, 0.01, 0, 6.98},
                        TDirt{TKvPageKind::Note, kv1g, 0, 0.008, 0, -4.4}}) {
    TKvVariedPage spec = SmallPage(d.Kind, d.Format, d.Skew, 5);
    spec.BorderPixels = d.Border;
    spec.NoiseFraction = d.Noise;
    spec.BlurRadius = d.Blur;
    const TKvFineSkew f = Measure(spec);
    EXPECT_TRUE(f.Clear()) << d.Skew << " confidence " << f.Confidence;
    EXPECT_NEAR(f.Angle, d.Skew, kMaxError) << "border " << d.Border << " noise " << d.Noise;
  }
}

// Large, short lines give each half of the page a broad peak; the whole width places it.
TEST(FineMeasure, TitlePagesArePlacedByTheWholeWidth) {
  constexpr double kTitleError = 0.05;
  for (uint32_t seed : {3u, 5u})
    EXPECT_NEAR(Measure(SmallPage(TKvPageKind::Title, kv1g, 3.14, seed)).Angle, 3.14, kTitleError)
        << "seed " << seed;
}

TEST(FineMeasure, BlankSpeckledAndPhotoPagesHaveNoClearLines) {
  const TKvFineSkew blank = Measure(SmallPage(TKvPageKind::Blank, kv24RGB, 3, 1));
  EXPECT_FALSE(blank.Clear());
  EXPECT_EQ(blank.Confidence, 0);  // nothing dark at all
  TKvVariedPage noisy = SmallPage(TKvPageKind::Blank, kv8g, 0, 2);
  noisy.NoiseFraction = 0.01;
  const TKvFineSkew speckles = Measure(noisy);
  EXPECT_FALSE(speckles.Clear()) << "confidence " << speckles.Confidence;
  // A photo filling the whole scan (a turned photo print would show its straight edges, which
  // are worth turning by). Dark photo areas touch the measured region's edges: whatever is set
  // aside there must not leave level edges behind. Quarter-size pages: photos are slow to draw.
  for (uint32_t seed = 1; seed <= 6; ++seed)
    for (TKvPixFormat format : {kv24RGB, kv1g}) {
      TKvVariedPage spec = SmallPage(TKvPageKind::PhotoOnly, format, 1.5, seed);
      spec.Width /= 2;
      spec.Height /= 2;
      spec.Dpi /= 2;
      const TKvFineSkew photo = Measure(spec);
      EXPECT_FALSE(photo.Clear()) << "seed " << seed << " format " << int(format) << ": confidence "
                                  << photo.Confidence;
    }
}

// Measured over the whole scan, a black band along its edges (not turned with the page) lies
// inside the region; its level inner edges must not win.
TEST(FineMeasure, ScannerBorderInsideTheRegion) {
  for (const double skew : {0.43, -2.71, 8.8}) {
    TKvVariedPage spec = SmallPage(TKvPageKind::Text, kv1g, skew, 8);
    spec.BorderPixels = 40;
    TKvBitmap page;
    ASSERT_TRUE(KvDrawVariedPage(spec, page));
    const TKvFineSkew f = KvMeasureSkewFine(page, {}, kHalfRange);
    EXPECT_TRUE(f.Clear()) << skew;
    EXPECT_NEAR(f.Angle, skew, kMaxError);
  }
}

// At 150 dpi a coarse sweep's peak can sit well off the true one (two columns whose baselines
// do not meet), and a speckled, blurred page bordered in black that is nearly level must not be
// taken as level.
TEST(FineMeasure, OffsetColumnsAndSpeckledBorderAtLowResolution) {
  EXPECT_NEAR(Measure(SmallPage(TKvPageKind::Columns, kv24RGB, -6.42, 11)).Angle, -6.42, kMaxError);
  TKvVariedPage bordered = SmallPage(TKvPageKind::Text, kv8g, -0.12, 5);
  bordered.BorderPixels = 30;
  bordered.NoiseFraction = 0.005;
  bordered.BlurRadius = 1;
  EXPECT_NEAR(Measure(bordered).Angle, -0.12, kMaxError);
}

TEST(FineMeasure, GrayPageReadsTheSameInEveryGrayAndColourFormat) {
  TKvBitmap gray;
  ASSERT_TRUE(KvDrawVariedPage(SmallPage(TKvPageKind::Text, kv8g, -3.33, 4), gray));
  const TKvFineSkew reference = KvMeasureSkewFine(gray, {}, kHalfRange);
  EXPECT_NEAR(reference.Angle, -3.33, kMaxError);
  for (TKvPixFormat format : {kv24RGB, kv32RGB, kv16g}) {
    TKvBitmap other;
    other.CopyFrom(gray);
    other.ChangePixelFormat(format);
    ASSERT_EQ(other.PixelFormat(), format);
    const TKvFineSkew f = KvMeasureSkewFine(other, {}, kHalfRange);
    EXPECT_EQ(f.Angle, reference.Angle) << int(format);
    EXPECT_EQ(f.Confidence, reference.Confidence) << int(format);
  }
}

TEST(FineMeasure, RegionIsClippedAndEmptyInputsGiveNothing) {
  TKvBitmap page;
  ASSERT_TRUE(KvDrawVariedPage(SmallPage(TKvPageKind::Text, kv1g, 1.23, 6), page));
  // A region reaching past the page is clipped to it.
  const TKvFineSkew clipped = KvMeasureSkewFine(page, {-50, -50, 5000, 5000}, kHalfRange);
  EXPECT_NEAR(clipped.Angle, 1.23, kMaxError);
  const TKvFineSkew outside = KvMeasureSkewFine(page, {2000, 0, 10, 10}, kHalfRange);
  EXPECT_EQ(outside.Confidence, 0);
  EXPECT_EQ(outside.Angle, 0);
  TKvBitmap empty;
  EXPECT_EQ(KvMeasureSkewFine(empty, {}, kHalfRange).Confidence, 0);
  EXPECT_EQ(KvMeasureSkewFine(page, {}, 0).Confidence, 0);
  // One thread or several: the same answer.
  EXPECT_EQ(KvMeasureSkewFine(page, {}, kHalfRange, NAN, 1).Angle,
            KvMeasureSkewFine(page, {}, kHalfRange, NAN, 4).Angle);
}

}  // namespace
