// Tests of the processing frame: the format check and its candidate table, the region rules,
// analysis and edit frames, the finish events, the undo and redo stores with their temporary-file
// copies, CropSel, Clear and DetectSkew's refusals.
#include "deskew/kvproc.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "deskew/kvview.h"

namespace {

// A pixel colour that tells where the pixel came from (unique for pictures up to 4096 wide/high).
TKvRGB Tag(int x, int y) {
  // Red holds the low byte of x, green the low byte of y, and blue packs bits 8 to 11 of x in its
  // low nibble and bits 8 to 11 of y in its high nibble. For example, Tag(300, 5) is red 44, green
  // 5, blue 1.
  return KvRGB(uint8_t(x & 0xFF), uint8_t(y & 0xFF), uint8_t(((x >> 8) & 0x0F) | ((y >> 8) << 4)));
}

// Gives every pixel its own Tag, so any copy, crop or undo can be checked pixel by pixel against
// the position it came from.
void FillTagged(TKvBitmap& image) {
  for (int y = 0; y < image.Height(); ++y)
    for (int x = 0; x < image.Width(); ++x) image.SetRGB(x, y, Tag(x, y));
}

// The byte wraps modulo 256, so it is unique only up to 16 columns and 16 rows. For example, (17,
// 0) gives 272, stored as 16, the same as (1, 0); the tests only compare each pixel against the
// same formula.
void FillGrayRamp(TKvBitmap& image) {
  for (int y = 0; y < image.Height(); ++y)
    for (int x = 0; x < image.Width(); ++x) image.SetByte(x, y, uint8_t(x * 16 + y));
}

// Records the events of a processor in order: "p<percent>", "f", "u<source>".
struct TEventLog {
  // Events in the order the processor raised them; tests clear it between phases to look at one
  // call at a time.
  std::vector<std::string> Events;
  // Replaces all three callbacks of the processor. The lambdas capture this log, so it must stay
  // alive as long as the processor may raise events; kvuImage shows up as "u1".
  void Attach(TKvProc& proc) {
    proc.OnProgress = [this](void*, int32_t p) { Events.push_back("p" + std::to_string(p)); };
    proc.OnFinishWork = [this](void*) { Events.push_back("f"); };
    proc.OnSaveUndo = [this](void*, TKvUndoSource s) {
      Events.push_back("u" + std::to_string(int(s)));
    };
  }
};

// Undo copies go to temporary files in a folder of the test's own, checked empty afterwards.
class ProcTest : public ::testing::Test {
 protected:
  // mkdtemp rewrites the XXXXXX of the pattern in place and returns null on failure, which stops
  // the test before the folder is used.
  void SetUp() override {
    char pattern[] = "/tmp/kvproc-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    TKvBitmap::SetTempFolder(folder_ + "/");
  }
  // The processors of each test are locals already destroyed here, so any file still in the folder
  // is an undo or redo copy that was never removed. rmdir only removes an empty folder, so such a
  // leak also leaves the folder behind.
  void TearDown() override {
    EXPECT_EQ(FilesInFolder(), 0) << "temporary files left in " << folder_;
    // The temporary folder is a setting of the bitmap class, not of one bitmap, so it is put back
    // before the next test runs.
    TKvBitmap::SetTempFolder("");
    rmdir(folder_.c_str());
  }
  // Counts every entry except "." and ".."; a folder that cannot be opened counts as 0.
  int FilesInFolder() const {
    int count = 0;
    if (DIR* dir = opendir(folder_.c_str())) {
      while (dirent* entry = readdir(dir))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) ++count;
      closedir(dir);
    }
    return count;
  }
  std::string folder_;
};

// ---------------------------------------------------------------------------------------------
// Format check

struct TFormatCase {
  // Format of the image before the check.
  TKvPixFormat From;
  // Candidate set given to CheckPixelFormat.
  TKvPixFormatSet Allowed;
  // Format the image must have after the check.
  TKvPixFormat Expected;
};

// A selection kept as its box while its marks are one rectangle, and as a mask once they are
// not, marks the same pixels: the union of the rectangles, cut by a resize, in a tight box.
TEST(Selection, MarksAreTheRectanglesWhateverTheyAreKeptAs) {
  // Corners of a rectangle in MarkRect's convention: X2 and Y2 are one past the last marked column
  // and row.
  struct TRect {
    int X1, Y1, X2, Y2;
  };
  struct TCase {
    const char* Name;
    std::vector<TRect> Rects;
    // The resize keeps the top-left corner. For example, the case "one, gone in a resize" marks
    // 8..11 x 8..9, which lies wholly outside a 5 x 5 square and leaves an empty selection.
    int ResizeTo;  // 0: no resize; else a square of that side
  };
  const std::vector<TCase> cases = {
      {"none", {}, 0},
      {"one", {{2, 3, 9, 7}}, 0},
      {"one clipped", {{-4, -2, 30, 5}}, 0},
      {"one inside another", {{1, 1, 12, 10}, {3, 3, 5, 5}}, 0},
      {"two apart", {{0, 0, 3, 3}, {8, 6, 12, 9}}, 0},
      {"overlapping", {{2, 2, 8, 8}, {5, 0, 11, 4}}, 0},
      {"one, cut by a resize", {{2, 3, 9, 7}}, 6},
      {"one, gone in a resize", {{8, 8, 12, 10}}, 5},
      {"two, cut by a resize", {{0, 0, 3, 3}, {8, 6, 12, 9}}, 9},
  };
  constexpr int kWidth = 14, kHeight = 11;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TKvSelection sel;
    sel.Reset(kWidth, kHeight);
    // The reference grid is built independently: each rectangle is clipped to 0..13 x 0..10,
    // half-open. For example, "one clipped" {-4, -2, 30, 5} marks columns 0..13 in rows 0..4.
    std::vector<std::vector<bool>> expected(kHeight, std::vector<bool>(kWidth, false));
    for (const TRect& r : c.Rects) {
      sel.MarkRect(r.X1, r.Y1, r.X2, r.Y2);
      for (int y = std::max(r.Y1, 0); y < std::min(r.Y2, kHeight); ++y)
        for (int x = std::max(r.X1, 0); x < std::min(r.X2, kWidth); ++x) expected[y][x] = true;
    }
    int width = kWidth, height = kHeight;
    if (c.ResizeTo > 0) {
      width = height = c.ResizeTo;
      // Only shrinking sizes are used (6, 5 and 9 against 14 x 11), so the expected marks are the
      // old ones cut at the new edge.
      sel.ResizeKeepingTopLeft(width, height);
    }
    ASSERT_EQ(sel.Width(), width);
    ASSERT_EQ(sel.Height(), height);
    // The box is gathered as inclusive extremes: X1 and Y1 start at kEmptyLow and X2 and Y2 at 0.
    // For example, case "one" {2, 3, 9, 7} must report X1 2, Y1 3, X2 8, Y2 6.
    int x1 = TKvSelection::kEmptyLow, y1 = TKvSelection::kEmptyLow, x2 = 0, y2 = 0;
    // One scratch vector is reused for every row; MaskRow's returned pointer is read for width
    // bytes before the next call.
    std::vector<uint8_t> scratch;
    for (int y = 0; y < height; ++y) {
      const uint8_t* row = sel.MaskRow(y, scratch);
      for (int x = 0; x < width; ++x) {
        // The bounds test keeps the index inside the 14 x 11 grid should a case resize beyond it.
        const bool marked = y < kHeight && x < kWidth && expected[y][x];
        ASSERT_EQ(sel.IsMarked(x, y), marked) << x << "," << y;
        ASSERT_EQ(row[x] != 0, marked) << x << "," << y;
        if (marked) {
          x1 = std::min(x1, x), y1 = std::min(y1, y);
          x2 = std::max(x2, x), y2 = std::max(y2, y);
        }
      }
    }
    EXPECT_EQ(sel.X1(), x1);
    EXPECT_EQ(sel.Y1(), y1);
    EXPECT_EQ(sel.X2(), x2);
    EXPECT_EQ(sel.Y2(), y2);
    // The selection is empty exactly when no pixel was marked, that is when x1 never moved from
    // kEmptyLow.
    EXPECT_EQ(sel.IsEmpty(), x1 == TKvSelection::kEmptyLow);
    sel.Empty();
    EXPECT_TRUE(sel.IsEmpty());
    // After Empty, the first formerly marked pixel (or 0, 0 in the empty cases) must read as
    // unmarked.
    EXPECT_FALSE(sel.IsMarked(x1 == TKvSelection::kEmptyLow ? 0 : x1,
                              y1 == TKvSelection::kEmptyLow ? 0 : y1));
  }
}

TEST(CheckPixelFormat, ConvertsToTheFirstAllowedCandidate) {
  // The trailing comments give the order in which candidates are tried. For example, a kv1g image
  // allowed {kv24RGB, kv32f} ends as kv32f, not kv24RGB.
  const TFormatCase cases[] = {
      {kv8g, {kv1g, kv24RGB}, kv24RGB},    // kv16g, kv32f not allowed; kv24RGB is
      {kv1g, {kv24RGB, kv8g}, kv8g},       // first candidate
      {kv1g, {kv24RGB, kv32f}, kv32f},     // kv32f comes before kv24RGB
      {kv16g, {kv24RGB, kv8g}, kv8g},      // kv32f, then kv8g
      {kv24RGB, {kv8g, kv16g}, kv16g},     // kv16g comes before kv8g
      {kvCMYK, {kv1g, kv24RGB}, kv24RGB},  // DetectSkew's set
      {kv32RGB, {kv1g}, kv1g},             // no candidate: formats 10 .. 0 in turn
      {kv8p, {kv1g, kv24RGB}, kv24RGB},
      {kv32f, {kv8g, kv24RGB}, kv8g},
  };
  for (const TFormatCase& c : cases) {
    TKvProc proc;
    ASSERT_TRUE(proc.Image()->AllocateImage(4, 3, c.From));
    // Fill value 1 for kv1g and 0 otherwise, so each source has defined pixels before the
    // conversion.
    proc.Image()->FillWith(c.From == kv1g ? 1 : 0);
    EXPECT_TRUE(proc.CheckPixelFormat(c.Allowed)) << KvPixFormatName(c.From);
    EXPECT_EQ(proc.Image()->PixelFormat(), c.Expected) << KvPixFormatName(c.From);
    // The conversion changes the pixel format only; the width of 4 must survive it.
    EXPECT_EQ(proc.Image()->Width(), 4);
  }
}

TEST(CheckPixelFormat, AllowedFormatEmptySetAndRefusals) {
  TKvProc proc;
  // The order matters: the two checks on the empty image come before any allocation.
  EXPECT_FALSE(proc.CheckPixelFormat({kv24RGB})) << "an empty image converts to nothing";
  EXPECT_TRUE(proc.CheckPixelFormat({})) << "the empty set allows everything";
  ASSERT_TRUE(proc.Image()->AllocateImage(4, 3, kv8g));
  EXPECT_TRUE(proc.CheckPixelFormat({kv8g, kv1g}));
  EXPECT_EQ(proc.Image()->PixelFormat(), kv8g);
  // With automatic conversion off, a disallowed format is refused and the kv8g image is left as it
  // was.
  proc.AutoConvertFormat = false;
  EXPECT_FALSE(proc.CheckPixelFormat({kv1g, kv24RGB}));
  EXPECT_EQ(proc.Image()->PixelFormat(), kv8g);
}

// ---------------------------------------------------------------------------------------------
// Region, analysis and edit frames

TEST(ProcFrame, RegionWithoutViewIsTheWholeImage) {
  // A processor made without a view covers the image as a half-open box from 0, 0 to width,
  // height, with no mask.
  TKvProc proc;
  ASSERT_TRUE(proc.Image()->AllocateImage(7, 5, kv8g));
  const TKvRegion r = proc.GetRegion();
  EXPECT_EQ(r.X1, 0);
  EXPECT_EQ(r.Y1, 0);
  EXPECT_EQ(r.X2, 7);
  EXPECT_EQ(r.Y2, 5);
  EXPECT_EQ(r.Mask, nullptr);
  EXPECT_FALSE(r.HasSelection);
}

TEST(ProcFrame, RegionOfAViewFollowsItsSelection) {
  TKvView view;
  ASSERT_TRUE(view.Bitmap().AllocateImage(20, 10, kv8g));
  // Update follows the allocation in every view test, before the processor is used.
  view.Update();
  TKvProc& proc = view.Proc();
  TKvRegion r = proc.GetRegion();
  // The region always points at the view's selection object; HasSelection alone tells whether it
  // marks anything.
  EXPECT_EQ(r.Mask, &view.Selection()) << "the mask comes back even without a selection";
  EXPECT_FALSE(r.HasSelection);
  EXPECT_EQ(r.X2, 20);
  // After Select(3, 2, 9, 7) the region box repeats the Select arguments, so its end is one past
  // the last selected pixel.
  view.Select(3, 2, 9, 7);
  r = proc.GetRegion();
  EXPECT_TRUE(r.HasSelection);
  EXPECT_EQ(r.X1, 3);
  EXPECT_EQ(r.Y1, 2);
  EXPECT_EQ(r.X2, 9);
  EXPECT_EQ(r.Y2, 7);
}

TEST(ProcFrame, AnalysisCopiesTheBoundingBoxOnlyWhenSelected) {
  TKvView view;
  ASSERT_TRUE(view.Bitmap().AllocateImage(30, 20, kv24RGB));
  FillTagged(view.Bitmap());
  view.Update();
  TKvProc& proc = view.Proc();
  TKvWorkArea area;
  ASSERT_TRUE(proc.BeginAnalysis({kv24RGB}, area));
  // With no selection, analysis works on the view's own bitmap rather than on a copy.
  EXPECT_EQ(area.Bitmap, &view.Bitmap());
  EXPECT_FALSE(area.IsRegionCopy());
  proc.EndAnalysis(area);

  // The box 5..11 x 4..14 is copied into a 7 x 11 bitmap whose coordinates start at 0. Its pixel
  // (0, 0) carries Tag(5, 4) and (6, 10) carries Tag(11, 14).
  view.Select(5, 4, 12, 15);
  ASSERT_TRUE(proc.BeginAnalysis({kv24RGB}, area));
  ASSERT_TRUE(area.IsRegionCopy());
  EXPECT_EQ(area.Bitmap->Width(), 7);
  EXPECT_EQ(area.Bitmap->Height(), 11);
  EXPECT_EQ(area.X1, 0);
  EXPECT_EQ(area.X2, 7);
  EXPECT_EQ(area.Y2, 11);
  EXPECT_EQ(area.Bitmap->GetRGB(0, 0), Tag(5, 4));
  EXPECT_EQ(area.Bitmap->GetRGB(6, 10), Tag(11, 14));
  proc.EndAnalysis(area);
  // EndAnalysis clears the work area's bitmap pointer.
  EXPECT_EQ(area.Bitmap, nullptr);
}

TEST(ProcFrame, EditWritesBackOnlyMarkedPixels) {
  TKvView view;
  ASSERT_TRUE(view.Bitmap().AllocateImage(16, 8, kv8g));
  FillGrayRamp(view.Bitmap());
  view.Update();
  // Two rectangles: the box spans both, the gap between them is not marked.
  view.SelectionBase = kvsbBitmap;
  // The two rectangles 1..3 x 1..2 and 8..11 x 2..5 make a box of 1..11 x 1..5. Columns 4 to 7
  // inside it are unmarked; pixel (6, 2), for example, must keep its ramp value 98.
  view.Select(1, 1, 4, 3);
  view.Select(8, 2, 12, 6, kvSelectAdd);
  TKvProc& proc = view.Proc();
  TKvWorkArea area;
  ASSERT_TRUE(proc.BeginEdit({kv8g}, "Paint", area));
  // BeginEdit stores an undo entry under the caption it is given.
  EXPECT_EQ(proc.UndoCaption(0), "Paint");
  ASSERT_TRUE(area.IsRegionCopy());
  // The whole copy, gap included, is filled with 7; only EndEdit's write-back decides which pixels
  // reach the image.
  area.Bitmap->FillWith(7);
  proc.EndEdit(area);
  const TKvBitmap& image = view.Bitmap();
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 16; ++x) {
      const bool marked =
          (x >= 1 && x < 4 && y >= 1 && y < 3) || (x >= 8 && x < 12 && y >= 2 && y < 6);
      EXPECT_EQ(image.GetByte(x, y), marked ? 7 : uint8_t(x * 16 + y)) << x << "," << y;
    }
}

TEST(ProcFrame, FinishWorkReportsHundredThenFinish) {
  TKvProc proc;
  TEventLog log;
  log.Attach(proc);
  // A bare processor with no image still raises progress 100 and then the finish event.
  proc.FinishWork();
  EXPECT_EQ(log.Events, (std::vector<std::string>{"p100", "f"}));
}

TEST(ProcFrame, AutoUndoFollowsTheOwner) {
  TKvProc plain;
  // Defaults of a processor without an owner: no automatic undo, a store of one entry, automatic
  // format conversion and a black background.
  EXPECT_FALSE(plain.AutoUndo);
  EXPECT_EQ(plain.UndoLimit, 1);
  EXPECT_TRUE(plain.AutoConvertFormat);
  EXPECT_EQ(plain.Background(), clBlack);
  TKvView view;
  TKvProc owned(&view);
  // A processor constructed with a view as owner turns automatic undo on.
  EXPECT_TRUE(owned.AutoUndo);
}

// ---------------------------------------------------------------------------------------------
// Undo and redo

TEST_F(ProcTest, UndoCopyLivesInATemporaryFileAndComesBack) {
  TKvProc proc;
  TEventLog log;
  log.Attach(proc);
  ASSERT_TRUE(proc.Image()->AllocateImage(40, 30, kv24RGB));
  FillTagged(*proc.Image());
  // The threshold is read before the save so the test can check that saving leaves it as it found
  // it. The 40 x 30 copy still lands in a temporary file.
  const int64_t thresholdBefore = TKvBitmap::FileThreshold();
  proc.SaveUndoCaptioned("Paint", kvuImage);
  EXPECT_EQ(TKvBitmap::FileThreshold(), thresholdBefore) << "the file threshold is put back";
  ASSERT_EQ(proc.UndoCount(), 1);
  ASSERT_NE(proc.UndoImage(0), nullptr);
  EXPECT_EQ(proc.UndoImage(0)->Location(), kvTempFile);
  EXPECT_EQ(proc.UndoCaption(0), "Paint");
  // Saving an undo copy must not create an alpha plane on the live image.
  EXPECT_FALSE(proc.Image()->HasAlphaPlane());
  EXPECT_EQ(proc.UndoSourceAt(0), kvuImage);
  EXPECT_EQ(log.Events, (std::vector<std::string>{"u1"}));

  // The image is replaced by one of another size and format, so the undo has to restore both, not
  // only the pixels.
  ASSERT_TRUE(proc.Image()->AllocateImage(5, 5, kv8g));
  proc.Image()->FillWith(9);
  log.Events.clear();
  // With false the redo store is not fed; with true, as in UndoWithRedoAndRedo, the displaced
  // image becomes a redo entry.
  proc.Undo(false);
  EXPECT_TRUE(log.Events.empty()) << "undo raises no finish events";
  ASSERT_EQ(proc.Image()->Width(), 40);
  ASSERT_EQ(proc.Image()->PixelFormat(), kv24RGB);
  EXPECT_EQ(proc.Image()->GetRGB(39, 29), Tag(39, 29));
  EXPECT_EQ(proc.Image()->GetRGB(3, 17), Tag(3, 17));
  EXPECT_EQ(proc.UndoCount(), 1) << "the entry stays";
  // A second undo restores the same copy again.
  proc.Image()->FillWith(0);
  proc.Undo(false);
  EXPECT_EQ(proc.Image()->GetRGB(20, 10), Tag(20, 10));
  // Emptying the store also removes its temporary files, which TearDown checks.
  proc.ClearUndo();
  EXPECT_EQ(proc.UndoCount(), 0);
}

TEST_F(ProcTest, AlphaPlaneOfAnUndoCopyIsInATemporaryFileToo) {
  TKvProc proc;
  ASSERT_TRUE(proc.Image()->AllocateImage(6, 5, kv24RGB));
  proc.Image()->FillWith(clWhite);
  // Alpha 77 everywhere, so any alpha byte read after the undo shows whether the plane came back
  // from the copy.
  proc.Image()->AlphaPlane()->FillWith(77);
  proc.SaveUndo(kvuImage);
  ASSERT_EQ(proc.UndoCount(), 1);
  ASSERT_TRUE(proc.UndoImage(0)->HasAlphaPlane());
  EXPECT_EQ(proc.UndoImage(0)->ExistingAlphaPlane()->Location(), kvTempFile);
  // The live alpha plane is dropped, so the undo has to recreate it from its own file.
  proc.Image()->DropAlphaPlane(false, clBlack);
  proc.Undo(false);
  ASSERT_TRUE(proc.Image()->HasAlphaPlane());
  EXPECT_EQ(proc.Image()->ExistingAlphaPlane()->GetByte(5, 4), 77);
  EXPECT_NE(proc.Image()->ExistingAlphaPlane()->Location(), kvTempFile)
      << "a small image in memory";
}

TEST_F(ProcTest, LimitPushesOutTheOldestAndPositionsCountFromTheNewest) {
  TKvProc proc;
  // Four saves into a store of three: "step 1" (value 10) is pushed out, and position 0 is always
  // the newest entry.
  proc.UndoLimit = 3;
  ASSERT_TRUE(proc.Image()->AllocateImage(4, 4, kv8g));
  for (int i = 1; i <= 4; ++i) {
    proc.Image()->FillWith(i * 10);
    proc.SaveUndoCaptioned("step " + std::to_string(i), kvuImage);
  }
  ASSERT_EQ(proc.UndoCount(), 3);
  EXPECT_EQ(proc.UndoCaption(0), "step 4");
  EXPECT_EQ(proc.UndoCaption(2), "step 2");
  // Position 2 is "step 2", so the image reads 20; position 0 then gives 40.
  proc.UndoAt(2, false);
  EXPECT_EQ(proc.Image()->GetByte(1, 1), 20);
  proc.UndoAt(0, false);
  EXPECT_EQ(proc.Image()->GetByte(1, 1), 40);
  proc.Image()->FillWith(1);
  // Positions outside 0..2 are ignored, so the fill value 1 survives both calls.
  proc.UndoAt(3, false);  // beyond the store: nothing happens
  proc.UndoAt(-1, false);
  EXPECT_EQ(proc.Image()->GetByte(1, 1), 1);
}

TEST_F(ProcTest, NothingIsStoredWithLimitZeroOrForTinyImages) {
  TKvProc proc;
  TEventLog log;
  log.Attach(proc);
  ASSERT_TRUE(proc.Image()->AllocateImage(1, 1, kv8g));
  // For a 1 x 1 image the captioned save returns without raising an event, while the plain save
  // raises its event yet stores nothing.
  proc.SaveUndoCaptioned("x", kvuImage);
  EXPECT_EQ(proc.UndoCount(), 0);
  EXPECT_TRUE(log.Events.empty()) << "the captioned save does nothing for a tiny image";
  proc.SaveUndo(kvuImage);
  EXPECT_EQ(proc.UndoCount(), 0) << "a 1 x 1 image is never stored";
  EXPECT_EQ(log.Events, (std::vector<std::string>{"u1"})) << "but the event is raised";

  ASSERT_TRUE(proc.Image()->AllocateImage(6, 6, kv8g));
  proc.Image()->FillWith(3);
  // With a limit of 0 the plain save stores nothing and raises no event either.
  proc.UndoLimit = 0;
  log.Events.clear();
  proc.SaveUndo(kvuImage);
  EXPECT_EQ(proc.UndoCount(), 0);
  EXPECT_TRUE(log.Events.empty());
  proc.Undo(false);  // empty store: nothing happens
  EXPECT_EQ(proc.Image()->GetByte(0, 0), 3);
}

TEST_F(ProcTest, UndoWithRedoAndRedo) {
  TKvProc proc;
  ASSERT_TRUE(proc.Image()->AllocateImage(8, 8, kv8g));
  proc.Image()->FillWith(50);
  proc.SaveUndo(kvuImage);
  proc.Image()->FillWith(60);
  // The current image (60) goes to the redo store as a temporary file, and 50 comes back.
  proc.Undo(true);
  EXPECT_EQ(proc.Image()->GetByte(2, 2), 50);
  ASSERT_EQ(proc.RedoCount(), 1);
  EXPECT_EQ(proc.RedoImage(0)->Location(), kvTempFile);
  proc.Redo();
  EXPECT_EQ(proc.Image()->GetByte(2, 2), 60);
  // Dropping the only redo entry makes the following Redo a no-op, so the fill value 1 stays.
  proc.ClearLastRedo();
  EXPECT_EQ(proc.RedoCount(), 0);
  proc.Image()->FillWith(1);
  proc.Redo();
  EXPECT_EQ(proc.Image()->GetByte(2, 2), 1);
}

TEST_F(ProcTest, UndoGoesIntoTheViewsImage) {
  TKvView view;
  ASSERT_TRUE(view.Bitmap().AllocateImage(10, 6, kv8g));
  view.Bitmap().FillWith(80);
  view.Update();
  TKvProc& proc = view.Proc();
  int changes = 0;
  // The handler is set before SaveUndo, so a count of exactly 1 also shows that saving an undo
  // copy raises no image change.
  view.OnImageChange = [&](void*) { ++changes; };
  proc.SaveUndo(kvuImage);
  view.Bitmap().FillWith(0);
  proc.Undo(false);
  EXPECT_EQ(view.Bitmap().GetByte(9, 5), 80);
  EXPECT_EQ(changes, 1) << "the view hears of the change";
}

// ---------------------------------------------------------------------------------------------
// CropSel and Clear

TEST_F(ProcTest, CropSelWithoutSelectionStoresUndoAndFinishes) {
  TKvView view;
  ASSERT_TRUE(view.Bitmap().AllocateImage(12, 9, kv8g));
  FillGrayRamp(view.Bitmap());
  view.Update();
  TKvProc& proc = view.Proc();
  TEventLog log;
  log.Attach(proc);
  // Without a selection the size stays 12 x 9, yet the undo save, progress 100 and the finish
  // event still happen in that order.
  proc.CropSel(false);
  EXPECT_EQ(view.Bitmap().Width(), 12);
  EXPECT_EQ(view.Bitmap().Height(), 9);
  EXPECT_EQ(proc.UndoCaption(0), "CropSel");
  EXPECT_EQ(log.Events, (std::vector<std::string>{"u1", "p100", "f"}));
}

TEST_F(ProcTest, CropSelKeepsMarkedPixelsAndFillsTheRestOfTheBox) {
  TKvView view;
  ASSERT_TRUE(view.Bitmap().AllocateImage(20, 12, kv8g));
  FillGrayRamp(view.Bitmap());
  view.Update();
  // TColor keeps red in its low byte, as the Clear test's 0x102030 coming back as red 0x30 shows.
  view.Background = 0x0000C8;  // red 200: the low byte fills a gray image
  view.SelectionBase = kvsbBitmap;
  view.Select(2, 1, 6, 4);
  // The rectangles 2..5 x 1..3 and 9..11 x 5..8 give a box of 2..11 x 1..8. The result's (0, 0) is
  // source (2, 1): 2 * 16 + 1 = 33. Its (5, 0) is source (7, 1), which is unmarked and so becomes
  // 200.
  view.Select(9, 5, 12, 9, kvSelectAdd);
  view.Proc().CropSel(false);
  const TKvBitmap& image = view.Bitmap();
  ASSERT_EQ(image.Width(), 10);  // columns 2 .. 11
  ASSERT_EQ(image.Height(), 8);  // rows 1 .. 8
  EXPECT_EQ(image.GetByte(0, 0), uint8_t(2 * 16 + 1));
  EXPECT_EQ(image.GetByte(9, 7), uint8_t(11 * 16 + 8));
  EXPECT_EQ(image.GetByte(5, 0), 200) << "unmarked pixel of the box";
  EXPECT_EQ(image.GetByte(0, 7), 200);
  // The selection survives, cut to the new size and keeping its top-left part.
  EXPECT_TRUE(view.HasSelection());
  // The selection is not shifted; it is cut to 10 x 8. The first rectangle stays at 2..5 x 1..3
  // and the second shrinks to column 9, rows 5..7, giving X2 9 and Y2 7.
  EXPECT_EQ(view.Selection().Width(), 10);
  EXPECT_EQ(view.Selection().X1(), 2);
  EXPECT_EQ(view.Selection().Y1(), 1);
  EXPECT_EQ(view.Selection().X2(), 9);
  EXPECT_EQ(view.Selection().Y2(), 7);
}

// Rows the selection marks from end to end and rows with gaps, in one box: every kept pixel and
// every background pixel, and the opacity flag a fill with that background records.
TEST_F(ProcTest, CropSelOfColourFillsOnlyWhatIsNotMarked) {
  // Box 2..11 x 1..7 becomes 10 x 7. Rows 0..2 are wholly kept, and rows 3..6 keep only columns 3
  // and 4 (source columns 5 and 6).
  for (const TColor background : {clWhite, TColor(0x102030)}) {
    TKvView view;
    ASSERT_TRUE(view.Bitmap().AllocateImage(14, 10, kv24RGB));
    FillTagged(view.Bitmap());
    view.Update();
    view.Background = background;
    view.SelectionBase = kvsbBitmap;
    view.Select(2, 1, 12, 4);              // rows 1 .. 3 whole across the box
    view.Select(5, 4, 7, 8, kvSelectAdd);  // rows 4 .. 7 only columns 5 and 6
    view.Proc().CropSel(false);
    const TKvBitmap& image = view.Bitmap();
    ASSERT_EQ(image.Width(), 10);
    ASSERT_EQ(image.Height(), 7);
    for (int y = 0; y < 7; ++y)
      for (int x = 0; x < 10; ++x) {
        const bool marked = y < 3 || x == 3 || x == 4;
        EXPECT_EQ(image.GetRGB(x, y), marked ? Tag(x + 2, y + 1) : ColorToRGB(background))
            << x << "," << y;
      }
    // The flag is expected true for a white fill and false for 0x102030.
    EXPECT_EQ(image.AlphaIsOpaque, background == clWhite);
  }
}

// The job's crop: a whole rectangle of a colour and a gray page, cut within the page's block,
// then undone into the cut page: the crop keeps every pixel, the undo gives the page back.
TEST_F(ProcTest, CropSelOfARectangleAndItsUndoKeepEveryPixel) {
  for (const TKvPixFormat format : {kv24RGB, kv8g}) {
    TKvView view;
    ASSERT_TRUE(view.Bitmap().AllocateImage(31, 23, format));
    TKvBitmap& image = view.Bitmap();
    // Bytes of pixels per row: 93 for kv24RGB, 31 for kv8g. The rest of each row, up to RowLength,
    // is padding.
    const int bytes = 31 * image.BitCount() / 8;
    for (int y = 0; y < 23; ++y)
      for (int i = 0; i < bytes; ++i) image.RowPtr(y)[i] = uint8_t(y * 17 + i * 5);
    // The page is copied before the crop to serve as the reference for both the crop and the undo.
    TKvBitmap page;
    page.CopyFrom(image);
    view.Update();
    view.Background = clWhite;
    view.SelectionBase = kvsbBitmap;
    view.Select(3, 2, 28, 21);
    view.Proc().CropSel(false);
    ASSERT_EQ(image.Width(), 25);
    ASSERT_EQ(image.Height(), 19);
    const int bpp = image.BitCount() / 8;
    for (int y = 0; y < 19; ++y) {
      // Each cropped row must equal page row y + 2 from byte 3 * bpp onward, for exactly 25
      // pixels.
      ASSERT_EQ(std::memcmp(image.RowPtr(y), page.RowPtr(y + 2) + 3 * bpp, size_t(25 * bpp)), 0)
          << KvPixFormatName(format) << " row " << y;
      // The padding after the 25 pixels must come out as zero.
      for (int i = 25 * bpp; i < image.RowLength(); ++i) ASSERT_EQ(image.RowPtr(y)[i], 0);
    }
    EXPECT_TRUE(image.AlphaIsOpaque);
    view.Proc().Undo(false);
    ASSERT_EQ(image.Width(), 31);
    ASSERT_EQ(image.Height(), 23);
    for (int y = 0; y < 23; ++y)
      ASSERT_EQ(std::memcmp(image.RowPtr(y), page.RowPtr(y), size_t(page.RowLength())), 0) << y;
  }
}

TEST_F(ProcTest, CropSelOfABilevelPageKeepsEveryBitAtAnyOffset) {
  // Left edges at bit 0 of a byte (0 and 8) and inside a byte (3 and 13), so the crop has to shift
  // bits across byte boundaries.
  for (int left : {0, 3, 8, 13}) {
    TKvView view;
    TKvBitmap& image = view.Bitmap();
    ASSERT_TRUE(image.AllocateImage(77, 21, kv1g));
    TKvBitmap page(77, 21, kv1g);
    unsigned seed = 12345u + unsigned(left);
    for (int y = 0; y < 21; ++y)
      for (int x = 0; x < 77; ++x) {
        // A linear congruential step gives each left edge its own reproducible random bit pattern.
        seed = seed * 1103515245u + 12345u;
        page.SetBit(x, y, (seed >> 16) & 1);
      }
    image.CopyFrom(page);
    view.Update();
    view.Background = clWhite;
    view.Select(left, 2, 70, 9);
    // The column left + 5, rows 9..18, stretches the box to rows 2..18, giving a height of 17 and
    // a width of 70 - left.
    view.Select(left + 5, 9, left + 6, 19, kvSelectAdd);  // a one-pixel column below
    view.Proc().CropSel(false);
    ASSERT_EQ(image.Width(), 70 - left);
    ASSERT_EQ(image.Height(), 17);
    for (int y = 0; y < 17; ++y)
      for (int x = 0; x < image.Width(); ++x) {
        const bool marked = y < 7 || x == 5;
        // Unmarked pixels must come out as 1, the value KvBackgroundFillValue gives kv1g for
        // white.
        EXPECT_EQ(image.GetBit(x, y), marked ? page.GetBit(x + left, y + 2) : true)
            << "left " << left << " at " << x << "," << y;
      }
  }
}

TEST_F(ProcTest, CropSelTransparentPutsTheMaskIntoTheAlphaPlane) {
  TKvView view;
  ASSERT_TRUE(view.Bitmap().AllocateImage(8, 6, kv24RGB));
  FillTagged(view.Bitmap());
  view.Update();
  view.Select(2, 1, 5, 4);
  // With true the size stays 8 x 6 and the pixels stay untouched; the selection 2..4 x 1..3
  // becomes alpha 255 and everything else alpha 0.
  view.Proc().CropSel(true);
  ASSERT_EQ(view.Bitmap().Width(), 8);
  ASSERT_TRUE(view.Bitmap().HasAlphaPlane());
  const TKvBitmap* alpha = view.Bitmap().ExistingAlphaPlane();
  EXPECT_EQ(alpha->GetByte(2, 1), 255);
  EXPECT_EQ(alpha->GetByte(4, 3), 255);
  EXPECT_EQ(alpha->GetByte(5, 3), 0);
  EXPECT_EQ(alpha->GetByte(0, 0), 0);
  EXPECT_EQ(view.Bitmap().GetRGB(7, 5), Tag(7, 5));
}

TEST_F(ProcTest, ClearFillsTheSelectionWithTheBackground) {
  TKvView view;
  ASSERT_TRUE(view.Bitmap().AllocateImage(10, 10, kv24RGB));
  FillTagged(view.Bitmap());
  view.Update();
  view.Background = 0x102030;
  view.Select(0, 0, 5, 5);
  view.Proc().Clear();
  // Inside the selection 0..4 x 0..4, 0x102030 reads back as red 0x30, green 0x20, blue 0x10;
  // pixel (5, 5) lies outside it.
  EXPECT_EQ(view.Bitmap().GetRGB(4, 4), KvRGB(0x30, 0x20, 0x10));
  EXPECT_EQ(view.Bitmap().GetRGB(5, 5), Tag(5, 5));
  EXPECT_EQ(view.Proc().UndoCaption(0), "Clear");
  view.Deselect();
  // With no selection, Clear fills the whole image, reaching (9, 9).
  view.Proc().Clear();
  EXPECT_EQ(view.Bitmap().GetRGB(9, 9), KvRGB(0x30, 0x20, 0x10));
}

// ---------------------------------------------------------------------------------------------
// DetectSkew through the frame

TEST(DetectSkewFrame, RefusalsGiveZeroWithoutEvents) {
  TKvProc proc;
  TEventLog log;
  log.Attach(proc);
  // With no image, DetectSkew returns 0 at once.
  EXPECT_EQ(proc.DetectSkew(500, 40, 0.1, true), 0.0) << "no image";
  ASSERT_TRUE(proc.Image()->AllocateImage(60, 40, kv8g));
  proc.Image()->FillWith(255);
  // kv8g is not in DetectSkew's set of kv1g and kv24RGB, so with conversion off the call refuses,
  // raises no event and keeps the format.
  proc.AutoConvertFormat = false;
  EXPECT_EQ(proc.DetectSkew(500, 40, 0.1, true), 0.0);
  EXPECT_TRUE(log.Events.empty());
  EXPECT_EQ(proc.Image()->PixelFormat(), kv8g);
}

TEST(DetectSkewFrame, GrayImageBecomesColourAndFinishes) {
  TKvProc proc;
  TEventLog log;
  log.Attach(proc);
  ASSERT_TRUE(proc.Image()->AllocateImage(60, 40, kv8g));
  proc.Image()->FillWith(255);
  // The kv8g image is converted to kv24RGB, the first candidate for it in that set, and stays
  // converted after the measurement.
  EXPECT_EQ(proc.DetectSkew(0, 40, 0.1, true), 0.0) << "a blank page has nothing to vote";
  EXPECT_EQ(proc.Image()->PixelFormat(), kv24RGB);
  ASSERT_FALSE(log.Events.empty());
  EXPECT_EQ(log.Events.back(), "f");
  // The last two events are progress 100 and then finish; earlier entries, if any, are not
  // checked.
  EXPECT_EQ(log.Events[log.Events.size() - 2], "p100");
  EXPECT_EQ(proc.UndoCount(), 0) << "measuring saves no undo entry";
}

TEST(BackgroundFill, ValuesPerFormat) {
  EXPECT_EQ(KvBackgroundFillValue(kv1g, clWhite), 1);
  EXPECT_EQ(KvBackgroundFillValue(kv1g, clBlack), 0);
  // For kv1g the threshold falls between gray 127 (black) and gray 128 (white).
  EXPECT_EQ(KvBackgroundFillValue(kv1g, 0x808080), 1);  // gray 128 counts as white
  EXPECT_EQ(KvBackgroundFillValue(kv1g, 0x7F7F7F), 0);
  EXPECT_EQ(KvBackgroundFillValue(kv1g, 0x0000FF), 0);  // pure red: gray 53
  EXPECT_EQ(KvBackgroundFillValue(kv8g, 0xFFFFFF), 255);
  // kv8p takes the low byte of the TColor, 0x56.
  EXPECT_EQ(KvBackgroundFillValue(kv8p, 0x123456), 0x56);
  EXPECT_EQ(KvBackgroundFillValue(kv16g, 0xFFFFFF), 65535);
  EXPECT_EQ(KvBackgroundFillValue(kv32f, 0xFFFFFF), 1.0);
  // kv24RGB gets the TColor value itself as a double.
  EXPECT_EQ(KvBackgroundFillValue(kv24RGB, 0x123456), double(0x123456));
}

}  // namespace
