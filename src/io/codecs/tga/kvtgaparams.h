// The Targa parameter group (Params.Tga).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "image/kvtypes.h"

// A calendar date and time of day as the extension area stores it.
struct TKvTgaDateTime {
  int32_t Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
  friend bool operator==(const TKvTgaDateTime&, const TKvTgaDateTime&) = default;

  // Today at midnight (local time).
  static TKvTgaDateTime Today() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    TKvTgaDateTime d;
    d.Year = local.tm_year + 1900;
    d.Month = local.tm_mon + 1;
    d.Day = local.tm_mday;
    return d;
  }
};

struct TKvTgaParams {
  int32_t XOrigin = 0, YOrigin = 0;  // header origin (16 bits in the file)
  bool Compressed = true;            // run-length encoding
  std::string ImageId;               // the ID field (at most 255 bytes in the file)
  std::string AuthorName;            // extension area (40 characters)
  std::string JobName;               // extension area (40 characters)
  TKvTgaDateTime DateTime = TKvTgaDateTime::Today();
  TKvRGB KeyColor{};
  double AspectRatio = 1.0;  // pixel aspect ratio
  double Gamma = 2.2;
  bool GrayLevel = false;  // 8-bit image without colour map (gray)
};
