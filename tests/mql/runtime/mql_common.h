#pragma once
// The part of the MQL layer that MQL5 and MQL4 share: the language's types (a string of UTF-16 units,
// dynamic and fixed arrays whose out-of-range access is the terminal's critical error), and the built-in
// functions of strings, arrays, maths, files and the journal. Each built-in follows the public MQL
// reference (docs.mql4.com, mql5.com/en/docs); the behaviour it names is given where it is written.
//
// An Expert Advisor translated by tests/mql/translator derives from the dialect's Program, itself a
// ProgramBase: every built-in is a member, so two charts in one test keep their own last error, timer
// and file handles. The Environment (the terminal) is shared by the charts and must outlive them.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/clock.h"

namespace veltrano::mql {

using uchar = unsigned char;
using ushort = uint16_t;
using uint = uint32_t;
using ulong = uint64_t;
using mql_long = int64_t;  // MQL's long is 8 bytes on every platform
using datetime = int64_t;  // seconds since 1970
using color = uint32_t;

inline constexpr int INVALID_HANDLE = -1;
inline constexpr int WHOLE_ARRAY = -1;
inline constexpr int INIT_SUCCEEDED = 0;
inline constexpr int INIT_FAILED = 1;
inline constexpr int INIT_PARAMETERS_INCORRECT = 32767;
inline constexpr uint CP_ACP = 0;
inline constexpr uint CP_UTF8 = 65001;
inline constexpr color clrNONE = 0xFFFFFFFF;

// File flags (ENUM of FileOpen), with their values in the reference.
inline constexpr int FILE_READ = 1;
inline constexpr int FILE_WRITE = 2;
inline constexpr int FILE_BIN = 4;
inline constexpr int FILE_CSV = 8;
inline constexpr int FILE_TXT = 16;
inline constexpr int FILE_ANSI = 32;
inline constexpr int FILE_UNICODE = 64;
inline constexpr int FILE_SHARE_READ = 128;
inline constexpr int FILE_SHARE_WRITE = 256;
inline constexpr int FILE_REWRITE = 512;
inline constexpr int FILE_COMMON = 4096;

// Runtime errors ("Runtime Errors" of the reference) that the layer sets.
inline constexpr int ERR_SUCCESS = 0;
inline constexpr int ERR_INTERNAL_ERROR = 4001;
inline constexpr int ERR_INVALID_PARAMETER = 4003;
inline constexpr int ERR_FUNCTION_NOT_ALLOWED = 4014;
inline constexpr int ERR_WRONG_FILENAME = 5002;
inline constexpr int ERR_CANNOT_OPEN_FILE = 5004;
inline constexpr int ERR_FILE_NOT_EXIST = 5019;

// The terminal stops an Expert Advisor at a critical runtime error ("array out of range", ...): the
// layer throws this, and the chart that runs the Expert Advisor removes it without OnDeinit.
struct CriticalError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// MQL's string: UTF-16 code units, as StringLen and StringGetCharacter count them.
class String {
 public:
  String() = default;
  explicit String(std::u16string units) : units_(std::move(units)) {}
  static String from_utf8(std::string_view text);
  std::string utf8() const;
  const std::u16string& units() const { return units_; }
  std::u16string& units() { return units_; }

  String& operator+=(const String& other) {
    units_ += other.units_;
    return *this;
  }
  friend String operator+(String a, const String& b) { return a += b; }
  friend bool operator==(const String&, const String&) = default;

 private:
  std::u16string units_;
};

inline String operator""_mq(const char* text, std::size_t size) { return String::from_utf8({text, size}); }
using string = String;

// A dynamic array (`T a[]`) or a fixed one (`T a[N]`), passed by reference as MQL passes arrays.
template <class T>
class Array {
 public:
  Array() = default;
  explicit Array(int fixed_size) : items_(static_cast<std::size_t>(fixed_size)), fixed_(true) {}

  T& operator[](int i) {
    check(i);
    return items_[static_cast<std::size_t>(i)];
  }
  const T& operator[](int i) const {
    check(i);
    return items_[static_cast<std::size_t>(i)];
  }
  int size() const { return static_cast<int>(items_.size()); }
  bool fixed() const { return fixed_; }
  bool series = false;  // ArraySetAsSeries: only the indexing direction, never the storage
  std::vector<T>& items() { return items_; }
  const std::vector<T>& items() const { return items_; }

 private:
  void check(int i) const {
    if (i < 0 || i >= size()) throw CriticalError("array out of range");
  }
  std::vector<T> items_;
  bool fixed_ = false;
};

// What the charts of one terminal share besides the market: the clocks, the two file sandboxes, the
// journal (the Experts tab) and the file faults a test asks for. Thread-safe.
class Environment {
 public:
  struct Options {
    const Clock* clock = nullptr;        // UTC (TimeGMT); required
    std::filesystem::path files;         // the terminal's MQL5\Files (or MQL4\Files)
    std::filesystem::path common;        // Terminal\Common\Files (FILE_COMMON)
    bool echo = false;                   // also copy the journal to standard error
  };
  explicit Environment(Options options);
  virtual ~Environment() = default;
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

  const Clock& clock() const { return *options_.clock; }
  const std::filesystem::path& files_folder() const { return options_.files; }
  const std::filesystem::path& common_folder() const { return options_.common; }

  void print(const std::string& line);
  std::vector<std::string> journal() const;
  // How many journal lines hold `part`.
  int journal_count(std::string_view part) const;

  // A file (its name as the Expert Advisor gives it, with '\' or '/') that FileOpen cannot open for
  // reading, as a file held open by another program on Windows; cleared by passing false.
  void refuse_reading(const std::string& name, bool refused);
  bool reading_refused(const std::string& name) const;

 private:
  Options options_;
  mutable std::mutex mutex_;  // guards journal_ and refused_
  std::vector<std::string> journal_;
  std::set<std::string> refused_;
};

class ProgramBase {
 public:
  explicit ProgramBase(Environment& environment) : env_(environment) {}
  virtual ~ProgramBase();
  ProgramBase(const ProgramBase&) = delete;
  ProgramBase& operator=(const ProgramBase&) = delete;

 protected:
  // ---- errors: GetLastError answers the last error set, ResetLastError sets 0 ----
  int GetLastError() const { return last_error_; }
  void ResetLastError() { last_error_ = 0; }
  void SetError(int code) { last_error_ = code; }

  // ---- the journal: Print joins its arguments' texts without separators ----
  template <class... Args>
  void Print(const Args&... args) {
    std::string line;
    ((line += text_of(args)), ...);
    env_.print(line);
  }

  // ---- conversions ----
  // IntegerToString(number, str_len, fill_symbol): decimal, left-padded to str_len with the fill.
  String IntegerToString(mql_long number, int str_len = 0, ushort fill = ' ') const;
  // DoubleToString(value, digits): digits 0..16 after the point; -1..-16 the scientific form with that
  // many digits after the point; any other value 8 digits.
  String DoubleToString(double value, int digits = 8) const;
  // StringToInteger / StringToDouble: the leading number of the text, 0 when there is none.
  mql_long StringToInteger(const String& text) const;
  double StringToDouble(const String& text) const;
  String ShortToString(ushort code) const { return String(std::u16string(1, static_cast<char16_t>(code))); }
  // StringFormat(format, ...): printf's conversions for the integer and real arguments given.
  template <class... Args>
  String StringFormat(const String& format, const Args&... args) const {
    std::vector<FormatArg> list{FormatArg::of(args)...};
    return format_with(format, list);
  }

  // ---- strings ----
  int StringLen(const String& s) const { return static_cast<int>(s.units().size()); }
  // StringGetCharacter(string, pos): the code unit at pos, 0 outside the string.
  ushort StringGetCharacter(const String& s, int pos) const;
  // StringSubstr(string, start, length): length -1 is the rest; outside the string, "".
  String StringSubstr(const String& s, int start, int length = -1) const;
  // StringFind(string, match, start): the index of the first match from start, -1 when none.
  int StringFind(const String& s, const String& match, int start = 0) const;
  // StringReplace(string&, find, replacement): every occurrence, answering how many.
  int StringReplace(String& s, const String& find, const String& replacement) const;
  // StringSplit(string, separator, result[]): the parts between separators, their count; the text
  // without separator is one part; an empty text is no part.
  int StringSplit(const String& s, ushort separator, Array<String>& result) const;
  bool StringAdd(String& s, const String& add) const {
    s += add;
    return true;
  }

  // StringToCharArray(text, array[], start, count, codepage): the text in the code page (UTF-8 or one
  // byte per unit), copied from array[start]; with count WHOLE_ARRAY the terminating zero is copied and
  // counted. A dynamic array is resized to fit. Answers the elements copied.
  int StringToCharArray(const String& text, Array<uchar>& array, int start = 0, int count = WHOLE_ARRAY,
                        uint codepage = CP_ACP) const;
  // CharArrayToString(array[], start, count, codepage): count bytes from start (WHOLE_ARRAY: to the end),
  // stopping at a zero byte.
  String CharArrayToString(const Array<uchar>& array, int start = 0, int count = WHOLE_ARRAY,
                           uint codepage = CP_ACP) const;

  // ---- arrays ----
  template <class T>
  int ArraySize(const Array<T>& array) const {
    return array.size();
  }
  // ArrayResize(array[], new_size, reserve): the new size, -1 for a fixed array (whose size never changes).
  template <class T>
  int ArrayResize(Array<T>& array, int new_size, int reserve = 0) {
    if (array.fixed() || new_size < 0) {
      SetError(ERR_INVALID_PARAMETER);
      return -1;
    }
    array.items().reserve(static_cast<std::size_t>(new_size + (reserve > 0 ? reserve : 0)));
    array.items().resize(static_cast<std::size_t>(new_size));
    return new_size;
  }
  // ArrayCopy(dst[], src[], dst_start, src_start, count): count WHOLE_ARRAY (or more than is left) copies
  // the rest of src; a dynamic dst grows to take it, a fixed one takes what fits. Answers the elements copied.
  template <class T>
  int ArrayCopy(Array<T>& dst, const Array<T>& src, int dst_start = 0, int src_start = 0, int count = WHOLE_ARRAY) {
    if (dst_start < 0 || src_start < 0 || src_start > src.size()) return 0;
    int n = src.size() - src_start;
    if (count >= 0 && count < n) n = count;
    if (dst_start + n > dst.size()) {
      if (dst.fixed()) {
        n = dst.size() - dst_start;
        if (n <= 0) return 0;
      } else {
        dst.items().resize(static_cast<std::size_t>(dst_start + n));
      }
    }
    // A copy first: src may be dst.
    std::vector<T> part(src.items().begin() + src_start, src.items().begin() + src_start + n);
    std::copy(part.begin(), part.end(), dst.items().begin() + dst_start);
    return n;
  }

  // ---- maths ----
  template <class A, class B>
  auto MathMin(A a, B b) const {
    using C = std::common_type_t<A, B>;
    return static_cast<C>(a) < static_cast<C>(b) ? static_cast<C>(a) : static_cast<C>(b);
  }
  template <class A, class B>
  auto MathMax(A a, B b) const {
    using C = std::common_type_t<A, B>;
    return static_cast<C>(a) > static_cast<C>(b) ? static_cast<C>(a) : static_cast<C>(b);
  }
  double MathAbs(double v) const { return v < 0 ? -v : v; }
  // MathRound: to the nearest integer, halves away from zero.
  double MathRound(double v) const;
  // NormalizeDouble(value, digits): rounded to `digits` decimals, which the reference allows from 0 to 8
  // (the layer clamps a count outside that range to it), halves away from zero.
  double NormalizeDouble(double value, int digits) const {
    digits = std::clamp(digits, 0, 8);
    const double scale = std::pow(10.0, digits);
    return std::round(value * scale) / scale;
  }
  // MathFloor: the largest integer not above v.
  double MathFloor(double v) const { return std::floor(v); }
  double MathPow(double base, double exponent) const;
  bool MathIsValidNumber(double v) const;

  // ---- time ----
  // TimeGMT: UTC, from the computer's clock (the terminal derives it from local time and its DST).
  datetime TimeGMT() const { return static_cast<datetime>(env_.clock().now()); }

  // ---- files, inside the sandbox (the terminal's Files folder, or the common one with FILE_COMMON);
  // a name with ".." or an absolute path is refused (ERR_WRONG_FILENAME) ----
  // FileOpen(name, flags): FILE_WRITE creates the file and its missing folders and empties it unless
  // FILE_READ is given too; FILE_READ alone needs the file. INVALID_HANDLE on failure.
  int FileOpen(const String& name, int flags, short delimiter = '\t', uint codepage = CP_ACP);
  void FileClose(int handle);
  ulong FileSize(int handle);
  // FileReadArray(handle, array[], start, count): reads up to count elements into array from start,
  // resizing a dynamic array; answers the count read.
  uint FileReadArray(int handle, Array<uchar>& array, int start = 0, int count = WHOLE_ARRAY);
  uint FileWriteArray(int handle, const Array<uchar>& array, int start = 0, int count = WHOLE_ARRAY);
  // FileMove(src, common_flag, dst, mode_flags): FILE_REWRITE in mode_flags replaces an existing dst.
  bool FileMove(const String& src, int common_flag, const String& dst, int mode_flags);
  bool FileDelete(const String& name, int common_flag = 0);
  bool FileIsExist(const String& name, int common_flag = 0);

  Environment& environment() const { return env_; }

 private:
  struct FormatArg {
    bool real = false;
    bool text = false;
    long long integer = 0;
    double number = 0;
    std::string utf8;
    template <class T>
    static FormatArg of(const T& v) {
      FormatArg a;
      if constexpr (std::is_same_v<T, String>) {
        a.text = true;
        a.utf8 = v.utf8();
      } else if constexpr (std::is_floating_point_v<T>) {
        a.real = true;
        a.number = v;
      } else {
        a.integer = static_cast<long long>(v);
      }
      return a;
    }
  };
  String format_with(const String& format, const std::vector<FormatArg>& args) const;

  static std::string text_of(const String& s) { return s.utf8(); }
  static std::string text_of(const char* s) { return s; }
  static std::string text_of(bool b) { return b ? "true" : "false"; }
  static std::string text_of(double v);
  template <class T>
  static std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, std::string> text_of(T v) {
    return std::to_string(v);
  }

  std::optional<std::filesystem::path> sandboxed(const String& name, bool common);

  Environment& env_;
  int last_error_ = 0;
  struct OpenFile {
    std::FILE* file = nullptr;
    std::filesystem::path path;
  };
  std::map<int, OpenFile> files_;
  int next_file_ = 1;
};

}  // namespace veltrano::mql
