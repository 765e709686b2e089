// The per-page steps of the batch jobs, on a work document (TKvView) whose page is loaded.
//
// Measure: select the inner part of the page (a margin of Trunc(10 %) of each dimension cut off
// every side) and crop to it, the processor keeping the full page as its single undo copy;
// measure the skew on what is still selected; put the full page back. Turn: rotate the page by
// the measured angle onto a white background and cut it back to the upright page that the tilted
// picture held.
//
// The image job measures and turns on one document. The PDF job measures on one and turns (and
// saves) on another, so a page can be copied between documents; it turns the same either way.
//
// With the fine measurement on (TKvDeskewSettings::Fine), the page is measured a second time,
// whole again, by projection profiles (deskew/finemeasure.h), with the classic angle as one of
// its candidates; its angle replaces the classic one. A page without clear text lines (its
// confidence below the threshold) is then left unturned: its angle is 0 and its note says so.
//
// Each step lets the user interface handle its pending events where the jobs do (after the crop,
// after the restore; the caller after the turn), so that a Cancel click gets through.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app/options.h"

class TKvView;

// Lets the user interface handle its pending events; an empty one does nothing.
using TKvEventPump = std::function<void()>;

// The margin cut off each side of a page dimension before measuring: Trunc(size * 10 / 100.0).
int KvPageMargin(int size);
// The margin of the fine measurement: 5 % of the dimension, enough to keep a scanner's edge out
// while a note or a heading near the top of the page still counts.
int KvFineMargin(int size);

// The note of a page the fine measurement leaves unturned.
constexpr std::string_view kKvNoClearLinesNote = "not turned: no clear text lines";

// What the fine measurement found, for the report.
struct TKvMeasureDetails {
  bool Fine = false;          // the fine measurement ran
  double ClassicAngle = 0;    // the classic measurement's angle
  double Confidence = 0;      // the fine measurement's confidence (deskew/finemeasure.h)
  bool LeftUnturned = false;  // no clear text lines: the angle is 0
  // kKvNoClearLinesNote for a page left unturned, else empty.
  std::string Note() const { return LeftUnturned ? std::string(kKvNoClearLinesNote) : ""; }
};

// Selects the inner part of the page and crops to it (the full page becomes the processor's undo
// copy), pumps events, and measures the skew of what is still selected. The page stays cropped.
// The measurement covers the cropped page from the margin on (the selection keeps its top-left
// part through the crop): page columns 2 x1 .. W - x1 - 1 and rows 2 y1 .. H - y1 - 1.
// Returns the angle in degrees; an empty page (a load that failed) is left alone and gives 0.
// `failure`, when given, receives why the page could not be measured (the pictures the
// measurement needs could not be had: "image too large (288 x 240 pixels)"; the angle is then
// 0 and means nothing), and is emptied when it was measured (0 included) or is empty.
double KvMeasureInnerPart(TKvView& doc, const TKvDeskewSettings& settings,
                          const TKvEventPump& pumpAfterCrop = {}, std::string* failure = nullptr);
// Puts back the full page from the undo copy that the crop kept.
void KvRestorePage(TKvView& doc);
// KvMeasureInnerPart then KvRestorePage, the same angle, failure and pump (the page cropped at
// the pump), made without an undo copy: the full page is held aside in memory while its cropped
// copy is measured, and a gray page is measured without its colour expansion. The page is as
// loaded afterwards, and nothing of an earlier page comes back in its place.
double KvMeasureInnerPartAndRestore(TKvView& doc, const TKvDeskewSettings& settings,
                                    const TKvEventPump& pumpAfterCrop = {},
                                    std::string* failure = nullptr);
// KvMeasureInnerPartAndRestore, then the pump: the page is as loaded again and the
// angle is returned. An empty page is left alone (no stale undo copy comes back) and gives 0.
// `failure` as for KvMeasureInnerPart.
// With settings.Fine the restored page is measured again (KvMeasureFine) and that angle is
// returned; `details`, when given, receives what the fine measurement found.
double KvMeasurePage(TKvView& doc, const TKvDeskewSettings& settings, const TKvEventPump& pump = {},
                     std::string* failure = nullptr, TKvMeasureDetails* details = nullptr);
// The fine measurement of the whole page held by `doc` (the inside of KvFineMargin), over the
// settings' angle range, with `classicAngle` among its candidates. Returns the angle to turn
// by: the fine angle, or 0 when the page has no clear text lines. `details` as above.
double KvMeasureFine(const TKvView& doc, const TKvDeskewSettings& settings, double classicAngle,
                     TKvMeasureDetails* details = nullptr);

// Gives `to` a copy of the page and the background colour of `from`, as the PDF job hands a
// measured page from its measuring document to its turning one.
void KvCopyPage(const TKvView& from, TKvView& to);
// Sets the document's background to white and turns the page by `angle` degrees (positive:
// counter-clockwise), cutting it back to the upright page. The angle is used exactly as the
// measurement returned it. Returns "" when done (an empty page is left alone); otherwise the
// page is left as it was, neither turned nor cut, and the result says why in one line without a
// file name ("image too large (373 x 315 pixels)" when the turned canvas is refused).
// With `smooth`, gray and colour pages are blended bilinearly (TKvProc::Rotate's antialias); the
// sizes are the same.
std::string KvTurnAndCut(TKvView& doc, double angle, bool smooth = false);
