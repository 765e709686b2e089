/*
 * Setters that keep the resolution's int and double copies, and each group's page fields, in step,
 * and the clearing of a load's metadata lists.
 */
#include "io/kvioparams.h"

// --- TKvIOParams ------------------------------------------------------------------------------

void TKvIOParams::SetDpiX(int32_t dpi) {
  dpiX_ = dpi;
  dpiXf_ = dpi;
  // Reports both resolutions, the Y one as it was last set.
  if (OnDpiChanged) OnDpiChanged(dpiXf_, dpiYf_);
}

void TKvIOParams::SetDpiY(int32_t dpi) {
  dpiY_ = dpi;
  dpiYf_ = dpi;
  if (OnDpiChanged) OnDpiChanged(dpiXf_, dpiYf_);
}

void TKvIOParams::SetImageIndex(int32_t index) {
  imageIndex_ = index;
  SetGroupImageIndex(index);
}

void TKvIOParams::SetImageCount(int32_t count) {
  imageCount_ = count;
  SetGroupImageCount(count);
}

void TKvIOParams::ClearMetadata() {
  IPTC.clear();
  XmpText.clear();
  InputICC.Clear();
  ClearGroupMetadata();
}
