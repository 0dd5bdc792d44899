#include "common/base64.h"

#include <array>
#include <cstdint>

#include "common/error.h"

namespace veltrano {

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t NOT_A_DIGIT = 0xFF;

constexpr std::array<uint8_t, 256> make_digits() {
  std::array<uint8_t, 256> digits{};
  for (auto& d : digits) d = NOT_A_DIGIT;
  for (uint8_t i = 0; i < 64; ++i) digits[static_cast<unsigned char>(ALPHABET[i])] = i;
  return digits;
}

constexpr std::array<uint8_t, 256> DIGITS = make_digits();

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                           static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(ALPHABET[group >> 18]);
    out.push_back(ALPHABET[(group >> 12) & 63]);
    out.push_back(ALPHABET[(group >> 6) & 63]);
    out.push_back(ALPHABET[group & 63]);
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) group |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out.push_back(ALPHABET[group >> 18]);
    out.push_back(ALPHABET[(group >> 12) & 63]);
    out.push_back(rest == 2 ? ALPHABET[(group >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string base64_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  int position = 0;  // data characters read in the current group of four
  int pads = 0;      // "=" signs seen since the last data character, counted from the third place on
  uint32_t bits = 0;
  for (char c : text) {
    if (c == '=') {
      // Padding only means something once a group holds two or three characters; it then ends the text.
      if (position >= 2 && position + ++pads >= 4) return out;
      continue;
    }
    const uint8_t digit = DIGITS[static_cast<unsigned char>(c)];
    if (digit == NOT_A_DIGIT) continue;
    pads = 0;
    bits = bits << 6 | digit;
    ++position;
    if (position == 2) {
      out.push_back(static_cast<char>((bits >> 4) & 0xFF));
    } else if (position == 3) {
      out.push_back(static_cast<char>((bits >> 2) & 0xFF));
    } else if (position == 4) {
      out.push_back(static_cast<char>(bits & 0xFF));
      position = 0;
      bits = 0;
    }
  }
  if (position == 1) throw Error("Texte Base64 invalide: longueur incorrecte");
  if (position != 0) throw Error("Texte Base64 invalide: remplissage incorrect");
  return out;
}

}  // namespace veltrano
