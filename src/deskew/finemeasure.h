// Fine skew measurement by projection profiles.
//
// The page is binarised (Otsu's threshold on gray), reduced by OR of square blocks to a bit
// picture of about a thousand pixels across, and for every candidate angle the picture is
// sheared vertically (each column moved up or down by its distance from the centre times the
// angle's tangent) and its dark pixels are counted per row. Text lines that run along the
// candidate angle give a profile of tall, sharp peaks; the criterion is the sum of the squared
// differences of adjacent row counts, which is largest when the shear straightens the lines.
// A coarse sweep over the whole angle range finds the peak; a grid and steps halved down to a
// few thousandths of a degree, then a parabola through the last three scores, place it to well
// under a hundredth of a degree.
//
// The confidence is the sweep's best score against its median score: text lines give a narrow,
// high peak over a flat floor; a photo, a blank page or scattered marks give no peak. A page
// whose confidence stays below kKvFineMinConfidence is better left unturned.
#pragma once

#include <cmath>

#include "image/kvbitmap.h"

// Below this confidence (best sweep score over the median one) a page has no clear text lines.
// Pages of text measure 4.2 and above on generated pages from 75 to 400 dpi (a short noisy note
// or a title page is the lowest; a full page of text scores 10 to 100, a fax 45 to 120), photos
// filling the scan and speckled blank pages 1.0 to 1.8; but photographs, rendered scenes and line
// drawings (a speech bubble, a cartoon) reach 2.0 to 3.1 with a peak at an arbitrary angle, and
// turning them by it would be worse than leaving them. 3.5 lies between the two groups.
constexpr double kKvFineMinConfidence = 3.5;

struct TKvFineSkew {
  double Angle = 0;       // degrees; positive: the text lines descend to the right
  double Confidence = 0;  // best sweep score / median sweep score; 0 when nothing dark was found
  // The page has text lines clear enough to turn it by Angle.
  bool Clear() const { return Confidence >= kKvFineMinConfidence; }
};

// The part of a page that is measured (pixels); a width or height of 0 means the whole page.
struct TKvFineRegion {
  int X = 0, Y = 0, Width = 0, Height = 0;
};

// Measures the skew of `region` of `page` (any pixel format) within -halfRange .. +halfRange
// degrees. `hint` is another measurement's angle (NaN for none), refined besides the sweep's own
// peaks. Not counted: dark runs from the region's top or bottom edge where that side is a border
// (a scanner's band, the dark beyond a page's edge), marks cut by the top or bottom edge that lie
// within a thin band along it, and lone speckles. Work is spread over up to `threads` threads (0:
// one per core, at most four). An empty page or region, a refused conversion or a region without
// contrast gives confidence 0 and angle 0.
TKvFineSkew KvMeasureSkewFine(const TKvBitmap& page, const TKvFineRegion& region, double halfRange,
                              double hint = std::nan(""), unsigned threads = 0);
