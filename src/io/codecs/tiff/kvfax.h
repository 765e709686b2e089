// The CCITT fax coders of the TIFF codec: modified Huffman (Compression 2), Group 3 one- and
// two-dimensional (3) and Group 4 (4), after ITU-T T.4 and T.6.
//
// Decoders turn the coded bits of one strip or tile into bilevel rows, one row per call; the bit
// position carries from row to row within the strip. Encoders append the code of one row to a
// stream; the strip is ended with KvFaxFlushStrip. Both sides take the strip's fill order: 1 reads
// and writes the bits of each byte most significant first, 2 least significant first.
//
// Row conventions differ by direction, as the reader and writer want them: decoded rows have set
// bits for white (the kv1g convention: every row starts all white and black runs clear bits);
// rows handed to the encoders have set bits for black (the writer inverts fax pages first).
// A row is ceil(width / 8) bytes, most significant bit first; bits past the width are ignored on
// input and left white on output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

class TKvStream;

enum class TKvFaxScheme {
  kModifiedHuffman,  // Compression 2: 1D rows, each starting on a byte
  kGroup3,           // Compression 3: 1D rows, or 2D with EOLs (T4Options bit 0)
  kGroup4,           // Compression 4: 2D rows against the previous row
};

// The reading side of one strip or tile.
struct TKvFaxDecodeState {
  std::span<const uint8_t> Strip;  // the coded bytes; nothing beyond them is read
  int FillOrder = 1;
  int64_t BitPosition = 0;         // where the next row starts
  std::vector<uint8_t> Reference;  // the previous row (2D), all white at the strip's start
  // The decoder's working form of the reference row: the positions where its colour changes
  // (first to black, then to white, ...), closed by three entries of the row's width.
  // ReferenceWidth is the width they were made for; -1 has them rebuilt from Reference.
  std::vector<int32_t> ReferenceChanges;
  std::vector<int32_t> Changes;  // scratch: the changes of the row being decoded
  int32_t ReferenceWidth = -1;
};

// Starts a strip: position 0, a white reference row of `width` pixels.
void KvFaxBeginStrip(TKvFaxDecodeState& state, std::span<const uint8_t> strip, int fillOrder,
                     int32_t width);

// Decodes the next row of `width` pixels into `row` (at least ceil(width / 8) bytes).
// `twoDimensional` is T4Options bit 0 for Group 3; `eolMode` holds for Group 3 2D rows and for
// Group 4 with T4Options bit 2. Corrupt or missing data never write outside the row; they leave
// the rest of the row white and return false when no code of the row could be read at all.
// Details of the formats the decoder follows:
//  - EOLs (with any number of fill bits) at the start of a row are passed over; an EOL inside a
//    row ends it, a black run in progress going to the end, and starts the next row. Group 3 2D
//    rows read the tag bit after their EOL (1: a one-dimensional row).
//  - Group 4 without EOL mode takes an EOL as its end-of-block: the strip's later rows are white.
//  - Uncompressed mode (the extension codes of T.4 annex A) gives its pixels in both decoders.
//  - Codes that no table holds: one-dimensional rows pass them over bit by bit, Group 3 2D rows
//    skip to the next EOL, Group 4 rows pass over twelve bits.
//  - Positions the codes give are clipped to the row; the work is linear in the strip's bits.
bool KvFaxDecodeRow(TKvFaxDecodeState& state, TKvFaxScheme scheme, bool twoDimensional,
                    bool eolMode, int32_t width, std::span<uint8_t> row);

// The writing side of one strip.
struct TKvFaxEncodeState {
  int FillOrder = 1;
  std::vector<uint8_t> Reference;  // the previous row (set bits black), white at the strip start
  uint32_t PendingBits = 0;        // bits waiting in PendingByte
  uint8_t PendingByte = 0;
  bool FirstRowOfStrip = true;
  // The encoder's working form of Reference (changes as in TKvFaxDecodeState), the width it was
  // made for, and scratch space reused from row to row.
  std::vector<int32_t> ReferenceChanges;
  std::vector<int32_t> Changes;
  std::vector<uint8_t> Coded;
  int32_t Width = 0;
};

// Starts a strip of rows of `width` pixels.
void KvFaxBeginEncode(TKvFaxEncodeState& state, int fillOrder, int32_t width);

// Row encoders (set bits black). MH rows end on a byte; Group 3 rows (1D and 2D) each begin
// with an EOL, as readers of Group 3 expect; Group 3 2D rows carry the tag bit after it (1 for
// the strip's first row, coded 1D; 0 for the rest, coded against the row before). False on a
// short write or a row shorter than ceil(width / 8) bytes.
bool KvEncodeMHRow(TKvFaxEncodeState& state, std::span<const uint8_t> row, int32_t width,
                   TKvStream& out);
bool KvEncodeG3Row(TKvFaxEncodeState& state, std::span<const uint8_t> row, int32_t width,
                   TKvStream& out);
bool KvEncodeG3Row2D(TKvFaxEncodeState& state, std::span<const uint8_t> row, int32_t width,
                     TKvStream& out);
bool KvEncodeG4Row(TKvFaxEncodeState& state, std::span<const uint8_t> row, int32_t width,
                   TKvStream& out);

// Ends a strip (Group 3: an EOL after the last row; Group 4: EOFB), writes the pending bits
// completed to a byte and resets the state for the next strip. False on a short write.
bool KvFaxFlushStrip(TKvFaxEncodeState& state, TKvFaxScheme scheme, bool twoDimensional,
                     TKvStream& out);
