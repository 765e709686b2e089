// The Photoshop document codec: the composite image of bitmap, gray, duotone, indexed, RGB, CMYK
// and Lab documents at 1, 8 and 16 bits a channel, raw or PackBits-compressed, with the
// resolution, IPTC, thumbnail, colour profile, transparency index and XMP resources; the writer
// stores the page as one layer and the composite, PackBits-compressed.
#pragma once

class TKvBitmap;
class TKvStream;
struct TKvCodec;
struct TKvIOParams;
struct TKvProgressRec;

void ReadPsd(TKvStream& stream, TKvBitmap& bitmap, TKvIOParams& params, bool previewOnly,
             TKvProgressRec& progress);
// Writes the page in the colour mode and depth of its pixel format (kv1g bitmap, kv8p indexed,
// kv8g / kv16g gray, kv24RGB / kvRGB48 / kv32RGB RGB, kvCMYK, kvCIELab); kv32f fails.
void WritePsd(TKvStream& stream, TKvBitmap& bitmap, TKvIOParams& params, TKvProgressRec& progress);

// The header checks of the reader; the position is restored.
bool IsPsd(TKvStream& stream);

// The format table's entry.
TKvCodec KvPsdCodec();
