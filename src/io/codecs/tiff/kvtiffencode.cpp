/*
 * Codes one strip's rows onto the stream under the Compression tag in the spec. The constructor
 * prepares the coder: fax state for tags 2 to 4, or a zlib deflate stream for tag 8. Row codes
 * each row as it arrives, and Finish writes whatever the coder still holds. All rows must come
 * before Finish. Tag 1 and any tag without a coder copy rows unchanged.
 */
#include "io/codecs/tiff/kvtiffencode.h"

#include <zlib.h>

#include <array>

#include "io/codecs/common/kvpackbits.h"
#include "io/kvstream.h"

namespace kvtiffw {

namespace {

// Bytes the zlib stream is drained through: large enough that a strip of 512 KB of rows costs
// few writes, small enough to sit beside the row buffer.
constexpr size_t kZipChunk = 64 * 1024;

// Deflate pages carry the Compression value 8, the code readers know best (libtiff calls 32946
// its legacy identifier and warns when it copies one).
constexpr uint32_t kDeflateTag = 8;

// Effort 0 maps to zlib level 1, 2 maps to level 9, and any other value (1 included) maps to
// zlib's default.
int ZlibLevel(int zipLevel) {
  switch (zipLevel) {
    case 0:
      return 1;
    case 2:
      return 9;
    default:
      return Z_DEFAULT_COMPRESSION;
  }
}

}  // namespace

// Owns the z_stream. Open records that deflateInit succeeded, so deflateEnd runs only on an
// initialised stream: in Finish, or else on destruction.
struct TStripEncoder::TZip {
  z_stream Z{};
  bool Open = false;
  std::array<uint8_t, kZipChunk> Out{};
  ~TZip() {
    if (Open) deflateEnd(&Z);
  }
};

TStripEncoder::TStripEncoder(TKvStream& out, const TStripSpec& spec) : out_(out), spec_(spec) {
  switch (spec_.Compression) {
    case 2:
    case 3:
    case 4:
      KvFaxBeginEncode(fax_, spec_.FillOrder, spec_.Width);
      break;
    case kDeflateTag:
      zip_ = std::make_unique<TZip>();
      // A failed init leaves Open false, and Row and Finish then return false without touching the
      // stream.
      zip_->Open = deflateInit(&zip_->Z, ZlibLevel(spec_.ZipLevel)) == Z_OK;
      break;
    default:
      break;
  }
}

TStripEncoder::~TStripEncoder() = default;

// A zero-byte write is skipped and counts as success.
bool TStripEncoder::Flush(const uint8_t* data, size_t count) {
  return count == 0 || out_.WriteExact(data, count);
}

bool TStripEncoder::Row(std::span<const uint8_t> row) {
  switch (spec_.Compression) {
    case 2:
      return KvEncodeMHRow(fax_, row, spec_.Width, out_);
    case 3:
      // T4Options bit 0 chooses 2D coding for Group 3.
      return (spec_.T4Options & 1) != 0 ? KvEncodeG3Row2D(fax_, row, spec_.Width, out_)
                                        : KvEncodeG3Row(fax_, row, spec_.Width, out_);
    case 4:
      return KvEncodeG4Row(fax_, row, spec_.Width, out_);
    case 5:
      // lzw_ starts empty and is handed to the LZW encoder, which keeps its state there from row
      // to row.
      return spec_.Lzw(row, out_, lzw_);
    case 32773:
      // packed_ is reused so that each row does not allocate again.
      packed_.clear();
      KvPackBitsEncode(row, packed_);
      return Flush(packed_.data(), packed_.size());
    case kDeflateTag: {
      if (!zip_->Open) return false;
      zip_->Z.next_in = const_cast<Bytef*>(row.data());
      zip_->Z.avail_in = uInt(row.size());
      // Each pass gives deflate a fresh 64 KB buffer and writes what it produced. Under Z_NO_FLUSH
      // a row may yield no output at all.
      while (zip_->Z.avail_in > 0) {
        zip_->Z.next_out = zip_->Out.data();
        zip_->Z.avail_out = uInt(zip_->Out.size());
        if (deflate(&zip_->Z, Z_NO_FLUSH) == Z_STREAM_ERROR) return false;
        if (!Flush(zip_->Out.data(), zip_->Out.size() - zip_->Z.avail_out)) return false;
      }
      return true;
    }
    default:
      // Rows are copied unchanged.
      return Flush(row.data(), row.size());
  }
}

bool TStripEncoder::Finish() {
  switch (spec_.Compression) {
    case 2:
      return KvFaxFlushStrip(fax_, TKvFaxScheme::kModifiedHuffman, false, out_);
    case 3:
      return KvFaxFlushStrip(fax_, TKvFaxScheme::kGroup3, (spec_.T4Options & 1) != 0, out_);
    case 4:
      return KvFaxFlushStrip(fax_, TKvFaxScheme::kGroup4, true, out_);
    case 5:
      // Also a strip without rows gets a complete code stream.
      return spec_.Lzw({}, out_, lzw_);
    case kDeflateTag: {
      if (!zip_->Open) return false;
      int rc;
      // Z_FINISH is repeated until Z_STREAM_END, because the remaining output can exceed one
      // chunk.
      do {
        zip_->Z.next_out = zip_->Out.data();
        zip_->Z.avail_out = uInt(zip_->Out.size());
        rc = deflate(&zip_->Z, Z_FINISH);
        if (rc == Z_STREAM_ERROR) return false;
        if (!Flush(zip_->Out.data(), zip_->Out.size() - zip_->Z.avail_out)) return false;
      } while (rc != Z_STREAM_END);
      // Clearing Open keeps the destructor from calling deflateEnd a second time.
      deflateEnd(&zip_->Z);
      zip_->Open = false;
      return true;
    }
    default:
      return true;
  }
}

}  // namespace kvtiffw
