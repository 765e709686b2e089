// The GIF codec: the reader delivers one image of a file (with the images before it composed
// underneath when a later image of an animation is asked for); the writer writes a one-image
// GIF89a file with a global colour table, a graphic control extension, the image and a comment
// extension. The LZW data go through the GIF LZW slots (io/codecs/common/kvlzwslots.h).
#pragma once

#include <cstdint>
#include <memory>

class TKvBitmap;
class TKvMask;
class TKvStream;
struct TKvCodec;
struct TKvIOParams;
struct TKvProgressRec;

// Reads image Params.Gif.ImageIndex of the file at the stream's position, alone (no
// composition) into `bitmap`; `imageCount` receives the number of images in the file. With
// `ignoreTransparency` off and a transparent index that some pixel uses, *alphaOut (may be null)
// receives an 8-bit mask, 0 at transparent pixels. `paramsOnly` reads the parameters and skips
// the pixels. An index beyond the last image decodes nothing and is no error.
void ReadGif(TKvStream& stream, TKvBitmap& bitmap, int32_t& imageCount, bool ignoreTransparency,
             std::unique_ptr<TKvMask>* alphaOut, bool paramsOnly, TKvProgressRec& progress,
             TKvIOParams& params);

// Writes `bitmap` as a one-image GIF89a file with Params.BitsPerSample bits (1 to 8).
void WriteGif(TKvStream& stream, TKvBitmap& bitmap, TKvIOParams& params, TKvProgressRec& progress);

// The format table's entries: the reader composes image Params.Gif.ImageIndex over the images
// before it when the file holds more than one, and fails when the file holds no such image.
void ReadGifFile(TKvStream& stream, TKvBitmap& bitmap, TKvIOParams& params, bool previewOnly,
                 TKvProgressRec& progress);
bool ProbeGif(TKvStream& stream);
TKvCodec KvGifCodec();
