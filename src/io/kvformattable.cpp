/*
 * Keeps one process-wide list of format rows and answers lookups on it by extension, file type or
 * save list. Filling and registration change the list only until the first lookup through
 * FrozenTable sets gFrozen. After that they return false or do nothing, so pointers to rows and
 * codecs that were handed out stay valid. Extension matching lower-cases both sides and splits
 * each row's Extensions on ';'.
 */
#include "io/kvformattable.h"

#include <atomic>
#include <cctype>

namespace {

// A function-local static, so the table exists from the first call on, whatever the order of
// static initialisation across files.
std::vector<TKvFileFormatInfo>& Table() {
  static std::vector<TKvFileFormatInfo> table;
  return table;
}

// Set by the first lookup and never cleared: from then on readers may hold pointers into the
// table, so it takes no more changes. Lookups only read the flag once it is set, so workers
// looking up at once share its cache line instead of fighting over it.
std::atomic<bool> gFrozen{false};

const std::vector<TKvFileFormatInfo>& FrozenTable() {
  if (!gFrozen.load(std::memory_order_relaxed)) gFrozen.store(true, std::memory_order_relaxed);
  return Table();
}

bool Frozen() {
  return gFrozen.load(std::memory_order_relaxed);
}

std::string Lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Whether one ';'-separated entry of list, lower-cased, equals item, which must already be lower
// case. For "tif;tiff" and "tiff": "tif" fails, start moves to 4, no ';' is left so end is 8, and
// "tiff" matches.
bool ListHas(const std::string& list, const std::string& item) {
  size_t start = 0;
  // The <= lets the entry after the last ';' be checked too; an empty list checks one empty entry.
  while (start <= list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    if (Lower(list.substr(start, end - start)) == item) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

const std::vector<TKvFileFormatInfo>& KvFileFormats() {
  return FrozenTable();
}

void KvFillFormatTable() {
  if (!Frozen()) Table() = KvBuiltinFormatRows();
}

bool KvRegisterFileFormat(const TKvFileFormatInfo& info) {
  if (Frozen()) return false;
  TKvFileFormatInfo copy = info;
  // Rows from outside are never Internal, so KvRegisterCodec and KvFindCodec pass over them.
  copy.Internal = false;
  Table().push_back(copy);
  return true;
}

bool KvRegisterCodec(const TKvCodec& codec) {
  if (Frozen()) return false;
  for (TKvFileFormatInfo& info : Table())
    if (info.Internal && info.FileType == codec.FileType) {
      info.Codec = codec;
      return true;
    }
  return false;
}

const TKvCodec* KvFindCodec(TKvFileType type) {
  for (const TKvFileFormatInfo& info : FrozenTable())
    if (info.Internal && info.FileType == type)
      return info.Codec.Read != nullptr || info.Codec.Write != nullptr ? &info.Codec : nullptr;
  return nullptr;
}

std::string KvExtensionOf(const std::string& name) {
  const std::string lower = Lower(name);
  const size_t dot = lower.rfind('.');
  if (dot == std::string::npos) return {};
  return lower.substr(dot);
}

const TKvFileFormatInfo* KvFindFormat(const std::string& extension) {
  std::string ext = Lower(extension);
  // Both ".TIF" and "tif" become "tif"; a bare "." becomes empty and finds nothing.
  if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
  if (ext.empty()) return nullptr;
  for (const TKvFileFormatInfo& info : FrozenTable())
    if (ListHas(info.Extensions, ext)) return &info;
  return nullptr;
}

TKvFileType KvSaveListType(const std::string& extension) {
  if (extension.empty()) return kvftUnknown;
  for (const TKvSaveEntry& e : kKvSaveList)
    if (ListHas(e.Extensions, extension)) return e.FileType;
  return kvftUnknown;
}

bool KvIsNetworkAddress(const std::string& name) {
  const std::string lower = Lower(name);
  return lower.starts_with("http://") || lower.starts_with("https://") ||
         lower.starts_with("ftp://");
}
