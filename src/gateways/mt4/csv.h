#pragma once
// The CSV dialect of the MetaTrader 4 bridge files: ";" between fields, a field may be enclosed in double
// quotes (inside which the separator and line ends are plain text and a quote is written twice), records
// end with LF or CR LF, no header line, UTF-8 text with an optional byte-order mark.
//
// The Expert Advisor rewrites these files while we read them, so every malformed input must end in a
// CsvError, never in undefined behaviour: the reader is pure and bounded by its input.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace veltrano::mt4 {

// The fields of one record exactly as written (quotes removed, doubled quotes undone). A blank line is a
// record with no field at all.
using CsvRecord = std::vector<std::string>;

// Malformed text: its message is a short French description such as "ligne 2: guillemet non ferme".
class CsvError : public Error {
 public:
  using Error::Error;
};

// Every record of the text, in order. A line end after the last record adds no record.
// Throws CsvError for invalid UTF-8, a quote left open, or text after a closing quote.
std::vector<CsvRecord> parse_csv(std::string_view text, char separator = ';');

// The first record only, or nullopt for an empty text; what follows it is not read.
// Throws CsvError as parse_csv does, for faults in the first record only.
std::optional<CsvRecord> parse_first_csv_record(std::string_view text, char separator = ';');

// Numbers of the bridge files; surrounding blanks are accepted, nothing else is.
// A whole number: optional sign and decimal digits that fit 64 bits ("12", " -3 "; not "1.0", "1e3").
std::optional<int64_t> parse_whole(std::string_view text);
// A finite real with a decimal point ("1.5", " 2 ", "-0.25", "1e-3"); not "1,5", "nan" or "inf".
std::optional<double> parse_real(std::string_view text);

// The field as it must be written: enclosed in quotes (doubling inner quotes) when it holds the separator,
// a quote or a line end; unchanged otherwise.
std::string csv_quote(std::string_view field, char separator = ';');

}  // namespace veltrano::mt4
