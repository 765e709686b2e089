// LZW coding in the two flavours of the image formats: TIFF (compression 5) and GIF.
//
// Both build a table of up to 4096 byte strings from codes of 9 to 12 bits with a Clear and an
// End code after the literals. They differ in the details:
//  - TIFF: 8-bit literals, Clear 256, End 257; codes packed most significant bit first (a
//    FillOrder 2 file has each byte's bits reversed); the code width grows one code early, when
//    the next free code reaches 2^width - 1.
//  - GIF: literals of a minimum code size of 2 to 9 bits, Clear 2^size, End Clear + 1; codes
//    packed least significant bit first; the width grows when the next free code reaches
//    2^width, and a full table stays as it is, its codes still valid, until a Clear (a
//    deferred Clear).
//
// The decoder works on a code stream held in memory and delivers bytes into buffers the caller
// sizes: it never reads beyond the data nor writes beyond the buffer, and a damaged stream ends
// with the Corrupt status instead of invented bytes. The encoder appends whole bytes of the code
// stream to a vector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

enum class TKvLzwFlavour : uint8_t { Tiff, Gif };

enum class TKvLzwStatus : uint8_t {
  Running,  // more codes may follow
  Ended,    // End code met, or the data used up without one
  Corrupt,  // a code the table cannot give, or a table overflow
};

// The GIF minimum code sizes: an encoder writes 2 to 8; a decoder takes 1 to 11, every size
// whose codes fit in 12 bits (files with 1-bit images and with 11 exist; literals above 255
// name no pixel value and read as index 0).
inline constexpr int kKvGifMinCodeSize = 2;
inline constexpr int kKvGifMinDecodeCodeSize = 1;
inline constexpr int kKvGifMaxCodeSize = 11;
// TIFF literals are bytes.
inline constexpr int kKvTiffCodeSize = 8;

class TKvLzwDecoder {
 public:
  // `data` is the whole code stream and must outlive the decoder. `minCodeSize` is the GIF
  // minimum code size (outside 1..11 the decoder starts Corrupt); TIFF always uses 8.
  // `reverseBits` takes each data byte with its bit order reversed (TIFF FillOrder 2).
  TKvLzwDecoder(TKvLzwFlavour flavour, std::span<const uint8_t> data,
                int minCodeSize = kKvTiffCodeSize, bool reverseBits = false);
  ~TKvLzwDecoder();
  TKvLzwDecoder(const TKvLzwDecoder&) = delete;
  TKvLzwDecoder& operator=(const TKvLzwDecoder&) = delete;

  // Decodes the next bytes into `out`, going on inside a string where the previous call
  // stopped. Returns the count written: all of `out` while the stream lasts, fewer once it has
  // ended or proved corrupt (Status() tells which). Each string is expanded once whatever the
  // size of `out`: one that does not fit is kept whole and served from there by later calls,
  // so decoding row by row costs the same as decoding in one call.
  size_t Decode(std::span<uint8_t> out);
  // Runs the rest of the code stream without storing anything, to learn how it ends (cheap: no
  // string is expanded). Returns the final status.
  TKvLzwStatus Finish();
  TKvLzwStatus Status() const { return status_; }

 private:
  struct TTable;
  bool ReadCode(int& code);
  int Step(int code);
  int StepTiff(int code);
  int StepGif(int code);
  bool Known(int code) const;
  bool AddEntry(int prefix, uint8_t byte);
  void Reset();
  void Expand(int code, uint8_t* out) const;
  size_t TakeCarried(std::span<uint8_t> out);
  int Corrupt();

  std::unique_ptr<TTable> table_;
  std::span<const uint8_t> data_;
  uint64_t bitPos_ = 0;
  TKvLzwFlavour flavour_;
  bool reverseBits_;
  int minCodeSize_;
  int clear_, end_;
  int width_ = 0, nextFree_ = 0;
  int previous_ = -1;
  bool afterClear_ = true;  // the stream's start counts as just cleared
  bool full_ = false;
  size_t carriedAt_ = 0;   // the rest of a string only partly delivered: TTable::Carried
  size_t carriedEnd_ = 0;  // from carriedAt_ to carriedEnd_
  TKvLzwStatus status_ = TKvLzwStatus::Running;
};

class TKvLzwEncoder {
 public:
  // `minCodeSize`: the GIF minimum code size (2 to 8; input values are taken modulo 2^size);
  // TIFF always uses 8.
  explicit TKvLzwEncoder(TKvLzwFlavour flavour, int minCodeSize = kKvTiffCodeSize);
  ~TKvLzwEncoder();
  TKvLzwEncoder(const TKvLzwEncoder&) = delete;
  TKvLzwEncoder& operator=(const TKvLzwEncoder&) = delete;

  // Codes `in`, appending the finished bytes of the code stream to `out`. The first call starts
  // with Clear; later calls continue the same stream (the rows of a strip or an image).
  void Encode(std::span<const uint8_t> in, std::vector<uint8_t>& out);
  // Ends the stream: the pending string, End, and the last byte padded with zero bits.
  void Finish(std::vector<uint8_t>& out);

 private:
  struct THash;
  void Start(std::vector<uint8_t>& out);
  void ResetTable();
  void Put(int code, std::vector<uint8_t>& out);
  void GrowAfterCode();

  std::unique_ptr<THash> hash_;
  TKvLzwFlavour flavour_;
  int minCodeSize_;
  int clear_, end_;
  int width_ = 0, nextFree_ = 0;
  int maxStoredCode_;
  int prefix_ = -1;
  bool started_ = false;
  uint32_t bits_ = 0;
  int bitCount_ = 0;
};
