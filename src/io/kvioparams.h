// The per-image parameter record of the I/O component, and the format identifiers.
//
// TKvIOParams carries everything a codec reads from or writes to a file beside the pixels: the
// shared fields below and one group per codec (Params.Pxm, Params.Bmp, Params.Jpeg, ...). The
// defaults are set once, when the record is created, and never reset as a whole: a load clears
// only the metadata lists and sets what its codec reads, so a field a load does not touch keeps
// its earlier value and a save writes with the settings the last load found.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "image/kvtypes.h"
#include "io/kvfiletype.h"
#include "io/kvformats.h"

// The resolution a load reports when the file carries none (dots per inch).
constexpr int32_t kKvDefaultDpi = 300;

// One IPTC record (record number, data set number, the data bytes).
struct TKvIPTCInfo {
  uint8_t Record = 0;
  uint8_t DataSet = 0;
  std::vector<uint8_t> Data;
};
using TKvIPTCInfoList = std::vector<TKvIPTCInfo>;

// A colour profile as stored in a file (ICC bytes); empty when there is none.
struct TKvICC {
  std::vector<uint8_t> Data;
  bool IsEmpty() const { return Data.empty(); }
  void Clear() { Data.clear(); }
};

// The per-format groups (Params.Pxm, Params.Bmp, ...) come from TKvFormatGroups, which the format
// table lists beside the formats' rows.
struct TKvIOParams : TKvFormatGroups {
  // Name and format of the last file loaded or saved.
  std::string FileName;
  TKvFileType FileType = kvftUnknown;
  // Pixel size of the loaded image, and as stored in the file (a codec may load smaller).
  int32_t Width = 0, Height = 0;
  int32_t StoredWidth = 0, StoredHeight = 0;
  int32_t BitsPerSample = 8;    // bits per channel sample in the file
  int32_t SamplesPerPixel = 3;  // channels per pixel in the file

  // Resolution in dots per inch. The setters also keep the value as a double and tell the
  // attached view (OnDpiChanged).
  int32_t DpiX() const { return dpiX_; }
  int32_t DpiY() const { return dpiY_; }
  double DpiXf() const { return dpiXf_; }
  double DpiYf() const { return dpiYf_; }
  void SetDpiX(int32_t dpi);
  void SetDpiY(int32_t dpi);
  std::function<void(double dpiX, double dpiY)> OnDpiChanged;

  // Which page of a multi-page file to load, and how many the last load found. The setters set
  // the page index / page count of every per-format group that has one.
  int32_t ImageIndex() const { return imageIndex_; }
  void SetImageIndex(int32_t index);
  int32_t ImageCount() const { return imageCount_; }
  void SetImageCount(int32_t count);

  // Set for a save that puts the page into the existing file instead of creating a new one: at
  // page ImageIndex (after the last page when ImageIndex is at or beyond the file's page count),
  // through the writer's insert mode. Only multi-page formats honour it (TIFF, DCX); a save
  // with it set to a format that does not, or to a file that does not exist, fails. Loads
  // leave it alone; the caller clears it.
  bool InsertPage = false;

  // Palette read from the file (blue, green, red entries); ColorMapCount mirrors its size.
  std::vector<TKvRGB> ColorMap;
  int32_t ColorMapCount = 0;
  void FreeColorMap() {
    ColorMap.clear();
    ColorMapCount = 0;
  }
  void SetColorMap(std::vector<TKvRGB> map) {
    ColorMap = std::move(map);
    ColorMapCount = int32_t(ColorMap.size());
  }

  // Mirror of TKvIO::NativePixelFormat: codecs that honour it keep the file's own pixel format.
  bool IsNativePixelFormat = false;
  // Without IsNativePixelFormat: pages of one 8-bit gray sample still load as kv8g instead of
  // their kv24RGB expansion (codecs that honour it: TIFF). A job that turns and saves a page in
  // its own format takes a third of the memory and time this way, with the same output.
  bool IsNativeGray = false;

  // Metadata lists, cleared at the start of every load (ClearMetadata).
  TKvIPTCInfoList IPTC;
  std::string XmpText;
  TKvICC InputICC;
  void ClearMetadata();

 private:
  int32_t dpiX_ = kKvDefaultDpi, dpiY_ = kKvDefaultDpi;
  double dpiXf_ = kKvDefaultDpi, dpiYf_ = kKvDefaultDpi;
  int32_t imageIndex_ = 0, imageCount_ = 0;
};
