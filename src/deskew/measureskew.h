// Skew measurement of one page: builds the black-and-white vote image (reduced in size and
// turned into an edge map as the pixel format and the flags ask) and runs the skew vote on it.
#pragma once

#include <cstdint>
#include <string>

#include "image/kvbitmap.h"
#include "image/kvevents.h"

// What a measurement gives: the angle, or why no measurement could be made.
struct TKvSkewMeasurement {
  double Angle = 0;  // degrees; 0 also when nothing was measured
  // Why the pictures the measurement needs could not be had, in one line without a file name
  // ("image too large (288 x 240 pixels)"); empty when the page was measured (0 included) and
  // when the input itself is refused (see MeasureSkew).
  std::string Failure;
  bool Measured() const { return Failure.empty(); }
};

// Measures the skew of `bitmap` (kv1g or kv24RGB) in degrees; `bitmap` is never changed.
// resampleWidth: width the page is reduced to first; below 1, or equal to the page width,
// means no resampling. A narrower page is enlarged to it only while the enlarged vote image
// passes the page limits and stays small beside the page; otherwise it is measured at its own
// size, so measuring never takes far more memory than the page itself. angleRange and
// precision as for SkewVote. edgeDetect: vote with the outlines of a kv1g page (a colour page
// is always edge-mapped). Returns 0 when the measurement is refused: an empty page or another
// format, parameters out of range, or pictures that cannot be had (MeasureSkewDetailed tells
// the last apart). Only the vote reports progress, to onProgress with `sender`.
double MeasureSkew(const TKvBitmap& bitmap, int32_t resampleWidth, int32_t angleRange,
                   double precision, bool edgeDetect, const TKvProgressEvent& onProgress,
                   void* sender);
// The same, with the reason when a picture the measurement needs (the reduced or enlarged page,
// its colour copy, edge map or black-and-white form) cannot be allocated.
TKvSkewMeasurement MeasureSkewDetailed(const TKvBitmap& bitmap, int32_t resampleWidth,
                                       int32_t angleRange, double precision, bool edgeDetect,
                                       const TKvProgressEvent& onProgress, void* sender);
// MeasureSkewDetailed of the kv24RGB expansion (red = green = blue = level) of the kv8g page
// `gray`, without that expansion at the page's size: the page is reduced in gray and only the
// reduction is expanded. The same angle and reasons; where the limits refuse the expansion at
// the page's size, the reason is that refusal, as a conversion of the page would give. 0 and no
// reason for an empty page or another format.
TKvSkewMeasurement MeasureSkewOfGray(const TKvBitmap& gray, int32_t resampleWidth,
                                     int32_t angleRange, double precision, bool edgeDetect,
                                     const TKvProgressEvent& onProgress, void* sender);
