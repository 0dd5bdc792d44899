// The shared built-ins. Where the reference leaves a case open, the comment says what the layer does.
#include "runtime/mql_common.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>

namespace veltrano::mql {

String String::from_utf8(std::string_view text) {
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    uint32_t code = 0xFFFD;
    size_t length = 1;
    if (c < 0x80) {
      code = c;
    } else if ((c >> 5) == 6 && i + 1 < text.size()) {
      code = ((c & 0x1F) << 6) | (text[i + 1] & 0x3F);
      length = 2;
    } else if ((c >> 4) == 14 && i + 2 < text.size()) {
      code = ((c & 0x0F) << 12) | ((text[i + 1] & 0x3F) << 6) | (text[i + 2] & 0x3F);
      length = 3;
    } else if ((c >> 3) == 30 && i + 3 < text.size()) {
      code = ((c & 0x07) << 18) | ((text[i + 1] & 0x3F) << 12) | ((text[i + 2] & 0x3F) << 6) | (text[i + 3] & 0x3F);
      length = 4;
    }
    if (code >= 0x10000) {
      code -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (code >> 10));
      out += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
    } else {
      out += static_cast<char16_t>(code);
    }
    i += length;
  }
  return String(std::move(out));
}

std::string String::utf8() const {
  std::string out;
  for (size_t i = 0; i < units_.size(); ++i) {
    uint32_t code = units_[i];
    if (code >= 0xD800 && code < 0xDC00 && i + 1 < units_.size()) {
      code = 0x10000 + ((code - 0xD800) << 10) + (units_[i + 1] - 0xDC00);
      ++i;
    }
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return out;
}

Environment::Environment(Options options) : options_(std::move(options)) {
  if (!options_.clock) throw std::invalid_argument("mql::Environment needs a clock");
}

void Environment::print(const std::string& line) {
  if (options_.echo) std::cerr << "[terminal] " << line << "\n";
  std::lock_guard guard(mutex_);
  journal_.push_back(line);
}

std::vector<std::string> Environment::journal() const {
  std::lock_guard guard(mutex_);
  return journal_;
}

int Environment::journal_count(std::string_view part) const {
  std::lock_guard guard(mutex_);
  int n = 0;
  for (const std::string& line : journal_) n += line.find(part) != std::string::npos;
  return n;
}

namespace {
std::string normal_name(const std::string& name) {
  std::string out = name;
  for (char& c : out) c = c == '\\' ? '/' : c;
  return out;
}
}  // namespace

void Environment::refuse_reading(const std::string& name, bool refused) {
  std::lock_guard guard(mutex_);
  if (refused) {
    refused_.insert(normal_name(name));
  } else {
    refused_.erase(normal_name(name));
  }
}

bool Environment::reading_refused(const std::string& name) const {
  std::lock_guard guard(mutex_);
  return refused_.count(normal_name(name)) > 0;
}

ProgramBase::~ProgramBase() {
  for (auto& [handle, open] : files_) std::fclose(open.file);
}

std::string ProgramBase::text_of(double v) {
  // Print writes a double with 16 significant digits at most, without trailing zeros.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.16g", v);
  return buffer;
}

String ProgramBase::IntegerToString(mql_long number, int str_len, ushort fill) const {
  std::u16string digits = String::from_utf8(std::to_string(number)).units();
  while (static_cast<int>(digits.size()) < str_len) digits.insert(digits.begin(), static_cast<char16_t>(fill));
  return String(std::move(digits));
}

String ProgramBase::DoubleToString(double value, int digits) const {
  char buffer[512];
  if (digits >= 0 && digits <= 16) {
    std::snprintf(buffer, sizeof buffer, "%.*f", digits, value);
  } else if (digits >= -16 && digits <= -1) {
    std::snprintf(buffer, sizeof buffer, "%.*e", -digits, value);
  } else {
    std::snprintf(buffer, sizeof buffer, "%.8f", value);
  }
  return String::from_utf8(buffer);
}

mql_long ProgramBase::StringToInteger(const String& text) const {
  const std::string s = text.utf8();
  return static_cast<mql_long>(std::strtoll(s.c_str(), nullptr, 10));
}

double ProgramBase::StringToDouble(const String& text) const {
  const std::string s = text.utf8();
  return std::strtod(s.c_str(), nullptr);
}

ushort ProgramBase::StringGetCharacter(const String& s, int pos) const {
  if (pos < 0 || pos >= StringLen(s)) return 0;
  return s.units()[static_cast<size_t>(pos)];
}

String ProgramBase::StringSubstr(const String& s, int start, int length) const {
  if (start < 0 || start >= StringLen(s)) return String();
  const size_t n = length < 0 ? std::u16string::npos : static_cast<size_t>(length);
  return String(s.units().substr(static_cast<size_t>(start), n));
}

int ProgramBase::StringFind(const String& s, const String& match, int start) const {
  if (start < 0) start = 0;
  const size_t at = s.units().find(match.units(), static_cast<size_t>(start));
  return at == std::u16string::npos ? -1 : static_cast<int>(at);
}

int ProgramBase::StringReplace(String& s, const String& find, const String& replacement) const {
  if (find.units().empty()) return 0;
  int count = 0;
  std::u16string out;
  const std::u16string& in = s.units();
  size_t from = 0;
  for (;;) {
    const size_t at = in.find(find.units(), from);
    if (at == std::u16string::npos) break;
    out += in.substr(from, at - from);
    out += replacement.units();
    from = at + find.units().size();
    ++count;
  }
  out += in.substr(from);
  s = String(std::move(out));
  return count;
}

int ProgramBase::StringSplit(const String& s, ushort separator, Array<String>& result) const {
  result.items().clear();
  if (s.units().empty()) return 0;
  size_t from = 0;
  for (;;) {
    const size_t at = s.units().find(static_cast<char16_t>(separator), from);
    result.items().push_back(String(s.units().substr(from, at == std::u16string::npos ? std::u16string::npos : at - from)));
    if (at == std::u16string::npos) break;
    from = at + 1;
  }
  return result.size();
}

int ProgramBase::StringToCharArray(const String& text, Array<uchar>& array, int start, int count,
                                   uint codepage) const {
  std::string bytes;
  if (codepage == CP_UTF8) {
    bytes = text.utf8();
  } else {
    for (char16_t u : text.units()) bytes += static_cast<char>(u < 0x100 ? u : '?');
  }
  bytes.push_back('\0');  // WHOLE_ARRAY copies the terminating zero too
  if (count >= 0 && static_cast<size_t>(count) < bytes.size()) bytes.resize(static_cast<size_t>(count));
  if (start < 0) start = 0;
  const int needed = start + static_cast<int>(bytes.size());
  if (needed > array.size()) {
    if (array.fixed()) {
      bytes.resize(static_cast<size_t>(std::max(0, array.size() - start)));
    } else {
      array.items().resize(static_cast<size_t>(needed));
    }
  }
  for (size_t i = 0; i < bytes.size(); ++i) array.items()[static_cast<size_t>(start) + i] = static_cast<uchar>(bytes[i]);
  return static_cast<int>(bytes.size());
}

String ProgramBase::CharArrayToString(const Array<uchar>& array, int start, int count, uint codepage) const {
  if (start < 0 || start >= array.size()) return String();
  int end = count < 0 ? array.size() : std::min(array.size(), start + count);
  std::string bytes;
  for (int i = start; i < end && array.items()[static_cast<size_t>(i)] != 0; ++i) {
    bytes += static_cast<char>(array.items()[static_cast<size_t>(i)]);
  }
  if (codepage == CP_UTF8) return String::from_utf8(bytes);
  std::u16string units;
  for (char c : bytes) units += static_cast<char16_t>(static_cast<unsigned char>(c));
  return String(std::move(units));
}

double ProgramBase::MathRound(double v) const { return std::round(v); }
double ProgramBase::MathPow(double base, double exponent) const { return std::pow(base, exponent); }
bool ProgramBase::MathIsValidNumber(double v) const { return std::isfinite(v); }

String ProgramBase::format_with(const String& format, const std::vector<FormatArg>& args) const {
  const std::string f = format.utf8();
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') {
      out += f[i];
      continue;
    }
    if (i + 1 < f.size() && f[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < f.size() && std::string("-+ #0123456789.").find(f[j]) != std::string::npos) ++j;
    while (j < f.size() && std::string("hlI64").find(f[j]) != std::string::npos) ++j;
    if (j >= f.size()) break;
    std::string directive = f.substr(i, j - i);
    directive.erase(std::remove_if(directive.begin() + 1, directive.end(), [](char c) { return std::string("hlI").find(c) != std::string::npos; }),
               directive.end());
    const char conversion = f[j];
    char buffer[512] = "";
    const FormatArg arg = next < args.size() ? args[next] : FormatArg{};
    ++next;
    if (conversion == 's') {
      out += arg.utf8;
    } else if (std::string("fFeEgG").find(conversion) != std::string::npos) {
      std::snprintf(buffer, sizeof buffer, (directive + conversion).c_str(), arg.real ? arg.number : static_cast<double>(arg.integer));
      out += buffer;
    } else {
      std::snprintf(buffer, sizeof buffer, (directive + "ll" + conversion).c_str(), arg.integer);
      out += buffer;
    }
    i = j;
  }
  return String::from_utf8(out);
}

std::optional<std::filesystem::path> ProgramBase::sandboxed(const String& name, bool common) {
  std::string text = name.utf8();
  for (char& c : text) c = c == '\\' ? '/' : c;
  const std::filesystem::path relative(text);
  bool bad = text.empty() || relative.is_absolute() || text.find(':') != std::string::npos;
  for (const auto& part : relative) bad |= part == "..";
  if (bad) {
    SetError(ERR_WRONG_FILENAME);
    return std::nullopt;
  }
  return (common ? env_.common_folder() : env_.files_folder()) / relative;
}

int ProgramBase::FileOpen(const String& name, int flags, short, uint) {
  const auto path = sandboxed(name, (flags & FILE_COMMON) != 0);
  if (!path) return INVALID_HANDLE;
  const bool reading = (flags & FILE_READ) != 0;
  const bool writing = (flags & FILE_WRITE) != 0;
  if (reading && env_.reading_refused(name.utf8())) {
    SetError(ERR_CANNOT_OPEN_FILE);
    return INVALID_HANDLE;
  }
  std::error_code ignored;
  if (writing) std::filesystem::create_directories(path->parent_path(), ignored);
  const char* mode = writing ? (reading ? (std::filesystem::exists(*path) ? "r+b" : "w+b") : "wb") : "rb";
  std::FILE* file = std::fopen(path->c_str(), mode);
  if (!file) {
    SetError(reading && !writing ? ERR_FILE_NOT_EXIST : ERR_CANNOT_OPEN_FILE);
    return INVALID_HANDLE;
  }
  const int handle = next_file_++;
  files_[handle] = {file, *path};
  return handle;
}

void ProgramBase::FileClose(int handle) {
  const auto it = files_.find(handle);
  if (it == files_.end()) return;
  std::fclose(it->second.file);
  files_.erase(it);
}

ulong ProgramBase::FileSize(int handle) {
  const auto it = files_.find(handle);
  if (it == files_.end()) return 0;
  std::fflush(it->second.file);
  std::error_code error;
  const auto size = std::filesystem::file_size(it->second.path, error);
  return error ? 0 : size;
}

uint ProgramBase::FileReadArray(int handle, Array<uchar>& array, int start, int count) {
  const auto it = files_.find(handle);
  if (it == files_.end() || start < 0) return 0;
  std::vector<uchar> bytes(count < 0 ? 1 << 20 : static_cast<size_t>(count));
  const size_t got = std::fread(bytes.data(), 1, bytes.size(), it->second.file);
  if (static_cast<size_t>(start) + got > static_cast<size_t>(array.size())) {
    if (array.fixed()) return 0;
    array.items().resize(static_cast<size_t>(start) + got);
  }
  std::copy(bytes.begin(), bytes.begin() + static_cast<long>(got), array.items().begin() + start);
  return static_cast<uint>(got);
}

uint ProgramBase::FileWriteArray(int handle, const Array<uchar>& array, int start, int count) {
  const auto it = files_.find(handle);
  if (it == files_.end() || start < 0 || start > array.size()) return 0;
  int n = array.size() - start;
  if (count >= 0 && count < n) n = count;
  return static_cast<uint>(std::fwrite(array.items().data() + start, 1, static_cast<size_t>(n), it->second.file));
}

bool ProgramBase::FileMove(const String& src, int common_flag, const String& dst, int mode_flags) {
  const auto from = sandboxed(src, (common_flag & FILE_COMMON) != 0);
  const auto to = sandboxed(dst, (mode_flags & FILE_COMMON) != 0);
  if (!from || !to) return false;
  std::error_code error;
  if (!std::filesystem::exists(*from)) {
    SetError(ERR_FILE_NOT_EXIST);
    return false;
  }
  if (std::filesystem::exists(*to) && (mode_flags & FILE_REWRITE) == 0) {
    SetError(ERR_CANNOT_OPEN_FILE);
    return false;
  }
  std::filesystem::create_directories(to->parent_path(), error);
  std::filesystem::rename(*from, *to, error);
  if (error) {
    SetError(ERR_CANNOT_OPEN_FILE);
    return false;
  }
  return true;
}

bool ProgramBase::FileDelete(const String& name, int common_flag) {
  const auto path = sandboxed(name, (common_flag & FILE_COMMON) != 0);
  if (!path) return false;
  std::error_code error;
  if (!std::filesystem::remove(*path, error)) {
    SetError(ERR_FILE_NOT_EXIST);
    return false;
  }
  return true;
}

bool ProgramBase::FileIsExist(const String& name, int common_flag) {
  const auto path = sandboxed(name, (common_flag & FILE_COMMON) != 0);
  if (!path) return false;
  std::error_code error;
  if (!std::filesystem::is_regular_file(*path, error)) {
    SetError(ERR_FILE_NOT_EXIST);
    return false;
  }
  return true;
}

}  // namespace veltrano::mql
