#include "common/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace veltrano {
namespace {

// Exact decimal expansion rounded to `decimals` places (ties to even), independent of the locale.
std::string fixed_text(double value, int decimals) {
  if (decimals < 0) decimals = 0;
  std::string buf(static_cast<size_t>(330 + decimals), '\0');
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, decimals);
  buf.resize(static_cast<size_t>(end - buf.data()));
  return buf;
}

}  // namespace

std::string format_g(double value) {
  if (std::isnan(value)) return "nan";
  // to_chars, unlike printf, ignores the process locale (a GTK start switches LC_NUMERIC to the user's).
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 6);
  return std::string(buf, end);
}

std::string format_repr(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  // Scientific shortest form gives the significant digits and the decimal exponent; the layout is ours.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(end - buf));
  std::string out;
  if (text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  const size_t e_pos = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = std::atoi(std::string(text.substr(e_pos + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int n = static_cast<int>(digits.size());

  if (exponent < -4 || exponent >= 16) {
    out += digits.substr(0, 1);
    if (n > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    char exp_buf[16];
    std::snprintf(exp_buf, sizeof exp_buf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += exp_buf;
    return out;
  }
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
    return out;
  }
  const int int_len = exponent + 1;
  if (n <= int_len) {
    out += digits;
    out.append(static_cast<size_t>(int_len - n), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<size_t>(int_len));
    out.push_back('.');
    out += digits.substr(static_cast<size_t>(int_len));
  }
  return out;
}

std::string format_fixed(double value, int decimals) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  return fixed_text(value, decimals);
}

double round_half_even(double value, int decimals) {
  if (!std::isfinite(value)) return value;
  const std::string text = fixed_text(value, decimals);
  double out = value;
  std::from_chars(text.data(), text.data() + text.size(), out);
  return out;
}

}  // namespace veltrano
