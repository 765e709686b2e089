// The EXIF writer: the main-directory fields of Params.Exif, the EXIF and GPS sub-directories
// and the MakerNote, inside a page's directory (TIFF pages and the EXIF block of JPEG files).
//
// Only what the source had is written: numbers whose tag the reader met (TKvExifParams::Tags)
// and texts that are not empty, so a tag absent from the source never turns into a 0.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "io/codecs/tiff/kvtiffwriter.h"
#include "io/kvioparams.h"
#include "io/kvstream.h"

namespace kvtiffw {

namespace {

// The largest numerator the EXIF writer puts down: values above it get a smaller denominator.
constexpr double kMaxNumerator = 2147483640.0;
// The denominator the EXIF writer starts from: six decimals survive.
constexpr int64_t kExifDenominator = 1000000;
// The MakerNote's entries whose data reach this size are left out (a broken note must not blow
// up the output).
constexpr uint32_t kMakerNoteMaxData = 1024;
constexpr uint16_t kMakerNoteTag = 37500;
constexpr uint16_t kExifIfdTag = 34665;
constexpr uint16_t kGpsIfdTag = 34853;

using TIfd = TKvExifIfd;

int TypeSize(uint16_t type) {
  switch (type) {
    case 1:
    case 2:
    case 6:
    case 7:
      return 1;
    case 3:
    case 8:
      return 2;
    case 4:
    case 9:
    case 11:
      return 4;
    case 5:
    case 10:
    case 12:
      return 8;
    default:
      return 0;
  }
}

// Field writers that skip what the source did not have.
class TExifFields {
 public:
  TExifFields(TTagWriter& tags, const TKvExifParams& exif, TIfd ifd)
      : t_(tags), exif_(exif), ifd_(ifd) {}

  void Text(uint16_t tag, const std::string& text) { t_.Ascii(tag, text); }
  void Short(uint16_t tag, int32_t value) {
    if (exif_.Has(ifd_, tag)) t_.Short(tag, uint16_t(value));
  }
  // SHORT fields whose absence is -1.
  void ShortIfSet(uint16_t tag, int32_t value) {
    if (value >= 0) t_.Short(tag, uint16_t(value));
  }
  void Rationals(uint16_t tag, std::span<const double> values, bool isSigned = false) {
    if (!exif_.Has(ifd_, tag)) return;
    std::vector<std::pair<uint32_t, uint32_t>> r;
    for (double v : values) r.push_back(ExifRational(isSigned ? v : std::max(v, 0.0)));
    t_.Rationals(tag, r, isSigned ? kSRational : kRational);
  }
  void Rational(uint16_t tag, double value, bool isSigned = false) {
    Rationals(tag, {&value, 1}, isSigned);
  }
  // UNDEFINED values of up to 4 characters held as text (ExifVersion, FlashpixVersion).
  void Version(uint16_t tag, const std::string& text) {
    if (text.empty()) return;
    t_.Bytes(tag, kUndefined,
             std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
  // The Windows text tags: UTF-16LE and a zero unit, as BYTEs.
  void Wide(uint16_t tag, const std::u16string& text) {
    if (text.empty()) return;
    std::vector<uint8_t> bytes;
    for (char16_t c : text) {
      bytes.push_back(uint8_t(c));
      bytes.push_back(uint8_t(c >> 8));
    }
    bytes.push_back(0);
    bytes.push_back(0);
    t_.Bytes(tag, kByte, bytes);
  }

 private:
  TTagWriter& t_;
  const TKvExifParams& exif_;
  TIfd ifd_;
};

const std::string& Either(const std::string& a, const std::string& b) {
  return a.empty() ? b : a;
}

void MainFields(TTagWriter& tags, const TKvIOParams& params) {
  const TKvExifParams& e = params.Exif;
  TExifFields f(tags, e, TIfd::kMain);
  f.Text(270, Either(e.ImageDescription, params.Tiff.ImageDescription));
  f.Text(271, Either(e.Make, params.Tiff.Make));
  f.Text(272, Either(e.Model, params.Tiff.Model));
  if (e.Has(TIfd::kMain, 274) && params.Tiff.Orientation >= 1 && params.Tiff.Orientation <= 8)
    tags.Short(274, uint16_t(params.Tiff.Orientation));
  const int32_t dpiX = e.XResolution >= 1 ? int32_t(e.XResolution) : params.DpiX();
  const int32_t dpiY = e.YResolution >= 1 ? int32_t(e.YResolution) : params.DpiY();
  if (dpiX > 0) tags.Rational(282, uint32_t(dpiX), 1);
  if (dpiY > 0) tags.Rational(283, uint32_t(dpiY), 1);
  tags.Short(296, 2);
  f.Text(305, Either(e.Software, params.Tiff.Software));
  f.Text(306, Either(e.DateTime, params.Tiff.DateTime));
  f.Text(315, Either(e.Artist, params.Tiff.Artist));
  f.Rationals(318, e.WhitePoint);
  f.Rationals(319, e.PrimaryChromaticities);
  f.Rationals(529, e.YCbCrCoefficients);
  f.Short(531, e.YCbCrPositioning);
  f.Rationals(532, e.ReferenceBlackWhite);
  f.Text(33432, e.Copyright);
  f.ShortIfSet(18246, e.Rating);
  f.Wide(40091, e.XPTitle);
  f.Wide(40092, e.XPComment);
  f.Wide(40093, e.XPAuthor);
  f.Wide(40094, e.XPKeywords);
  f.Wide(40095, e.XPSubject);
}

// The MakerNote as a self-contained IFD at its place in the file: entries kept when their type
// is known and their data are below kMakerNoteMaxData bytes and lie inside the note, their
// out-of-line data packed behind the entry table at absolute offsets.
void MakerNote(TTagWriter& tags, const TKvTagsHandler& note) {
  if (note.Data.size() < 12) return;
  TKvTagsHandler parsed = note;
  parsed.Parse();
  struct TKept {
    TKvTagEntry Entry;
    std::vector<uint8_t> Data;  // out-of-line data, empty when inline
  };
  std::vector<TKept> kept;
  for (const TKvTagEntry& e : parsed.Entries) {
    const int unit = TypeSize(e.Type);
    if (unit == 0) continue;
    const uint64_t size = uint64_t(unit) * e.Count;
    if (size >= kMakerNoteMaxData) continue;
    TKept k{e, {}};
    if (size > 4) {
      if (uint64_t(e.Value) + size > note.Data.size()) continue;
      k.Data.assign(note.Data.begin() + e.Value, note.Data.begin() + int64_t(e.Value + size));
    }
    kept.push_back(std::move(k));
  }
  if (kept.empty()) return;
  tags.PadToEven();
  const uint32_t at = tags.Offset();
  std::vector<uint8_t> blob;
  auto put16 = [&](size_t pos, uint32_t v) {
    blob[pos] = uint8_t(v);
    blob[pos + 1] = uint8_t(v >> 8);
  };
  auto put32 = [&](size_t pos, uint32_t v) {
    put16(pos, v & 0xFFFF);
    put16(pos + 2, v >> 16);
  };
  blob.resize(2 + 12 * kept.size());
  put16(0, uint32_t(kept.size()));
  for (size_t i = 0; i < kept.size(); ++i) {
    const TKept& k = kept[i];
    const size_t pos = 2 + 12 * i;
    uint32_t value = k.Entry.Value;
    if (!k.Data.empty()) {
      value = at + uint32_t(blob.size());
      blob.insert(blob.end(), k.Data.begin(), k.Data.end());
      if ((blob.size() & 1) != 0) blob.push_back(0);
    }
    put16(pos, k.Entry.Tag);
    put16(pos + 2, k.Entry.Type);
    put32(pos + 4, k.Entry.Count);
    put32(pos + 8, value);
  }
  if (tags.Put(blob.data(), blob.size()))
    tags.Entry({kMakerNoteTag, kUndefined, uint32_t(blob.size()), at});
}

void ExifFields(TTagWriter& t, const TKvExifParams& e) {
  TExifFields f(t, e, TIfd::kExif);
  f.Rational(33434, e.ExposureTime);
  f.Rational(33437, e.FNumber);
  f.Short(34850, e.ExposureProgram);
  if (e.Has(TIfd::kExif, 34855)) {
    const uint16_t iso[2] = {uint16_t(e.ISOSpeedRatings[0]), uint16_t(e.ISOSpeedRatings[1])};
    t.Shorts(34855, std::span(iso, e.ISOSpeedRatings[1] != 0 ? 2 : 1));
  }
  // A sub-directory without a version is not EXIF; 0220 is the version these fields follow.
  f.Version(36864, e.ExifVersion.empty() ? std::string("0220") : e.ExifVersion);
  f.Text(36867, e.DateTimeOriginal);
  f.Text(36868, e.DateTimeDigitized);
  f.Rational(37122, e.CompressedBitsPerPixel);
  f.Rational(37377, e.ShutterSpeedValue, true);
  f.Rational(37378, e.ApertureValue);
  f.Rational(37379, e.BrightnessValue, true);
  f.Rational(37380, e.ExposureBiasValue, true);
  f.Rational(37381, e.MaxApertureValue);
  f.Rational(37382, e.SubjectDistance);
  f.Short(37383, e.MeteringMode);
  f.Short(37384, e.LightSource);
  f.Short(37385, e.Flash);
  f.Rational(37386, e.FocalLength);
  if (!e.UserCommentCode.empty() || !e.UserComment.empty()) {
    // UNDEFINED: the 8-byte character code, then the comment.
    std::string code = e.UserCommentCode;
    code.resize(8, '\0');
    const std::string bytes = code + e.UserComment;
    t.Bytes(37510, kUndefined,
            std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }
  f.Text(37520, e.SubsecTime);
  f.Text(37521, e.SubsecTimeOriginal);
  f.Text(37522, e.SubsecTimeDigitized);
  f.Version(40960, e.FlashpixVersion);
  f.Short(40961, e.ColorSpace);
  f.Short(40962, e.PixelXDimension);
  f.Short(40963, e.PixelYDimension);
  f.Text(40964, e.RelatedSoundFile);
  f.Rational(41486, e.FocalPlaneXResolution);
  f.Rational(41487, e.FocalPlaneYResolution);
  f.Short(41488, e.FocalPlaneResolutionUnit);
  f.Rational(41493, e.ExposureIndex);
  f.Short(41495, e.SensingMethod);
  if (e.Has(TIfd::kExif, 41728)) {
    const uint8_t v = uint8_t(e.FileSource);
    t.Bytes(41728, kUndefined, {&v, 1});
  }
  if (e.Has(TIfd::kExif, 41729)) {
    const uint8_t v = uint8_t(e.SceneType);
    t.Bytes(41729, kUndefined, {&v, 1});
  }
  f.ShortIfSet(41986, e.ExposureMode);
  f.ShortIfSet(41987, e.WhiteBalance);
  if (e.DigitalZoomRatio >= 0) {
    const auto r = ExifRational(e.DigitalZoomRatio);
    t.Rationals(41988, {&r, 1});
  }
  f.ShortIfSet(41989, e.FocalLengthIn35mmFilm);
  f.ShortIfSet(41990, e.SceneCaptureType);
  f.ShortIfSet(41991, e.GainControl);
  f.ShortIfSet(41992, e.Contrast);
  f.ShortIfSet(41993, e.Saturation);
  f.ShortIfSet(41994, e.Sharpness);
  f.ShortIfSet(41996, e.SubjectDistanceRange);
  f.Text(42016, e.ImageUniqueID);
  MakerNote(t, e.MakerNote);
}

// The dotted text of GPSVersionID back to its bytes ("2.2.0.0" -> 2, 2, 0, 0).
std::vector<uint8_t> VersionBytes(const std::string& dotted) {
  std::vector<uint8_t> out;
  size_t start = 0;
  while (start <= dotted.size() && out.size() < 4) {
    const size_t dot = dotted.find('.', start);
    const std::string part =
        dotted.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    int v = 0;
    for (char c : part) v = c >= '0' && c <= '9' ? std::min(v * 10 + (c - '0'), 255) : v;
    out.push_back(uint8_t(v));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  out.resize(4, 0);
  return out;
}

void GpsFields(TTagWriter& t, const TKvExifParams& e) {
  TExifFields f(t, e, TIfd::kGps);
  t.Bytes(0, kByte, VersionBytes(e.GPSVersionID));
  f.Text(1, e.GPSLatitudeRef);
  f.Rationals(2, e.GPSLatitude);
  f.Text(3, e.GPSLongitudeRef);
  f.Rationals(4, e.GPSLongitude);
  if (!e.GPSAltitudeRef.empty()) {
    int v = 0;
    for (char c : e.GPSAltitudeRef) {
      if (c < '0' || c > '9') {
        v = 0;
        break;
      }
      v = std::min(v * 10 + (c - '0'), 255);
    }
    const uint8_t b = uint8_t(v);
    t.Bytes(5, kByte, {&b, 1});
  }
  f.Rational(6, e.GPSAltitude);
  f.Rationals(7, e.GPSTimeStamp);
  f.Text(8, e.GPSSatellites);
  f.Text(9, e.GPSStatus);
  f.Text(10, e.GPSMeasureMode);
  f.Rational(11, e.GPSDOP);
  f.Text(12, e.GPSSpeedRef);
  f.Rational(13, e.GPSSpeed);
  f.Text(14, e.GPSTrackRef);
  f.Rational(15, e.GPSTrack);
  f.Text(16, e.GPSImgDirectionRef);
  f.Rational(17, e.GPSImgDirection);
  f.Text(18, e.GPSMapDatum);
  f.Text(19, e.GPSDestLatitudeRef);
  f.Rationals(20, e.GPSDestLatitude);
  f.Text(21, e.GPSDestLongitudeRef);
  f.Rationals(22, e.GPSDestLongitude);
  f.Text(23, e.GPSDestBearingRef);
  f.Rational(24, e.GPSDestBearing);
  f.Text(25, e.GPSDestDistanceRef);
  f.Rational(26, e.GPSDestDistance);
  f.Text(29, e.GPSDateStamp);
}

}  // namespace

std::pair<uint32_t, uint32_t> ExifRational(double value) {
  if (!std::isfinite(value)) return {0, 1};
  int64_t d = kExifDenominator;
  while (d > 1 && std::fabs(value) * double(d) > kMaxNumerator) d /= 10;
  double n = std::nearbyint(value * double(d));
  n = std::clamp(n, -kMaxNumerator, value < 0 ? 0.0 : 4294967295.0);
  return {uint32_t(int64_t(n)), uint32_t(d)};
}

void WriteExifDirectories(TTagWriter& tags, const TKvIOParams& params) {
  const TKvExifParams& e = params.Exif;
  MainFields(tags, params);
  {
    TTagWriter sub(tags.Stream(), tags.Origin(), tags.Progress());
    ExifFields(sub, e);
    const uint32_t at = sub.WriteDirectory(0);
    tags.Long(kExifIfdTag, at);
  }
  if (!e.GPSVersionID.empty()) {
    TTagWriter gps(tags.Stream(), tags.Origin(), tags.Progress());
    GpsFields(gps, e);
    const uint32_t at = gps.WriteDirectory(0);
    tags.Long(kGpsIfdTag, at);
  }
}

}  // namespace kvtiffw
