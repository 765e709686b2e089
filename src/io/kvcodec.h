// The codec entry points and the progress-and-abort record handed to every codec.
//
// A codec is a plain reader and writer routine pair (plus an optional content probe). The I/O
// component opens the stream, prepares the parameters and the progress record, and then calls
// the codec that the format table (io/kvformats.h) names for the format it picked from the file
// name.
//
// Rules every codec follows:
//  - Bad input never raises: the reader calls progress.Fail(reason) and returns, leaving what it
//    decoded. Only allocation failures and errors of an outside library may raise.
//  - Every page passes the size gate (image/kvlimits.h) before its pixels are allocated; every
//    size product is checked and every read is tested against the bytes that exist.
//  - Between rows the reader/writer tests progress.IsAborting() and stops when it is set.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "image/kvbitmap.h"
#include "image/kvevents.h"
#include "io/kvfiletype.h"
#include "io/kvstream.h"

struct TKvIOParams;

// The progress-and-abort record handed to every codec.
struct TKvProgressRec {
  TKvProgressEvent Handler;  // the component's progress relay: (sender, percent)
  void* Sender = nullptr;    // the TKvIO, passed back to the relay
  int32_t Val = 0;           // step counter, set to 0 by the codec before its loop
  double Per = 0;            // 100 divided by the number of steps
  bool* Aborting = nullptr;  // the owning component's Aborting flag
  // Why the work was given up, one line without the file name ("" when no reason was given);
  // may be null.
  std::string* Reason = nullptr;
  int32_t LastPercent = -1;  // last percent reported by ReportChanged
  // The component's background colour, for readers that draw the picture onto a canvas
  // (metafiles).
  TColor Background = clBlack;

  bool IsAborting() const { return Aborting != nullptr && *Aborting; }
  void Abort() {
    if (Aborting != nullptr) *Aborting = true;
  }
  // Gives up with a reason. The first reason given stands: later ones are consequences of it.
  void Fail(std::string_view reason) {
    Abort();
    if (Reason != nullptr && Reason->empty()) Reason->assign(reason);
  }
  // Starts a loop of `steps` steps (Val = 0, Per = 100 / steps).
  void Begin(int64_t steps) {
    Val = 0;
    Per = steps > 0 ? 100.0 / double(steps) : 0.0;
    LastPercent = -1;
  }
  int32_t Percent() const { return int32_t(double(Val) * Per); }
  // Calls the handler with Trunc(Val * Per).
  void Report() {
    if (Handler) Handler(Sender, Percent());
  }
  // Calls the handler only when the percentage differs from the last one reported.
  void ReportChanged() {
    const int32_t p = Percent();
    if (p != LastPercent) {
      LastPercent = p;
      if (Handler) Handler(Sender, p);
    }
  }
};

// Reader: fills image and params from the stream; previewOnly reads the header only.
using TKvReadFunction = void (*)(TKvStream& stream, TKvBitmap& image, TKvIOParams& params,
                                 bool previewOnly, TKvProgressRec& progress);
// Writer: writes one image to the stream with params.
using TKvWriteFunction = void (*)(TKvStream& stream, TKvBitmap& image, TKvIOParams& params,
                                  TKvProgressRec& progress);
// Content test; restores the stream position.
using TKvProbeFunction = bool (*)(TKvStream& stream);

// Bit for a pixel format in TKvCodec::WriterKeeps.
constexpr uint32_t KvFormatBit(TKvPixFormat f) {
  return uint32_t(1) << f;
}
constexpr uint32_t kKvAllFormats = 0xFFFFFFFFu;

// One format's codec: what the format table holds for it.
struct TKvCodec {
  TKvFileType FileType = kvftUnknown;
  TKvReadFunction Read = nullptr;
  TKvWriteFunction Write = nullptr;
  TKvProbeFunction Probe = nullptr;
  // Pixel formats a file save hands to the writer unchanged; the I/O component converts any
  // other image to kv24RGB in place first. kKvAllFormats: the writer converts for itself.
  uint32_t WriterKeeps = KvFormatBit(kv1g) | KvFormatBit(kv24RGB);
  // The writer has an insert mode: with params.InsertPage it is handed the existing file (read
  // and write, positioned at its start) and puts the page into it at params' ImageIndex.
  bool InsertsPages = false;
};
