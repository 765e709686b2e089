#include "app/pagesteps.h"

#include <algorithm>

#include "deskew/finemeasure.h"
#include "deskew/kvproc.h"
#include "deskew/kvview.h"
#include "deskew/measureskew.h"
#include "deskew/rotate.h"
#include "image/kvlimits.h"

namespace {

// Width of the margin cut off each side before measuring: 10 % of the dimension, so that the
// page's edges (scanner borders, punch holes, shadows) do not vote.
constexpr double kMarginPercent = 10;
// Pages narrower or lower than this many pixels are not measured: a single row or column holds
// no lines, and the processor keeps no undo copy of such a page, so the crop to the inner part
// could not be taken back (the page would lose its margins although it is not turned).
constexpr int kMinMeasuredSide = 2;
// The fine measurement's margin: it ignores dark runs from its edges itself, so it needs only
// keep clear of the scanner's edge and may take in a heading near the top.
constexpr int kFineMarginPercent = 5;

void Pump(const TKvEventPump& pump) {
  if (pump) pump();
}

void Tell(std::string* failure, const std::string& reason) {
  if (failure != nullptr) *failure = reason;
}

}  // namespace

int KvPageMargin(int size) {
  return int(double(size) * kMarginPercent / 100.0);
}

int KvFineMargin(int size) {
  return int(int64_t(size) * kFineMarginPercent / 100);
}

double KvMeasureFine(const TKvView& doc, const TKvDeskewSettings& settings, double classicAngle,
                     TKvMeasureDetails* details) {
  const TKvBitmap& page = doc.Bitmap();
  const int mx = KvFineMargin(page.Width()), my = KvFineMargin(page.Height());
  const TKvFineRegion inner{mx, my, page.Width() - 2 * mx, page.Height() - 2 * my};
  const TKvFineSkew fine = KvMeasureSkewFine(page, inner, settings.AngleRange / 2.0, classicAngle);
  TKvMeasureDetails found;
  found.Fine = true;
  found.ClassicAngle = classicAngle;
  found.Confidence = fine.Confidence;
  found.LeftUnturned = !fine.Clear();
  if (details != nullptr) *details = found;
  return found.LeftUnturned ? 0 : fine.Angle;
}

double KvMeasureInnerPart(TKvView& doc, const TKvDeskewSettings& settings,
                          const TKvEventPump& pumpAfterCrop, std::string* failure) {
  Tell(failure, std::string());
  const TKvBitmap& page = doc.Bitmap();
  if (page.IsEmpty()) return 0;
  const int w = page.Width(), h = page.Height();
  if (w < kMinMeasuredSide || h < kMinMeasuredSide) return 0;
  const int x1 = KvPageMargin(w), y1 = KvPageMargin(h);
  doc.SelectionBase = kvsbBitmap;
  doc.Select(x1, y1, w - x1, h - y1, kvSelectReplace);
  TKvProc& proc = doc.Proc();
  proc.CropSel(false);
  Pump(pumpAfterCrop);
  const double angle = proc.DetectSkew(settings.ResampleWidth, settings.AngleRange,
                                       settings.Precision, settings.EdgeDetect);
  Tell(failure, proc.FailureReason());
  return angle;
}

namespace {

// The selection's bounding box clipped to the image, as the processor's measurement takes it;
// false when the whole image is measured.
bool MeasuredBox(const TKvView& doc, int& x, int& y, int& w, int& h) {
  const TKvSelection& sel = doc.Selection();
  const TKvBitmap& image = doc.Bitmap();
  if (sel.IsEmpty()) return false;
  const int x1 = std::max(sel.X1(), 0), y1 = std::max(sel.Y1(), 0);
  const int x2 = std::min({sel.X2(), image.Width() - 1, sel.Width() - 1});
  const int y2 = std::min({sel.Y2(), image.Height() - 1, sel.Height() - 1});
  if (x1 > x2 || y1 > y2) return false;
  x = x1;
  y = y1;
  w = x2 - x1 + 1;
  h = y2 - y1 + 1;
  return true;
}

// The processor's DetectSkew on the cropped page, for a gray page without the conversion of the
// whole crop to colour: the selected part is copied in gray and measured as its expansion
// (MeasureSkewOfGray). Pictures the limits would refuse in colour take DetectSkew itself, so
// that the reasons stay its own.
double DetectSkewOfCrop(TKvView& doc, const TKvDeskewSettings& settings, std::string& why) {
  TKvBitmap& crop = doc.Bitmap();
  TKvProc& proc = doc.Proc();
  int x = 0, y = 0, w = crop.Width(), h = crop.Height();
  const bool part = MeasuredBox(doc, x, y, w, h);
  const bool gray = crop.PixelFormat() == kv8g && !crop.HasAlphaPlane() &&
                    KvCheckPageLimits(crop.Width(), crop.Height(), 24) &&
                    KvCheckPageLimits(w, h, 24);
  if (!gray) {
    const double angle = proc.DetectSkew(settings.ResampleWidth, settings.AngleRange,
                                         settings.Precision, settings.EdgeDetect);
    why = proc.FailureReason();
    return angle;
  }
  TKvBitmap copy;
  const TKvBitmap* measured = &crop;
  if (part) {
    if (!copy.AllocateImage(w, h, kv8g)) {
      why = copy.AllocationError();
      return 0;
    }
    crop.CopyRect(copy, x, y, w, h, 0, 0);
    measured = &copy;
  }
  const TKvSkewMeasurement result =
      MeasureSkewOfGray(*measured, settings.ResampleWidth, settings.AngleRange, settings.Precision,
                        settings.EdgeDetect, proc.OnProgress, &proc);
  why = result.Failure;
  return result.Measured() ? result.Angle : 0;
}

}  // namespace

double KvMeasureInnerPartAndRestore(TKvView& doc, const TKvDeskewSettings& settings,
                                    const TKvEventPump& pumpAfterCrop, std::string* failure) {
  Tell(failure, std::string());
  TKvBitmap& page = doc.Bitmap();
  if (page.IsEmpty()) return 0;
  const int w = page.Width(), h = page.Height();
  if (w < kMinMeasuredSide || h < kMinMeasuredSide) return 0;
  // A page with alpha, or not held in memory, goes the processor's own way.
  if (page.HasAlphaPlane() || page.Location() != kvInMemory) {
    std::string why;
    const double angle = KvMeasureInnerPart(doc, settings, pumpAfterCrop, &why);
    Tell(failure, why);
    KvRestorePage(doc);
    return angle;
  }
  const int x1 = KvPageMargin(w), y1 = KvPageMargin(h);
  doc.SelectionBase = kvsbBitmap;
  doc.Select(x1, y1, w - x1, h - y1, kvSelectReplace);
  // The crop the processor would make: the selected box, in a buffer of its own while the page
  // waits aside.
  const int cw = w - 2 * x1, ch = h - 2 * y1;
  TKvBitmap held;
  page.MoveContentTo(held);
  if (!page.AllocateImage(cw, ch, held.PixelFormat())) {
    held.MoveContentTo(page);
    std::string why;
    const double angle = KvMeasureInnerPart(doc, settings, pumpAfterCrop, &why);
    Tell(failure, why);
    KvRestorePage(doc);
    return angle;
  }
  held.CopyPaletteTo(page);
  page.PaletteUsed = held.PaletteUsed;
  page.DitherMode = held.DitherMode;
  held.CopyRect(page, x1, y1, cw, ch, 0, 0);
  doc.Update();
  Pump(pumpAfterCrop);
  std::string why;
  const double angle = DetectSkewOfCrop(doc, settings, why);
  Tell(failure, why);
  held.MoveContentTo(page);
  doc.Update();
  return angle;
}

void KvRestorePage(TKvView& doc) {
  doc.Proc().Undo(false);
}

double KvMeasurePage(TKvView& doc, const TKvDeskewSettings& settings, const TKvEventPump& pump,
                     std::string* failure, TKvMeasureDetails* details) {
  Tell(failure, std::string());
  if (details != nullptr) *details = TKvMeasureDetails{};
  // The undo store still holds an earlier page's copy; restoring it over an empty page would
  // hand that page on under this one's name.
  if (doc.Bitmap().IsEmpty()) return 0;
  std::string why;
  const double angle = KvMeasureInnerPartAndRestore(doc, settings, pump, &why);
  Tell(failure, why);
  Pump(pump);
  if (!settings.Fine || !why.empty()) return angle;
  return KvMeasureFine(doc, settings, angle, details);
}

void KvCopyPage(const TKvView& from, TKvView& to) {
  to.Bitmap().CopyFrom(from.Bitmap());
  to.Background = from.Background;
  to.Update();
}

std::string KvTurnAndCut(TKvView& doc, double angle, bool smooth) {
  doc.Background = clWhite;
  TKvProc& proc = doc.Proc();
  if (proc.TurnAndCut(angle, smooth) || doc.Bitmap().IsEmpty()) return std::string();
  // Not turned: an angle that is not finite gives no reason of the processor's own.
  return proc.FailureReason().empty() ? "the angle " + KvAngleText(angle) + " cannot be used"
                                      : proc.FailureReason();
}
