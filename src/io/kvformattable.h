// Lookups in the format table: the rows of io/kvformats.h, filled once by KvInitLibrary(), plus
// formats registered from outside, which are looked up after the built-in rows.
//
// Formats are picked by file-name extension only (case-blind; no content sniffing).
//
// Registration happens during start-up, right after KvInitLibrary() and before any thread or
// job runs: loads and saves on several workers read the table without a lock and hold pointers
// into it, which a later registration would move. The table enforces it: it freezes at its
// first lookup (KvFileFormats, KvFindCodec, KvFindFormat and the TKvIO calls built on them), and
// from then on every registration is refused and changes nothing.
#pragma once

#include <string>
#include <vector>

#include "io/kvcodec.h"
#include "io/kvfiletype.h"
#include "io/kvformats.h"

// Every row: the built-in ones first, then those added from outside.
const std::vector<TKvFileFormatInfo>& KvFileFormats();
// Fills the table with the built-in rows. Called once, by KvInitLibrary(), before anything runs;
// it too does nothing once the table is frozen.
void KvFillFormatTable();
// Adds a format from outside (Internal false); it is looked up after the built-in rows. False,
// adding nothing, once the table is frozen.
bool KvRegisterFileFormat(const TKvFileFormatInfo& info);
// Replaces the codec of the built-in row of codec.FileType (tests and plug-ins put their own
// in). False, changing nothing, once the table is frozen or when no built-in row has that type.
bool KvRegisterCodec(const TKvCodec& codec);

// The codec of a built-in format, or nullptr when this build has neither reader nor writer for it.
const TKvCodec* KvFindCodec(TKvFileType type);
// The extension of a name: the text from its last "." after lower-casing the whole name
// ("" when there is none).
std::string KvExtensionOf(const std::string& name);
// The first row listing `extension` (with or without the dot, any case), or nullptr.
const TKvFileFormatInfo* KvFindFormat(const std::string& extension);
// The save list's format for an extension (with its dot, lower case), or kvftUnknown.
TKvFileType KvSaveListType(const std::string& extension);
// Whether a name is a network address (no download path here).
bool KvIsNetworkAddress(const std::string& name);
