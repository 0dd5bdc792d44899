// The MetaTrader 4 bridge files' reader: the CSV dialect and the numbers of its fields. Any text gives
// records or a CsvError.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "gateways/mt4/csv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    (void)veltrano::mt4::parse_first_csv_record(text);
    for (const auto& record : veltrano::mt4::parse_csv(text)) {
      for (const auto& field : record) {
        (void)veltrano::mt4::parse_whole(field);
        (void)veltrano::mt4::parse_real(field);
        (void)veltrano::mt4::csv_quote(field);
      }
    }
  } catch (const veltrano::mt4::CsvError&) {
  }
  return 0;
}
