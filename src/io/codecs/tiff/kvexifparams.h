// The EXIF parameter group (Params.Exif): the EXIF and GPS fields of camera and scanner files,
// the EXIF thumbnail and the MakerNote, read from TIFF pages and from the EXIF block of JPEG
// files, and written back into both.
//
// Rationals are held as double, SHORT and LONG values as int32, ASCII values as strings, the
// Windows text tags as UTF-16 strings. Which tags the source really had is kept in `Tags`, so that
// a writer puts down only what was read (a tag absent from the source is not written as 0).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "image/kvbitmap.h"

// The directory a tag belongs to, for TKvExifParams::Tags.
enum class TKvExifIfd : uint8_t { kMain = 0, kExif = 1, kGps = 2 };

// One 12-byte directory entry, its numbers in host order.
struct TKvTagEntry {
  uint16_t Tag = 0;
  uint16_t Type = 0;
  uint32_t Count = 0;
  uint32_t Value = 0;  // the value itself (up to 4 bytes, left-aligned, little-endian) or an offset
  friend bool operator==(const TKvTagEntry&, const TKvTagEntry&) = default;
};

// The EXIF MakerNote as a self-contained little-endian IFD image: a 16-bit entry count, the
// 12-byte entries, then the entries' out-of-line data, whose offsets count from the start of
// Data. Parse() fills Entries from Data.
struct TKvTagsHandler {
  std::vector<uint8_t> Data;
  std::vector<TKvTagEntry> Entries;

  int32_t EntryCount() const { return int32_t(Entries.size()); }
  // Reads the count and the entries from the start of Data (as many as Data holds).
  void Parse();
  void Clear() {
    Data.clear();
    Entries.clear();
  }
  friend bool operator==(const TKvTagsHandler&, const TKvTagsHandler&) = default;
};

inline void TKvTagsHandler::Parse() {
  Entries.clear();
  if (Data.size() < 2) return;
  const size_t count = size_t(Data[0]) | (size_t(Data[1]) << 8);
  for (size_t i = 0; i < count && 2 + 12 * (i + 1) <= Data.size(); ++i) {
    const uint8_t* p = Data.data() + 2 + 12 * i;
    TKvTagEntry e;
    e.Tag = uint16_t(p[0] | (p[1] << 8));
    e.Type = uint16_t(p[2] | (p[3] << 8));
    e.Count =
        uint32_t(p[4]) | (uint32_t(p[5]) << 8) | (uint32_t(p[6]) << 16) | (uint32_t(p[7]) << 24);
    e.Value =
        uint32_t(p[8]) | (uint32_t(p[9]) << 8) | (uint32_t(p[10]) << 16) | (uint32_t(p[11]) << 24);
    Entries.push_back(e);
  }
}

// The EXIF thumbnail: an owned bitmap that copies with the parameters.
class TKvExifThumbnail {
 public:
  TKvExifThumbnail() = default;
  TKvExifThumbnail(const TKvExifThumbnail& other) { *this = other; }
  TKvExifThumbnail& operator=(const TKvExifThumbnail& other) {
    if (this == &other) return *this;
    if (other.bitmap_ == nullptr || other.bitmap_->IsEmpty()) {
      bitmap_.reset();
    } else {
      Create().CopyFrom(*other.bitmap_);
    }
    return *this;
  }
  TKvExifThumbnail(TKvExifThumbnail&&) noexcept = default;
  TKvExifThumbnail& operator=(TKvExifThumbnail&&) noexcept = default;

  // The bitmap, or null when there is none.
  TKvBitmap* Get() const { return bitmap_.get(); }
  bool IsEmpty() const { return bitmap_ == nullptr || bitmap_->IsEmpty(); }
  // The bitmap, created (empty) when missing.
  TKvBitmap& Create() {
    if (bitmap_ == nullptr) bitmap_ = std::make_unique<TKvBitmap>();
    return *bitmap_;
  }
  void Free() { bitmap_.reset(); }

 private:
  std::unique_ptr<TKvBitmap> bitmap_;
};

// The EXIF parameter group (Params.Exif). Every load starts with Clear().
struct TKvExifParams {
  bool Present = false;  // the page had an EXIF sub-IFD (or the JPEG file an EXIF block)
  TKvExifThumbnail Thumbnail;
  TKvTagsHandler MakerNote;
  // The tags the source had: (directory << 16) | tag (see Has / Mark).
  std::set<uint32_t> Tags;

  // --- Main directory ---
  std::string ImageDescription;        // 270
  std::string Make;                    // 271
  std::string Model;                   // 272
  int32_t Orientation = 0;             // 274
  double XResolution = 0;              // 282, in dots per inch (after the ResolutionUnit factor)
  double YResolution = 0;              // 283
  int32_t ResolutionUnit = 0;          // 296
  std::string Software;                // 305
  std::string DateTime;                // 306
  std::string Artist;                  // 315
  std::array<double, 2> WhitePoint{};  // 318
  std::array<double, 6> PrimaryChromaticities{};                       // 319
  std::array<double, 3> YCbCrCoefficients{};                           // 529
  int32_t YCbCrPositioning = 0;                                        // 531
  std::array<double, 6> ReferenceBlackWhite{};                         // 532
  std::string Copyright;                                               // 33432
  int32_t Rating = -1;                                                 // 18246, -1 = absent
  std::u16string XPTitle, XPComment, XPAuthor, XPKeywords, XPSubject;  // 40091..40095

  // --- EXIF sub-IFD (34665) ---
  double ExposureTime = 0;                   // 33434
  double FNumber = 0;                        // 33437
  int32_t ExposureProgram = 0;               // 34850
  std::array<int32_t, 2> ISOSpeedRatings{};  // 34855
  std::string ExifVersion;                   // 36864, the 4 bytes as text ("0220")
  std::string DateTimeOriginal;              // 36867
  std::string DateTimeDigitized;             // 36868
  double CompressedBitsPerPixel = 0;         // 37122
  double ShutterSpeedValue = 0;              // 37377
  double ApertureValue = 0;                  // 37378
  double BrightnessValue = 0;                // 37379
  double ExposureBiasValue = 0;              // 37380
  double MaxApertureValue = 0;               // 37381
  double SubjectDistance = 0;                // 37382
  int32_t MeteringMode = 0;                  // 37383
  int32_t LightSource = 0;                   // 37384
  int32_t Flash = 0;                         // 37385
  double FocalLength = 0;                    // 37386
  // 37510, UNDEFINED: the 8-byte character code ("ASCII\0\0\0", "UNICODE\0", ...) and the
  // comment bytes behind it (trailing zero bytes dropped). Written back as code + comment.
  std::string UserCommentCode;
  std::string UserComment;
  std::string SubsecTime;                // 37520
  std::string SubsecTimeOriginal;        // 37521
  std::string SubsecTimeDigitized;       // 37522
  std::string FlashpixVersion;           // 40960, the 4 bytes as text ("0100")
  int32_t ColorSpace = 0;                // 40961
  int32_t PixelXDimension = 0;           // 40962
  int32_t PixelYDimension = 0;           // 40963
  std::string RelatedSoundFile;          // 40964
  double FocalPlaneXResolution = 0;      // 41486
  double FocalPlaneYResolution = 0;      // 41487
  int32_t FocalPlaneResolutionUnit = 0;  // 41488
  double ExposureIndex = 0;              // 41493
  int32_t SensingMethod = 0;             // 41495
  int32_t FileSource = 0;                // 41728
  int32_t SceneType = 0;                 // 41729
  int32_t ExposureMode = -1;             // 41986, -1 = absent
  int32_t WhiteBalance = -1;             // 41987
  double DigitalZoomRatio = -1;          // 41988
  int32_t FocalLengthIn35mmFilm = -1;    // 41989
  int32_t SceneCaptureType = -1;         // 41990
  int32_t GainControl = -1;              // 41991
  int32_t Contrast = -1;                 // 41992
  int32_t Saturation = -1;               // 41993
  int32_t Sharpness = -1;                // 41994
  int32_t SubjectDistanceRange = -1;     // 41996
  std::string ImageUniqueID;             // 42016

  // --- GPS sub-IFD (34853) ---
  std::string GPSVersionID;              // 0, dotted decimal ("2.2.0.0"); empty: no GPS directory
  std::string GPSLatitudeRef;            // 1
  std::array<double, 3> GPSLatitude{};   // 2
  std::string GPSLongitudeRef;           // 3
  std::array<double, 3> GPSLongitude{};  // 4
  std::string GPSAltitudeRef;            // 5, the BYTE as decimal text
  double GPSAltitude = 0;                // 6
  std::array<double, 3> GPSTimeStamp{};  // 7
  std::string GPSSatellites;             // 8
  std::string GPSStatus;                 // 9
  std::string GPSMeasureMode;            // 10
  double GPSDOP = 0;                     // 11
  std::string GPSSpeedRef;               // 12
  double GPSSpeed = 0;                   // 13
  std::string GPSTrackRef;               // 14
  double GPSTrack = 0;                   // 15
  std::string GPSImgDirectionRef;        // 16
  double GPSImgDirection = 0;            // 17
  std::string GPSMapDatum;               // 18
  std::string GPSDestLatitudeRef;        // 19
  std::array<double, 3> GPSDestLatitude{};   // 20
  std::string GPSDestLongitudeRef;           // 21
  std::array<double, 3> GPSDestLongitude{};  // 22
  std::string GPSDestBearingRef;             // 23
  double GPSDestBearing = 0;                 // 24
  std::string GPSDestDistanceRef;            // 25
  double GPSDestDistance = 0;                // 26
  std::string GPSDateStamp;                  // 29

  // Whether the source had `tag` in directory `ifd`.
  bool Has(TKvExifIfd ifd, uint16_t tag) const { return Tags.count(Key(ifd, tag)) != 0; }
  void Mark(TKvExifIfd ifd, uint16_t tag) { Tags.insert(Key(ifd, tag)); }
  // Back to the state before any load: texts empty, numbers 0 (the -1 fields -1), no thumbnail,
  // no MakerNote, no tags.
  void Clear() { *this = TKvExifParams{}; }

 private:
  static uint32_t Key(TKvExifIfd ifd, uint16_t tag) { return (uint32_t(ifd) << 16) | tag; }
};
