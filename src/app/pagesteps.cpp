#include "app/pagesteps.h"

#include "deskew/finemeasure.h"
#include "deskew/kvview.h"
#include "deskew/rotate.h"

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
  const double angle = KvMeasureInnerPart(doc, settings, pump, &why);
  Tell(failure, why);
  KvRestorePage(doc);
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
