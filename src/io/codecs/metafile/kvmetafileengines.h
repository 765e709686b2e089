// The engines behind the metafile reader: each turns a checked metafile into an SVG document,
// which one SVG renderer then draws at any size onto a canvas of any colour.
//
//  - Windows metafiles (WMF): libwmf with its SVG device layer; raster records are written
//    inline as PNG images. The layer names every colour by the nearest SVG colour keyword, so
//    WMF colours come out close, not exact.
//  - Enhanced metafiles (EMF, and the EMF+ records of dual files): libemf2svg.
//  - SVG to pixels: librsvg on a cairo image surface. librsvg is the SVG renderer of the GNOME
//    stack, kept up and hardened (written in Rust since 2.4x); with cairo it needs neither a
//    display nor a widget toolkit, which the I/O library must not pull in (Qt SVG would bring
//    Qt's GUI module with it).
//
// Both converters are handed only data that io/codecs/metafile/kvmetafileheader.h has walked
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

// Converts a checked metafile (CheckMetafile) to SVG in a child process (kvconvertchild.h). For
// a WMF without its own size the result's Width and Height are the size libwmf measures over
// its records at `dpi`; the SVG's canvas is the own size either way.
TKvSvgResult ConvertMetafile(const TKvMetafileCheck& check, int32_t dpi);

// The converters themselves, in the calling process: a checked WMF (with or without its
// placeable header) whose drawing is `width` x `height` pixels at its own size, and a checked
// EMF (EMF+ records included where libemf2svg knows them).
// `box`, when given, is the placeable header's box (metafile units, `unitsPerInch` of them an
// inch): the part of the drawing the SVG shows; else the box libwmf's scan finds.
TKvSvgResult WmfToSvg(std::span<const uint8_t> wmf, int32_t width, int32_t height,
                      const double* box, double unitsPerInch);
TKvSvgResult EmfToSvg(std::span<const uint8_t> emf);

// libwmf's SVG as well-formed XML: the text of text elements escaped, and every byte the file
// supplied as UTF-8 (the file's text is in the ANSI code page, taken as Latin-1); the xlink
// prefix declared, and polygon fills opaque as in the metafile.
std::string CleanWmfSvg(const std::string& svg);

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
