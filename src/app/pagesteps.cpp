#include "app/pagesteps.h"

#include "deskew/kvview.h"

namespace {

// Width of the margin cut off each side before measuring: 10 % of the dimension, so that the
// page's edges (scanner borders, punch holes, shadows) do not vote.
constexpr double kMarginPercent = 10;

void Pump(const TKvEventPump& pump) {
  if (pump) pump();
}

}  // namespace

int KvPageMargin(int size) {
  return int(double(size) * kMarginPercent / 100.0);
}

double KvMeasureInnerPart(TKvView& doc, const TKvDeskewSettings& settings,
                          const TKvEventPump& pumpAfterCrop) {
  const TKvBitmap& page = doc.Bitmap();
  if (page.IsEmpty()) return 0;
  const int w = page.Width(), h = page.Height();
  const int x1 = KvPageMargin(w), y1 = KvPageMargin(h);
  doc.SelectionBase = kvsbBitmap;
  doc.Select(x1, y1, w - x1, h - y1, kvSelectReplace);
  TKvProc& proc = doc.Proc();
  proc.CropSel(false);
  Pump(pumpAfterCrop);
  return proc.DetectSkew(settings.ResampleWidth, settings.AngleRange, settings.Precision,
                         settings.EdgeDetect);
}

void KvRestorePage(TKvView& doc) {
  doc.Proc().Undo(false);
}

double KvMeasurePage(TKvView& doc, const TKvDeskewSettings& settings, const TKvEventPump& pump) {
  // The undo store still holds an earlier page's copy; restoring it over an empty page would
  // hand that page on under this one's name.
  if (doc.Bitmap().IsEmpty()) return 0;
  const double angle = KvMeasureInnerPart(doc, settings, pump);
  KvRestorePage(doc);
  Pump(pump);
  return angle;
}

void KvCopyPage(const TKvView& from, TKvView& to) {
  to.Bitmap().CopyFrom(from.Bitmap());
  to.Background = from.Background;
  to.Update();
}

void KvTurnAndCut(TKvView& doc, double angle) {
  doc.Background = clWhite;
  doc.Proc().RotateAndCrop(angle);
}
