#include "io/kvformattable.h"

#include <cctype>

namespace {

std::vector<TKvFileFormatInfo>& Table() {
  static std::vector<TKvFileFormatInfo> table;
  return table;
}

std::string Lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool ListHas(const std::string& list, const std::string& item) {
  size_t start = 0;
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
  return Table();
}

void KvFillFormatTable() {
  Table() = KvBuiltinFormatRows();
}

void KvRegisterFileFormat(const TKvFileFormatInfo& info) {
  TKvFileFormatInfo copy = info;
  copy.Internal = false;
  Table().push_back(copy);
}

void KvRegisterCodec(const TKvCodec& codec) {
  for (TKvFileFormatInfo& info : Table())
    if (info.Internal && info.FileType == codec.FileType) {
      info.Codec = codec;
      return;
    }
}

const TKvCodec* KvFindCodec(TKvFileType type) {
  for (const TKvFileFormatInfo& info : Table())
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
  if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
  if (ext.empty()) return nullptr;
  for (const TKvFileFormatInfo& info : Table())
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
