// The substrate list file "substrate_list.csv": reading, writing, location.
//
// Read by substrate naming for every feeding and rewritten by the
// synchronisation, both on the thread that runs the delivery handler; every call
// opens the file afresh and nothing is cached. None of these functions logs,
// except ReadCSV's warning about a file beyond kMaxSubstrateFileBytes.
#ifndef FEEDING_LOGGER_CATALOGUE_SUBSTRATE_FILE_H_
#define FEEDING_LOGGER_CATALOGUE_SUBSTRATE_FILE_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/substrate.h"
#include "common/error.h"
#include "common/system_paths.h"

namespace fl::catalogue {

// The longest list file read: some 3000 substrates of realistic length where
// a plant uses tens, and more than twice the longest substrate-list answer taken
// from the cloud, so every list the synchronisation writes can be read back.
// Bounds the memory of a read to a few tens of megabytes even for a file of
// empty records.
inline constexpr size_t kMaxSubstrateFileBytes = 512 * 1024;

// Reads and parses the whole file (";"-separated, optional double quotes, LF or
// CR LF, empty lines skipped). The first record is the header; columns are
// found by name ("id", "title", "titlegerman"/"description_ger",
// "titleenglish"/"description_eng"), with columns 0 and 1 as fallbacks for the
// id and the title. Every later record becomes one Substrate, in file order.
// Fails with the open error, a parse error (quote error, a record whose field
// count differs from the header's), or "no data found" for a file without
// records; a file holding only the header gives an empty list. A file longer
// than kMaxSubstrateFileBytes is not read: a warning names it and the read
// fails.
fl::Result<std::vector<Substrate>> ReadCSV(const std::string& file_name);

// ReadCSV's parsing and column mapping of a file's text.
fl::Result<std::vector<Substrate>> ParseSubstrateList(std::string_view text);

// Replaces the file with the header "id;title;titleGerman;titleEnglish" and one
// record per substrate, in list order, every record ended by LF. The new
// contents are written and synced to a temporary file in the same directory and
// renamed over the old file, so a reader (and a crash or a full disk) always
// leaves either the old or the new list. A new file gets mode 0666 less the
// file-creation mask; an existing file must be writable and hands its mode and
// owner on; a symbolic link stays and the file it points to is replaced. A
// file written here reads back as the same list.
fl::Status WriteCSV(const std::string& file_name, const std::vector<Substrate>& list);

// Maps each header cell, trimmed of white space and lower-cased, to its column
// index; of two equal names the later column wins. A byte-order mark is not
// removed. Used by ReadCSV only.
std::map<std::string, size_t> CsvHeader(const std::vector<std::string>& header);

// The list file's path: the directory SurePath picks from the state directory
// (required, Linux only) and the working directory, joined with
// "substrate_list.csv"; the bare name when neither qualifies. Worked out anew on
// every call; may create the state directory.
std::string SubstrateListPath(const fl::SystemPaths& paths = {});

}  // namespace fl::catalogue

#endif  // FEEDING_LOGGER_CATALOGUE_SUBSTRATE_FILE_H_
