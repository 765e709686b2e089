// The engines behind the metafile reader: each turns a checked metafile into an SVG document,
// which one SVG renderer then draws at any size onto a canvas of any colour.
//
//  - Windows metafiles (WMF): libwmf with its raster (gd) device layer, which draws in true
//    colour at the size asked for (its SVG layer would name every colour by the nearest SVG
//    colour keyword).
//  - Enhanced metafiles (EMF, and the EMF+ records of dual files): libemf2svg.
//  - EMF's SVG to pixels: librsvg on a cairo image surface. librsvg is the SVG renderer of the
//  GNOME
//    stack, kept up and hardened (written in Rust since 2.4x); with cairo it needs neither a
//    display nor a widget toolkit, which the I/O library must not pull in (Qt SVG would bring
//    Qt's GUI module with it).
//
// Both libraries are handed only data that io/codecs/metafile/kvmetafileheader.h has walked
// record by record, and they run in a child process (kvconvertchild.h), so that nothing they do
// on a broken file reaches this process; librsvg runs here, with its warnings dropped.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "image/kvbitmap.h"
#include "io/codecs/metafile/kvconvertchild.h"
#include "io/codecs/metafile/kvmetafileheader.h"

namespace kvmetafile {

// Prepares a checked metafile (CheckMetafile) in a child process (kvconvertchild.h): an EMF is
// converted to SVG; a WMF is only tried (libwmf draws it anew at each size, see WmfRender), and
// for one without its own size the result's Width and Height are the size libwmf measures over
// its records at `dpi`.
TKvSvgResult ConvertMetafile(const TKvMetafileCheck& check, int32_t dpi);

// The converters themselves, in the calling process (a child's, see ConvertMetafile): a
// checked EMF (EMF+ records included where libemf2svg knows them) to SVG; whether libwmf can
// play a checked WMF; and a checked WMF drawn at `width` x `height` on `background`, the
// result's data then being its kv24RGB rows, top row first, without padding. `frame`, when
// given, is the placeable header's box (metafile units, `unitsPerInch` of them an inch): the
// part of the drawing the picture shows; else the box libwmf's scan finds.
TKvSvgResult EmfToSvg(std::span<const uint8_t> emf);
bool WmfPlayable(std::span<const uint8_t> wmf);
TKvSvgResult WmfRender(std::span<const uint8_t> wmf, const double* frame, double unitsPerInch,
                       int32_t width, int32_t height, TColor background);

// The size in pixels at `dpi` of a WMF without placeable header, which records no size of its
// own: libwmf scans the records for the box they draw in and sizes it as it would display it.
// False when the records draw nothing the scan can measure.
bool WmfDisplaySize(std::span<const uint8_t> wmf, int32_t dpi, int64_t& width, int64_t& height);

// Draws the part `frame` (left, top, right, bottom in the document's units; null: the whole
// document) of `svg` stretched over the whole of `target` (kv24RGB, allocated), whose every
// pixel is first set to `background`. False, with a reason, when the renderer refuses the
// document or no canvas can be had.
bool DrawSvg(const std::string& svg, const double* frame, TColor background, TKvBitmap& target,
             std::string& reason);

}  // namespace kvmetafile
