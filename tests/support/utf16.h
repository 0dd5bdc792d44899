#pragma once
// An ASCII text as an export written in UTF-16 little endian, with its byte order mark.
#include <string>

namespace veltrano::testing {

inline std::string utf16le(const std::string& ascii) {
  std::string out = "\xFF\xFE";
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

}  // namespace veltrano::testing
