// Records of a separator-delimited text (the substrate list file's format).
//
// Reading: one record per line, LF or CR LF; empty lines are skipped. A field
// enclosed in double quotes may hold the separator, line breaks and doubled
// double quotes (one double quote each); a CR LF inside it reads as LF. Spaces
// around a field's text belong to the value. A double quote inside an unquoted
// field, anything but a separator or a line end after a closing quote, and a
// quoted field still open at the end of the text are errors, and so is a
// record whose field count differs from the first record's.
#ifndef FEEDING_LOGGER_CATALOGUE_CSV_H_
#define FEEDING_LOGGER_CATALOGUE_CSV_H_

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace fl::catalogue {

using CsvRecord = std::vector<std::string>;

// All records of `text`; an error names the line (and column) of the fault.
fl::Result<std::vector<CsvRecord>> ParseCsv(std::string_view text, char separator);

// Appends one record ended by LF. A field is quoted, inner double quotes
// doubled, when it holds the separator, a double quote, CR or LF, when it starts
// with a white-space character, or when it is exactly "\."; an empty field is
// written empty.
void AppendCsvRecord(std::string& out, const CsvRecord& record, char separator);

}  // namespace fl::catalogue

#endif  // FEEDING_LOGGER_CATALOGUE_CSV_H_
