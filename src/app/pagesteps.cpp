#include "app/pagesteps.h"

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
                     std::string* failure) {
  Tell(failure, std::string());
  // The undo store still holds an earlier page's copy; restoring it over an empty page would
  // hand that page on under this one's name.
  if (doc.Bitmap().IsEmpty()) return 0;
  const double angle = KvMeasureInnerPart(doc, settings, pump, failure);
  KvRestorePage(doc);
  Pump(pump);
  return angle;
}

void KvCopyPage(const TKvView& from, TKvView& to) {
  to.Bitmap().CopyFrom(from.Bitmap());
  to.Background = from.Background;
  to.Update();
}

std::string KvTurnAndCut(TKvView& doc, double angle) {
  doc.Background = clWhite;
  TKvProc& proc = doc.Proc();
  if (proc.RotateAndCrop(angle) || doc.Bitmap().IsEmpty()) return std::string();
  // Not turned: an angle that is not finite gives no reason of the processor's own.
  return proc.FailureReason().empty() ? "the angle " + KvAngleText(angle) + " cannot be used"
                                      : proc.FailureReason();
}
