// The per-page steps on generated pages: measuring puts the page back as loaded, and a page
// measured on one document and turned on another comes out as it does on one document; steps
// that cannot get their pictures under lowered page limits leave the page and say why.
#include "app/pagesteps.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "deskew/finemeasure.h"
#include "deskew/kvview.h"
#include "deskew/rotate.h"
#include "image/kvlimits.h"
#include "synthpage.h"

namespace {

// Loads a page into a document as a load through the I/O would (the image, then Update).
void DrawInto(TKvView& doc, TKvPixFormat format, double angle, bool withAlpha) {
  TKvSynthPage page;
  page.Width = 360;
  page.Height = 300;
  page.Format = format;
  page.SkewDegrees = angle;
  page.Seed = 7;
  page.GlyphPixels = 2;
  ASSERT_TRUE(KvDrawSynthPage(page, doc.Bitmap()));
  if (withAlpha) {
    // A half-transparent band across the page, as a rendered page with transparency has.
    TKvBitmap* alpha = doc.Bitmap().AlphaPlane();
    ASSERT_NE(alpha, nullptr);
    for (int y = 100; y < 140; ++y) {
      for (int x = 0; x < alpha->Width(); ++x) alpha->SetByte(x, y, 128);
    }
    doc.Bitmap().AlphaIsOpaque = false;
  }
  doc.Update();
}

// Geometry, palette and the meaningful bytes of every row, of the image and of its alpha plane.
std::string Fingerprint(const TKvBitmap& b) {
  std::string s = std::to_string(b.Width()) + "x" + std::to_string(b.Height()) + "/" +
                  std::to_string(int(b.PixelFormat())) + "/p" + std::to_string(b.PaletteLength());
  for (int i = 0; i < b.PaletteLength(); ++i) {
    const TKvRGB c = b.GetPaletteEntry(i);
    s.append(reinterpret_cast<const char*>(&c), sizeof c);
  }
  const size_t rowBytes = (size_t(b.Width()) * size_t(b.BitCount()) + 7) / 8;
  for (int y = 0; y < b.Height(); ++y) {
    s.append(reinterpret_cast<const char*>(b.RowPtr(y)), rowBytes);
  }
  if (const TKvBitmap* alpha = b.ExistingAlphaPlane()) s += "|alpha:" + Fingerprint(*alpha);
  return s;
}

struct TTurnCase {
  TKvPixFormat Format;
  double Angle;
  bool Alpha;
};

TEST(PageStepsTest, TurningOnASecondDocumentGivesTheSamePageAsOnTheFirst) {
  const TTurnCase cases[] = {
      {kv8g, 2.5, false},    {kv1g, -3.2, false}, {kv24RGB, 1.7, false},
      {kv24RGB, -2.4, true}, {kv8g, 0.0, false},  // no turn: the page must still arrive whole
  };
  const TKvDeskewSettings settings;
  for (const TTurnCase& c : cases) {
    SCOPED_TRACE(std::to_string(int(c.Format)) + " " + std::to_string(c.Angle));
    TKvView one;
    DrawInto(one, c.Format, c.Angle, c.Alpha);
    const double angleOne = KvMeasurePage(one, settings);
    EXPECT_EQ(KvTurnAndCut(one, angleOne), "");

    TKvView measuring, turning;
    DrawInto(measuring, c.Format, c.Angle, c.Alpha);
    const std::string loaded = Fingerprint(measuring.Bitmap());
    const double angleTwo = KvMeasurePage(measuring, settings);
    KvCopyPage(measuring, turning);
    EXPECT_EQ(KvTurnAndCut(turning, angleTwo), "");

    EXPECT_EQ(angleTwo, angleOne);
    EXPECT_NEAR(angleTwo, c.Angle, 0.25);
    EXPECT_EQ(turning.Background, clWhite);
    EXPECT_TRUE(Fingerprint(turning.Bitmap()) == Fingerprint(one.Bitmap()));
    // The measuring document keeps the page as loaded, ready for the next step or page.
    EXPECT_TRUE(Fingerprint(measuring.Bitmap()) == loaded);
  }
}

// The user interface gets its events with the page cropped to its inner part, then with the
// full page back; afterwards the page is exactly as loaded.
TEST(PageStepsTest, MeasuringPumpsAfterTheCropAndTheRestoreAndPutsThePageBack) {
  TKvView doc;
  DrawInto(doc, kv8g, -2.0, false);
  const std::string loaded = Fingerprint(doc.Bitmap());
  std::vector<std::pair<int, int>> sizesAtPump;
  const double angle = KvMeasurePage(doc, TKvDeskewSettings{}, [&] {
    sizesAtPump.emplace_back(doc.Bitmap().Width(), doc.Bitmap().Height());
  });
  EXPECT_NEAR(angle, -2.0, 0.25);
  // 360 x 300 has margins of 36 and 30 on every side.
  const std::vector<std::pair<int, int>> expected = {{288, 240}, {360, 300}};
  EXPECT_EQ(sizesAtPump, expected);
  EXPECT_TRUE(Fingerprint(doc.Bitmap()) == loaded);

  // Measuring alone leaves the page cropped, so a caller that only measures skips the restore.
  EXPECT_EQ(KvMeasureInnerPart(doc, TKvDeskewSettings{}), angle);
  EXPECT_EQ(doc.Bitmap().Width(), 288);
  KvRestorePage(doc);
  EXPECT_TRUE(Fingerprint(doc.Bitmap()) == loaded);
}

// A page whose load left the document empty measures 0 and stays empty: the undo copy that an
// earlier page left behind must not come back in its place.
TEST(PageStepsTest, EmptyPageMeasuresZeroAndGetsNoEarlierPageBack) {
  TKvView doc;
  DrawInto(doc, kv8g, 3.0, false);
  EXPECT_EQ(KvTurnAndCut(doc, KvMeasurePage(doc, TKvDeskewSettings{})), "");
  doc.Bitmap().FreeImage();
  doc.Update();
  std::string failure = "stale";
  EXPECT_EQ(KvMeasurePage(doc, TKvDeskewSettings{}, {}, &failure), 0.0);
  EXPECT_EQ(failure, "") << "an empty page is no failure to measure";
  EXPECT_TRUE(doc.Bitmap().IsEmpty());
  failure = "stale";
  EXPECT_EQ(KvMeasureInnerPart(doc, TKvDeskewSettings{}, {}, &failure), 0.0);
  EXPECT_EQ(failure, "");
  EXPECT_TRUE(doc.Bitmap().IsEmpty());
  EXPECT_EQ(KvTurnAndCut(doc, 2.0), "") << "nor to turn";
}

// Under the page's own pixels as the limit the page is measured, but its turned canvas is
// refused: the page stays as loaded, neither turned nor cut.
TEST(PageStepsTest, TurnWhoseCanvasIsRefusedLeavesThePageAndSaysWhy) {
  TKvView doc;
  DrawInto(doc, kv8g, 2.5, false);
  const std::string loaded = Fingerprint(doc.Bitmap());
  const TKvPageLimitsOverride limits({360 * 300, kKvDefaultMaxPageBytes});
  std::string failure = "stale";
  const double angle = KvMeasurePage(doc, TKvDeskewSettings{}, {}, &failure);
  EXPECT_EQ(failure, "");
  EXPECT_NEAR(angle, 2.5, 0.25);
  int canvasWidth, canvasHeight;
  KvRotatedSize(360, 300, angle, canvasWidth, canvasHeight);
  EXPECT_EQ(KvTurnAndCut(doc, angle), "image too large (" + std::to_string(canvasWidth) + " x " +
                                          std::to_string(canvasHeight) + " pixels)");
  EXPECT_TRUE(Fingerprint(doc.Bitmap()) == loaded);
}

// Under the page's own bytes as the limit, the colour copy that the outlines of a black-and-white
// page are found on is refused: the measurement says so, and the page is put back all the same.
TEST(PageStepsTest, MeasurementWhosePicturesAreRefusedSaysWhyAndPutsThePageBack) {
  TKvView doc;
  DrawInto(doc, kv1g, -3.0, false);
  const std::string loaded = Fingerprint(doc.Bitmap());
  const TKvPageLimitsOverride limits(
      {kKvDefaultMaxPagePixels, int64_t(doc.Bitmap().RowLength()) * doc.Bitmap().Height()});
  const std::string reason = "image too large (252 x 210 pixels)";  // the measured part
  std::string failure;
  EXPECT_EQ(KvMeasurePage(doc, TKvDeskewSettings{}, {}, &failure), 0.0);
  EXPECT_EQ(failure, reason);
  EXPECT_TRUE(Fingerprint(doc.Bitmap()) == loaded);
  failure.clear();
  EXPECT_EQ(KvMeasureInnerPart(doc, TKvDeskewSettings{}, {}, &failure), 0.0);
  EXPECT_EQ(failure, reason);
  EXPECT_EQ(doc.Bitmap().Width(), 288) << "left cropped, as a measurement alone leaves it";
}

}  // namespace

namespace {

// Pages one pixel high or wide are not turned and keep every pixel: the crop to the inner part
// must not survive the measurement.
TEST(PageStepsTest, PagesOfOneRowOrColumnKeepTheirSize) {
  const struct { int Width, Height; } sizes[] = {{600, 1}, {1, 600}, {1, 1}, {2, 600}, {600, 2}};
  for (const auto& size : sizes) {
    for (TKvPixFormat format : {kv1g, kv8g, kv24RGB}) {
      TKvView doc;
      ASSERT_TRUE(doc.Bitmap().AllocateImage(size.Width, size.Height, format));
      doc.Bitmap().FillWith(0);
      doc.Update();
      const std::string before = Fingerprint(doc.Bitmap());
      const double angle = KvMeasurePage(doc, TKvDeskewSettings{});
      EXPECT_EQ(angle, 0.0);
      EXPECT_EQ(KvTurnAndCut(doc, angle), "");
      EXPECT_EQ(Fingerprint(doc.Bitmap()), before)
          << size.Width << "x" << size.Height << " format " << int(format);
    }
  }
}

}  // namespace
// With both switches off the steps are the classic sequence, angle and pixels alike; with the
// fine measurement on, a known angle is found to a tenth and a blank page is left with the note.
TEST(PageStepsFine, ClassicWhenOffFineWhenOn) {
  TKvSynthPage spec;
  spec.Width = 700;
  spec.Height = 900;
  spec.Format = kv8g;
  spec.SkewDegrees = 3.37;
  TKvBitmap page;
  ASSERT_TRUE(KvDrawSynthPage(spec, page));

  TKvView steps, manual;
  steps.Bitmap().CopyFrom(page);
  manual.Bitmap().CopyFrom(page);
  TKvDeskewSettings off;
  TKvMeasureDetails details;
  const double angle = KvMeasurePage(steps, off, {}, nullptr, &details);
  EXPECT_FALSE(details.Fine);
  EXPECT_EQ(KvTurnAndCut(steps, angle, off.Smooth), "");
  const int x1 = KvPageMargin(700), y1 = KvPageMargin(900);
  manual.SelectionBase = kvsbBitmap;
  manual.Select(x1, y1, 700 - x1, 900 - y1, kvSelectReplace);
  manual.Proc().CropSel(false);
  const double classic = manual.Proc().DetectSkew(500, 40, 0.1, true);
  manual.Proc().Undo(false);
  manual.Background = clWhite;
  ASSERT_TRUE(manual.Proc().RotateAndCrop(classic));
  EXPECT_EQ(angle, classic);
  ASSERT_EQ(steps.Bitmap().Width(), manual.Bitmap().Width());
  ASSERT_EQ(steps.Bitmap().Height(), manual.Bitmap().Height());
  for (int y = 0; y < steps.Bitmap().Height(); ++y)
    ASSERT_EQ(std::memcmp(steps.Bitmap().RowPtr(y), manual.Bitmap().RowPtr(y),
                          size_t(steps.Bitmap().Width())),
              0);

  TKvView fine;
  fine.Bitmap().CopyFrom(page);
  TKvDeskewSettings on;
  on.Fine = on.Smooth = true;
  const double fineAngle = KvMeasurePage(fine, on, {}, nullptr, &details);
  EXPECT_TRUE(details.Fine);
  EXPECT_EQ(details.ClassicAngle, classic);
  EXPECT_NEAR(fineAngle, 3.37, 0.1);
  EXPECT_GE(details.Confidence, kKvFineMinConfidence);
  EXPECT_EQ(details.Note(), "");

  TKvView blank;
  blank.Bitmap().AllocateImage(300, 400, kv24RGB);
  blank.Bitmap().FillWith(double(clWhite));
  EXPECT_EQ(KvMeasurePage(blank, on, {}, nullptr, &details), 0);
  EXPECT_TRUE(details.LeftUnturned);
  EXPECT_EQ(details.Note(), "not turned: no clear text lines");
}

namespace {

// The classic sequence: KvMeasureInnerPart then KvRestorePage, with its pump sizes and reason.
struct TMeasured {
  double Angle = 0;
  std::string Failure;
  std::vector<std::pair<int, int>> PumpSizes;
  std::string Page;
};

TMeasured MeasureBothWays(TKvPixFormat format, bool alpha, bool aside) {
  TMeasured m;
  TKvView doc;
  DrawInto(doc, format, -2.6, alpha);
  auto pump = [&] { m.PumpSizes.emplace_back(doc.Bitmap().Width(), doc.Bitmap().Height()); };
  if (aside) {
    m.Angle = KvMeasureInnerPartAndRestore(doc, TKvDeskewSettings{}, pump, &m.Failure);
  } else {
    m.Angle = KvMeasureInnerPart(doc, TKvDeskewSettings{}, pump, &m.Failure);
    KvRestorePage(doc);
  }
  m.Page = Fingerprint(doc.Bitmap());
  return m;
}

}  // namespace

// Measuring with the page held aside gives the classic sequence's angle, reason, pumps and page,
// for every format (gray measured in gray, the others through the processor), with and without
// alpha, and under limits that refuse the colour pictures of a gray or bilevel page.
TEST(PageStepsTest, MeasuringWithThePageAsideIsTheClassicSequence) {
  const struct {
    TKvPixFormat Format;
    bool Alpha;
    int64_t BytesPerPixelLimit;  // 0: default limits; else bytes per pixel of the page allowed
  } cases[] = {
      {kv8g, false, 0},   {kv1g, false, 0}, {kv24RGB, false, 0}, {kv8g, true, 0},
      {kv24RGB, true, 0}, {kv8g, false, 1}, {kv1g, false, 1},    {kv8g, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(int(c.Format)) + (c.Alpha ? " alpha" : "") + " limit " +
                 std::to_string(c.BytesPerPixelLimit));
    std::optional<TKvPageLimitsOverride> limits;
    if (c.BytesPerPixelLimit > 0)
      limits.emplace(TKvPageLimits{kKvDefaultMaxPagePixels, 360 * 300 * c.BytesPerPixelLimit});
    const TMeasured classic = MeasureBothWays(c.Format, c.Alpha, false);
    const TMeasured aside = MeasureBothWays(c.Format, c.Alpha, true);
    EXPECT_EQ(aside.Angle, classic.Angle);
    EXPECT_EQ(aside.Failure, classic.Failure);
    EXPECT_EQ(aside.PumpSizes, classic.PumpSizes);
    EXPECT_TRUE(aside.Page == classic.Page);
    if (c.BytesPerPixelLimit == 0) {
      EXPECT_EQ(aside.Failure, "");
      EXPECT_NEAR(aside.Angle, -2.6, 0.25);
    }
  }
}
