// The reading side of EXIF: the EXIF and GPS fields of a TIFF page and of the EXIF block of JPEG
// files, the MakerNote copy, and the EXIF thumbnail.
#include <algorithm>
#include <cstring>
#include <string>

#include "io/codecs/common/kvbyteorder.h"
#include "io/codecs/jpeg/kvjpeg.h"
#include "io/codecs/tiff/kvtiff.h"
#include "io/codecs/tiff/kvtiffreader.h"
#include "io/kvioparams.h"
#include "io/kvstream.h"

namespace kvtiff {

namespace {

using TIfd = TKvExifIfd;

// Tags of the main directory that the EXIF group keeps beside Params.Tiff.
enum : uint16_t {
  // These constants name tags in three directories: the first twelve are looked up in the main
  // directory, kMakerNote to kFlashpixVersion in the EXIF sub-IFD, and the last two in the GPS
  // sub-IFD.
  kWhitePoint = 318,
  kPrimaryChromaticities = 319,
  kYCbCrCoefficients = 529,
  kYCbCrPositioning = 531,
  kReferenceBlackWhite = 532,
  kCopyright = 33432,
  kRating = 18246,
  kXPTitle = 40091,
  kXPComment = 40092,
  kXPAuthor = 40093,
  kXPKeywords = 40094,
  kXPSubject = 40095,
  kMakerNote = 37500,
  kUserComment = 37510,
  kExifVersion = 36864,
  kFlashpixVersion = 40960,
  kGpsVersionId = 0,
  kGpsAltitudeRef = 5,
};

// The MakerNote holds at most this many entries, and its copy takes no piece of data larger
// than the file.
constexpr uint32_t kMaxMakerNoteEntries = 256;
// The character code in front of a UserComment (bytes).
constexpr size_t kUserCommentCodeBytes = 8;

// A table row that binds a (directory, tag) pair to an int32 member through a pointer-to-member,
// so one loop in ReadDirectoryFields can fill every such field.
struct TNumberField {
  TIfd Ifd;
  uint16_t Tag;
  int32_t TKvExifParams::*Field;
};
struct TRationalField {
  TIfd Ifd;
  uint16_t Tag;
  double TKvExifParams::*Field;
};
struct TTextField {
  TIfd Ifd;
  uint16_t Tag;
  std::string TKvExifParams::*Field;
  // True rows are read with InlineText rather than Text; the version tags and the one-letter GPS
  // reference tags use it.
  bool Inline;  // the value-field bytes, zero bytes included
};
// N is how many rationals the tag holds; element k of the array is read at value index k.
template <size_t N>
struct TRationalsField {
  TIfd Ifd;
  uint16_t Tag;
  std::array<double, N> TKvExifParams::*Field;
};
// No directory is stored: these rows are read only from the main directory, in ReadMainFields.
struct TWideField {
  uint16_t Tag;
  std::u16string TKvExifParams::*Field;
};

using P = TKvExifParams;

// Integer tags, each read as its first value and narrowed to int32. XResolution and YResolution
// are in none of these tables.
constexpr TNumberField kNumbers[] = {
    {TIfd::kMain, kYCbCrPositioning, &P::YCbCrPositioning},
    {TIfd::kMain, kRating, &P::Rating},
    {TIfd::kMain, kResolutionUnit, &P::ResolutionUnit},
    {TIfd::kExif, 34850, &P::ExposureProgram},
    {TIfd::kExif, 37383, &P::MeteringMode},
    {TIfd::kExif, 37384, &P::LightSource},
    {TIfd::kExif, 37385, &P::Flash},
    {TIfd::kExif, 40961, &P::ColorSpace},
    {TIfd::kExif, 40962, &P::PixelXDimension},
    {TIfd::kExif, 40963, &P::PixelYDimension},
    {TIfd::kExif, 41488, &P::FocalPlaneResolutionUnit},
    {TIfd::kExif, 41495, &P::SensingMethod},
    {TIfd::kExif, 41728, &P::FileSource},
    {TIfd::kExif, 41729, &P::SceneType},
    {TIfd::kExif, 41986, &P::ExposureMode},
    {TIfd::kExif, 41987, &P::WhiteBalance},
    {TIfd::kExif, 41989, &P::FocalLengthIn35mmFilm},
    {TIfd::kExif, 41990, &P::SceneCaptureType},
    {TIfd::kExif, 41991, &P::GainControl},
    {TIfd::kExif, 41992, &P::Contrast},
    {TIfd::kExif, 41993, &P::Saturation},
    {TIfd::kExif, 41994, &P::Sharpness},
    {TIfd::kExif, 41996, &P::SubjectDistanceRange},
};

// Single-rational tags, each read as a double through TDirectory::Rational.
constexpr TRationalField kRationals[] = {
    {TIfd::kExif, 33434, &P::ExposureTime},
    {TIfd::kExif, 33437, &P::FNumber},
    {TIfd::kExif, 37122, &P::CompressedBitsPerPixel},
    {TIfd::kExif, 37377, &P::ShutterSpeedValue},
    {TIfd::kExif, 37378, &P::ApertureValue},
    {TIfd::kExif, 37379, &P::BrightnessValue},
    {TIfd::kExif, 37380, &P::ExposureBiasValue},
    {TIfd::kExif, 37381, &P::MaxApertureValue},
    {TIfd::kExif, 37382, &P::SubjectDistance},
    {TIfd::kExif, 37386, &P::FocalLength},
    {TIfd::kExif, 41486, &P::FocalPlaneXResolution},
    {TIfd::kExif, 41487, &P::FocalPlaneYResolution},
    {TIfd::kExif, 41493, &P::ExposureIndex},
    {TIfd::kExif, 41988, &P::DigitalZoomRatio},
    {TIfd::kGps, 6, &P::GPSAltitude},
    {TIfd::kGps, 11, &P::GPSDOP},
    {TIfd::kGps, 13, &P::GPSSpeed},
    {TIfd::kGps, 15, &P::GPSTrack},
    {TIfd::kGps, 17, &P::GPSImgDirection},
    {TIfd::kGps, 24, &P::GPSDestBearing},
    {TIfd::kGps, 26, &P::GPSDestDistance},
};

const TTextField kTexts[] = {
    {TIfd::kMain, kImageDescription, &P::ImageDescription, false},
    {TIfd::kMain, kMake, &P::Make, false},
    {TIfd::kMain, kModel, &P::Model, false},
    {TIfd::kMain, kSoftware, &P::Software, false},
    {TIfd::kMain, kDateTime, &P::DateTime, false},
    {TIfd::kMain, kArtist, &P::Artist, false},
    {TIfd::kMain, kCopyright, &P::Copyright, false},
    {TIfd::kExif, kExifVersion, &P::ExifVersion, true},
    {TIfd::kExif, 36867, &P::DateTimeOriginal, false},
    {TIfd::kExif, 36868, &P::DateTimeDigitized, false},
    {TIfd::kExif, 37520, &P::SubsecTime, false},
    {TIfd::kExif, 37521, &P::SubsecTimeOriginal, false},
    {TIfd::kExif, 37522, &P::SubsecTimeDigitized, false},
    {TIfd::kExif, kFlashpixVersion, &P::FlashpixVersion, true},
    {TIfd::kExif, 40964, &P::RelatedSoundFile, false},
    {TIfd::kExif, 42016, &P::ImageUniqueID, false},
    {TIfd::kGps, 1, &P::GPSLatitudeRef, true},
    {TIfd::kGps, 3, &P::GPSLongitudeRef, true},
    {TIfd::kGps, 8, &P::GPSSatellites, false},
    {TIfd::kGps, 9, &P::GPSStatus, true},
    {TIfd::kGps, 10, &P::GPSMeasureMode, true},
    {TIfd::kGps, 12, &P::GPSSpeedRef, true},
    {TIfd::kGps, 14, &P::GPSTrackRef, true},
    {TIfd::kGps, 16, &P::GPSImgDirectionRef, true},
    {TIfd::kGps, 18, &P::GPSMapDatum, false},
    {TIfd::kGps, 19, &P::GPSDestLatitudeRef, true},
    {TIfd::kGps, 21, &P::GPSDestLongitudeRef, true},
    {TIfd::kGps, 23, &P::GPSDestBearingRef, true},
    {TIfd::kGps, 25, &P::GPSDestDistanceRef, true},
    {TIfd::kGps, 29, &P::GPSDateStamp, false},
};

// The rational arrays are split by length because each length is a different member type, and each
// list needs its own ReadRationalArrays instantiation.
constexpr TRationalsField<2> kRationals2[] = {{TIfd::kMain, kWhitePoint, &P::WhitePoint}};
constexpr TRationalsField<3> kRationals3[] = {
    {TIfd::kMain, kYCbCrCoefficients, &P::YCbCrCoefficients},
    {TIfd::kGps, 2, &P::GPSLatitude},
    {TIfd::kGps, 4, &P::GPSLongitude},
    {TIfd::kGps, 7, &P::GPSTimeStamp},
    {TIfd::kGps, 20, &P::GPSDestLatitude},
    {TIfd::kGps, 22, &P::GPSDestLongitude},
};
constexpr TRationalsField<6> kRationals6[] = {
    {TIfd::kMain, kPrimaryChromaticities, &P::PrimaryChromaticities},
    {TIfd::kMain, kReferenceBlackWhite, &P::ReferenceBlackWhite},
};

constexpr TWideField kWides[] = {
    {kXPTitle, &P::XPTitle},       {kXPComment, &P::XPComment}, {kXPAuthor, &P::XPAuthor},
    {kXPKeywords, &P::XPKeywords}, {kXPSubject, &P::XPSubject},
};

template <size_t N>
void ReadRationalArrays(const TDirectory& d, TIfd ifd, TKvExifParams& e,
                        const TRationalsField<N>* fields, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const TRationalsField<N>& f = fields[i];
    // Every table mixes directories, so the ifd test keeps a row from reading a same-numbered tag
    // of another directory into the wrong field.
    if (f.Ifd != ifd || !d.Has(f.Tag)) continue;
    for (size_t k = 0; k < N; ++k) (e.*f.Field)[k] = d.RationalAt(f.Tag, uint32_t(k));
    // Marking records that the source had the tag, so a writer puts down only tags that were read.
    e.Mark(ifd, f.Tag);
  }
}

// The fields of one directory.
void ReadDirectoryFields(const TDirectory& d, TIfd ifd, TKvExifParams& e) {
  for (const TNumberField& f : kNumbers)
    if (f.Ifd == ifd && d.Has(f.Tag)) {
      // Only the first value counts; a tag with several values, such as 34855, is handled by its
      // caller instead.
      e.*f.Field = int32_t(d.Number(f.Tag, 0));
      e.Mark(ifd, f.Tag);
    }
  for (const TRationalField& f : kRationals)
    if (f.Ifd == ifd && d.Has(f.Tag)) {
      e.*f.Field = d.Rational(f.Tag);
      e.Mark(ifd, f.Tag);
    }
  for (const TTextField& f : kTexts)
    if (f.Ifd == ifd && d.Has(f.Tag)) {
      e.*f.Field = f.Inline ? d.InlineText(f.Tag) : d.Text(f.Tag);
      e.Mark(ifd, f.Tag);
    }
  ReadRationalArrays(d, ifd, e, kRationals2, std::size(kRationals2));
  ReadRationalArrays(d, ifd, e, kRationals3, std::size(kRationals3));
  ReadRationalArrays(d, ifd, e, kRationals6, std::size(kRationals6));
}

// Reads the main-directory rows of the shared tables plus the UTF-16 XP tags, which exist only in
// the main directory.
void ReadMainFields(const TDirectory& d, TKvExifParams& e) {
  ReadDirectoryFields(d, TIfd::kMain, e);
  for (const TWideField& f : kWides)
    if (d.Has(f.Tag)) {
      e.*f.Field = d.WideText(f.Tag);
      e.Mark(TIfd::kMain, f.Tag);
    }
  // These three are only marked here, not assigned.
  if (d.Has(kOrientation)) e.Mark(TIfd::kMain, kOrientation);
  if (d.Has(kXResolution)) e.Mark(TIfd::kMain, kXResolution);
  if (d.Has(kYResolution)) e.Mark(TIfd::kMain, kYResolution);
}

void ReadUserComment(const TDirectory& d, TKvExifParams& e) {
  if (!d.Has(kUserComment)) return;
  // The raw bytes are capped at kMaxTextBytes before the split.
  std::vector<uint8_t> raw = d.Raw(kUserComment, kMaxTextBytes);
  // The comment is UNDEFINED: an 8-byte character code ("ASCII\0\0\0", "UNICODE\0", ...) and
  // the text behind it, kept as bytes.
  const size_t code = std::min(raw.size(), kUserCommentCodeBytes);
  // A value shorter than 8 bytes becomes code only; for example 5 bytes give a 5-byte code and an
  // empty comment.
  e.UserCommentCode.assign(raw.begin(), raw.begin() + std::ptrdiff_t(code));
  raw.erase(raw.begin(), raw.begin() + std::ptrdiff_t(code));
  while (!raw.empty() && raw.back() == 0) raw.pop_back();
  e.UserComment.assign(raw.begin(), raw.end());
  e.Mark(TIfd::kExif, kUserComment);
}

// The MakerNote entries, copied into a self-contained little-endian IFD image.
void ReadMakerNote(const TDirectory& d, TKvExifParams& e) {
  // Reads the MakerNote as an IFD at the offset in its value field, rebuilding it as one
  // little-endian buffer: a table sized for all n entries, then the out-of-line data of the
  // entries kept.
  const TEntry* note = d.Find(kMakerNote);
  if (note == nullptr) return;
  TKvStream& s = d.Stream();
  const int64_t size = s.Size();
  const int64_t at = d.Origin() + int64_t(d.Field32(*note));
  // Count is the note's byte length; at least the 2-byte entry count must fit, inside the file.
  if (note->Count < 2 || at < 0 || at + 2 > size) return;
  TDirectory inner(s, d.LittleEndian(), d.Origin());
  uint8_t countBytes[2];
  // The count is read in the file's byte order.
  if (!s.Seek(at) || !s.ReadExact(countBytes, 2)) return;
  const uint32_t n = d.LittleEndian() ? KvLoadLe16(countBytes) : KvLoadBe16(countBytes);
  // The table must fit inside the note: n entries need 2 + 12n bytes, so 10 entries need a Count
  // of at least 122.
  if (n == 0 || n > kMaxMakerNoteEntries || uint64_t(n) * 12 + 2 > note->Count) return;
  // Load takes an offset from the origin, so the absolute position is turned back into a relative
  // one.
  if (!inner.Load(uint32_t(at - d.Origin()))) return;
  // Zero-filled so that rows left unused by skipped entries stay zero.
  std::vector<uint8_t> table(2 + size_t(n) * 12, 0);
  std::vector<uint8_t> tail;
  uint32_t kept = 0;
  for (const TEntry& entry : inner.Entries()) {
    const int typeSize = TypeSize(entry.Type);
    // An unknown type means its data size is unknown, so the whole note is dropped and MakerNote
    // stays empty.
    if (typeSize == 0) {
      e.MakerNote.Clear();  // a type beyond the standard's: the note cannot be understood
      return;
    }
    const uint64_t bytes = uint64_t(entry.Count) * uint64_t(typeSize);
    uint8_t field[4] = {0, 0, 0, 0};
    // At most 4 bytes: the value sits in the entry itself and is rewritten into `field` without
    // reading elsewhere.
    if (bytes <= 4) {
      // Inline values turn little-endian value by value.
      for (uint32_t i = 0; i < entry.Count; ++i) {
        const uint8_t* p = entry.Field.data() + i * typeSize;
        if (typeSize == 2) {
          KvStoreLe16(field + 2 * i, d.LittleEndian() ? KvLoadLe16(p) : KvLoadBe16(p));
        } else if (typeSize == 4) {
          // With 4-byte units only a Count of 1 fits inline, so the whole field is one value taken
          // from Field32.
          KvStoreLe32(field, d.Field32(entry));
        } else {
          field[i] = p[0];
        }
      }
    } else {
      const int64_t from = d.Origin() + int64_t(d.Field32(entry));
      // Entries with a zero offset, an absurd count or data past the end of the file are skipped;
      // they get no row and `kept` does not advance.
      if (d.Field32(entry) == 0 || entry.Count >= uint64_t(size) || from + int64_t(bytes) > size)
        continue;
      std::vector<uint8_t> data(static_cast<size_t>(bytes));
      if (!s.Seek(from) || !s.ReadExact(data.data(), data.size())) continue;
      if (!d.LittleEndian()) {
        // Numbers of more than a byte turn little-endian.
        const int unit = (entry.Type == kRational || entry.Type == kSRational) ? 4 : typeSize;
        if (unit > 1 && entry.Type != kUndefined && entry.Type != kAscii)
          for (size_t i = 0; i + size_t(unit) <= data.size(); i += size_t(unit))
            std::reverse(data.begin() + std::ptrdiff_t(i), data.begin() + std::ptrdiff_t(i) + unit);
      }
      // The offset counts from the start of the final buffer: with n = 3 the table is 38 bytes, so
      // the first data lands at 38, the next at 38 plus the first's length.
      KvStoreLe32(field, uint32_t(table.size() + tail.size()));
      tail.insert(tail.end(), data.begin(), data.end());
    }
    // Rows are packed by `kept`, not by the source index, so skipped entries leave no gap in the
    // table.
    uint8_t* p = table.data() + 2 + size_t(kept) * 12;
    KvStoreLe16(p, entry.Tag);
    KvStoreLe16(p + 2, entry.Type);
    KvStoreLe32(p + 4, entry.Count);
    std::memcpy(p + 8, field, 4);
    ++kept;
  }
  // The entries left out shorten the table; the data offsets count from the full table, so
  // the table keeps its size.
  KvStoreLe16(table.data(), uint16_t(kept));
  e.MakerNote.Data = std::move(table);
  e.MakerNote.Data.insert(e.MakerNote.Data.end(), tail.begin(), tail.end());
  // Parse reads back only the `kept` rows named by the stored count.
  e.MakerNote.Parse();
}

// The sub-IFD a main-directory tag points to, loaded into `sub`; false when there is none.
bool LoadSubIfd(const TDirectory& main, uint16_t tag, TDirectory& sub) {
  // The tag's first value is the sub-IFD offset; 0, a negative value or one beyond 32 bits means
  // no directory.
  const int64_t offset = main.Number(tag, 0);
  return offset > 0 && offset <= UINT32_MAX && sub.Load(uint32_t(offset));
}

void ReadGpsVersion(const TDirectory& g, TKvExifParams& e) {
  const TEntry* v = g.Find(kGpsVersionId);
  if (v == nullptr) return;
  std::string text;
  const uint32_t n = std::min<uint32_t>(v->Count, 4);
  for (uint32_t i = 0; i < n; ++i) {
    if (i > 0) text += '.';
    text += std::to_string(v->Field[i]);
  }
  e.GPSVersionID = text;
  e.Mark(TIfd::kGps, kGpsVersionId);
}

}  // namespace

// Fills Params.Exif from a page's main directory, then from the EXIF and GPS sub-IFDs it points
// to; the sub-directories share its stream, byte order and origin. Present is set only when the
// EXIF sub-IFD loads.
void ReadExifFields(const TDirectory& main, TKvIOParams& params) {
  TKvExifParams& e = params.Exif;
  ReadMainFields(main, e);
  TDirectory exif(main.Stream(), main.LittleEndian(), main.Origin());
  if (LoadSubIfd(main, kExifIfd, exif)) {
    e.Present = true;
    ReadDirectoryFields(exif, TIfd::kExif, e);
    // ISOSpeedRatings keeps the first two values, at indices 0 and 1.
    if (exif.Has(34855)) {
      e.ISOSpeedRatings[0] = int32_t(exif.NumberAt(34855, 0));
      e.ISOSpeedRatings[1] = int32_t(exif.NumberAt(34855, 1));
      e.Mark(TIfd::kExif, 34855);
    }
    ReadUserComment(exif, e);
    ReadMakerNote(exif, e);
  }
  TDirectory gps(main.Stream(), main.LittleEndian(), main.Origin());
  if (LoadSubIfd(main, kGpsIfd, gps)) {
    ReadDirectoryFields(gps, TIfd::kGps, e);
    ReadGpsVersion(gps, e);
    if (gps.Has(kGpsAltitudeRef)) {
      // The BYTE is kept as decimal text, so a value of 1 becomes "1".
      e.GPSAltitudeRef = std::to_string(gps.Number(kGpsAltitudeRef, 0));
      e.Mark(TIfd::kGps, kGpsAltitudeRef);
    }
  }
}

}  // namespace kvtiff

// --- The EXIF block of JPEG files -----------------------------------------------------------

namespace {

// Six bytes are skipped before the TIFF data, though only the first four are compared.
constexpr uint8_t kExifHeader[6] = {'E', 'x', 'i', 'f', 0, 0};

}  // namespace

// Parses the TIFF data behind the header from memory: page 0's tags go into a separate parameter
// set and then replace params.Exif, and page 1, when present, becomes the thumbnail. Returns false
// on a bad header or a failed page 0.
bool ReadExifBlock(const uint8_t* data, size_t size, TKvIOParams& params, TKvExifSummary& summary) {
  if (data == nullptr || size < sizeof kExifHeader || std::memcmp(data, kExifHeader, 4) != 0)
    return false;
  TKvMemoryStream stream(data + sizeof kExifHeader, size - sizeof kExifHeader);
  // Page 0: the tags, into a parameter set of its own.
  TKvIOParams page;
  page.Tiff.ImageIndex = 0;
  TKvBitmap none;
  int32_t pages = 0;
  bool aborting = false;
  TKvProgressRec progress;
  progress.Aborting = &aborting;
  // Page 0 is read into an empty bitmap; the call also sets `pages`, which decides whether a
  // thumbnail follows.
  kvtiff::ReadTiff(stream, none, pages, false, true, false, true, progress, page);
  if (aborting) return false;
  // The thumbnail holder is moved around the wholesale replacement and then freed, so it is empty
  // until page 1 loads.
  TKvExifThumbnail keepThumbnail = std::move(params.Exif.Thumbnail);
  params.Exif = std::move(page.Exif);
  params.Exif.ImageDescription = page.Tiff.ImageDescription;
  params.Exif.Present = true;
  params.Exif.Thumbnail = std::move(keepThumbnail);
  params.Exif.Thumbnail.Free();
  summary.Orientation =
      params.Exif.Has(TKvExifIfd::kMain, kvtiff::kOrientation) ? page.Tiff.Orientation : 0;
  summary.ResolutionUnit = params.Exif.ResolutionUnit;
  // The summary carries the values as stored; the JPEG reader applies the unit itself.
  const double f = params.Exif.ResolutionUnit == 3 ? 2.54 : 1.0;
  summary.XResolution = params.Exif.XResolution / f;
  summary.YResolution = params.Exif.YResolution / f;
  // Page 1: the thumbnail, small and without alpha.
  if (pages > 1) {
    TKvIOParams thumbParams;
    thumbParams.Tiff.ImageIndex = 1;
    bool thumbAborting = false;
    TKvProgressRec thumbProgress;
    thumbProgress.Aborting = &thumbAborting;
    TKvBitmap& thumb = params.Exif.Thumbnail.Create();
    // The first ReadTiff moved the stream, so it is rewound before page 1 is read.
    stream.Seek(0);
    kvtiff::ReadTiff(stream, thumb, pages, true, true, false, false, thumbProgress, thumbParams);
    // A failed or empty thumbnail is freed, but the function still returns true for the tags.
    if (thumbAborting || thumb.IsEmpty()) {
      params.Exif.Thumbnail.Free();  // a thumbnail that fails leaves the main image alone
    } else if (summary.Orientation > 1) {
      KvApplyExifOrientation(thumb, summary.Orientation);
    }
  }
  // Points into the bitmap owned by params.Exif.Thumbnail, or is null when there is none.
  summary.Thumbnail = params.Exif.Thumbnail.Get();
  return true;
}
