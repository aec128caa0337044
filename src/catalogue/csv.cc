/*
 * Reads CSV text into records and writes records back as CSV. Parsing is a single forward pass:
 * Run skips empty lines and has ReadRecord split each record into fields, quoted or plain, with
 * one shared position that also yields the line and column for errors. The first record fixes the
 * field count for the rest, and the first error ends the parse with no records returned.
 */
#include "catalogue/csv.h"

#include <algorithm>
#include <array>

#include "common/strings.h"

namespace fl::catalogue {
namespace {

// Walks the text once, record by record.
class CsvParser {
 public:
  CsvParser(std::string_view text, char separator) : text_(text), sep_(separator) {}

  fl::Result<std::vector<CsvRecord>> Run() {
    std::vector<CsvRecord> records;
    while (pos_ < text_.size()) {
      if (SkipLineEnd()) continue;  // an empty line
      // Kept from before the read, because line ends inside quoted fields and after the record
      // move line_ on.
      size_t record_line = line_;
      CsvRecord record;
      fl::Status status = ReadRecord(record);
      if (!status.ok()) return status.error();
      if (!records.empty() && record.size() != records.front().size()) {
        return fl::Error(fl::StrCat("line ", record_line, ": record has ", record.size(),
                                    " fields, the header ", records.front().size()));
      }
      records.push_back(std::move(record));
    }
    return records;
  }

 private:
  bool AtEnd() const { return pos_ >= text_.size(); }
  // Returns a zero byte past the end, so callers can look ahead without a bounds check. A zero
  // byte in the text looks the same, which is why the end itself is tested with AtEnd.
  char Peek(size_t ahead = 0) const {
    return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
  }
  bool AtLineEnd() const {
    if (AtEnd() || Peek() == '\n') return true;
    // A CR counts as part of the line end before LF and at the very end.
    return Peek() == '\r' && (Peek(1) == '\n' || pos_ + 1 == text_.size());
  }
  // Consumes a line end (LF, CR LF, or a last CR) when one is next.
  bool SkipLineEnd() {
    if (!AtLineEnd() || AtEnd()) return false;
    // CR LF takes two bytes; a CR that is the last byte of the text takes one, since min(2, 1) is
    // 1.
    pos_ += Peek() == '\r' ? std::min<size_t>(2, text_.size() - pos_) : 1;
    ++line_;
    line_start_ = pos_;
    return true;
  }
  // Counts bytes from 1, not characters, so a two-byte UTF-8 letter advances it by two.
  size_t Column() const { return pos_ - line_start_ + 1; }
  fl::Error ErrorHere(std::string_view what) const {
    return fl::Error(fl::StrCat("line ", line_, ", column ", Column(), ": ", what));
  }

  fl::Status ReadRecord(CsvRecord& record) {
    while (true) {
      std::string field;
      fl::Status status = Peek() == '"' ? ReadQuoted(field) : ReadPlain(field);
      if (!status.ok()) return status;
      record.push_back(std::move(field));
      // After a separator another field always follows, even an empty one: with a comma, "a," at
      // the end of the text gives two fields, "a" and "".
      if (Peek() == sep_) {
        ++pos_;
        continue;
      }
      SkipLineEnd();
      return fl::OkStatus();
    }
  }

  fl::Status ReadPlain(std::string& field) {
    while (!AtLineEnd() && Peek() != sep_) {
      // A field that begins with a quote goes to ReadQuoted instead, so this catches quotes
      // further in, as in ab"c or after a leading space.
      if (Peek() == '"') return ErrorHere("double quote in an unquoted field");
      field.push_back(text_[pos_++]);
    }
    return fl::OkStatus();
  }

  fl::Status ReadQuoted(std::string& field) {
    ++pos_;  // opening quote
    while (true) {
      if (AtEnd()) return ErrorHere("quoted field not closed at the end of the file");
      char c = text_[pos_];
      if (c == '"') {
        // Two quotes in a row stand for one, so "a""b" yields a"b. This must be tested before the
        // quote is taken as the closing one.
        if (Peek(1) == '"') {
          field.push_back('"');
          pos_ += 2;
          continue;
        }
        ++pos_;  // closing quote
        if (Peek() == sep_ || AtLineEnd()) return fl::OkStatus();
        return ErrorHere("unexpected character after a closing double quote");
      }
      if (c == '\r' && Peek(1) == '\n') {
        // Drops just the CR; the next round appends the LF and counts the line. A CR without LF
        // stays in the field.
        ++pos_;
        continue;  // CR LF inside a field reads as LF
      }
      field.push_back(c);
      ++pos_;
      // Separators and line ends are plain data here, but the line count must still follow them to
      // keep later error positions right.
      if (c == '\n') {
        ++line_;
        line_start_ = pos_;
      }
    }
  }

  std::string_view text_;
  char sep_;
  size_t pos_ = 0;
  size_t line_ = 1;
  size_t line_start_ = 0;
};

// UTF-8 forms of the white-space characters beyond ASCII (U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
    "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};

bool StartsWithSpace(std::string_view field) {
  if (field.empty()) return false;
  if (std::string_view(" \t\n\v\f\r").find(field.front()) != std::string_view::npos) return true;
  for (std::string_view space : kWideSpaces) {
    if (field.starts_with(space)) return true;
  }
  return false;
}

// Decides per field, so one record can mix both forms. An empty field stays bare, and white space
// counts only at the start of a field.
bool NeedsQuotes(std::string_view field, char separator) {
  if (field.empty()) return false;
  if (field == "\\.") return true;
  for (char c : field) {
    if (c == separator || c == '"' || c == '\r' || c == '\n') return true;
  }
  return StartsWithSpace(field);
}

}  // namespace

fl::Result<std::vector<CsvRecord>> ParseCsv(std::string_view text, char separator) {
  return CsvParser(text, separator).Run();
}

void AppendCsvRecord(std::string& out, const CsvRecord& record, char separator) {
  for (size_t i = 0; i < record.size(); ++i) {
    if (i > 0) out.push_back(separator);
    const std::string& field = record[i];
    if (!NeedsQuotes(field, separator)) {
      out.append(field);
      continue;
    }
    out.push_back('"');
    for (char c : field) {
      // Doubles each inner quote, which ReadQuoted undoes: a"b is written as "a""b".
      if (c == '"') out.push_back('"');
      out.push_back(c);
    }
    out.push_back('"');
  }
  out.push_back('\n');
}

}  // namespace fl::catalogue
