#pragma once
// Pairing of the terminal link: a token that Veltrano creates at first use and the user types once into
// the Expert Advisor, and the proofs each side gives over the other's fresh nonce (HMAC-SHA256 keyed with
// the token's text, docs/terminal-link.md). The token itself never crosses the link and is never logged.
#include <filesystem>
#include <string>
#include <string_view>

namespace veltrano::link {

inline constexpr const char* kTokenFileName = "terminal-link.token";
// 128 random bits, written as 32 lowercase hexadecimal digits.
inline constexpr std::size_t kTokenHexDigits = 32;
inline constexpr std::size_t kNonceHexDigits = 32;

// Where Veltrano keeps the token for this user: the settings folder (VELTRANO-AI-TRADING under APPDATA,
// or the XDG config folder), the same one broker.json lives in.
std::filesystem::path default_token_path();

// The stored token, created first (0600, in a 0700 folder) when there is none. Throws veltrano::Error with
// a French text when the file cannot be read or written, or does not hold a well-formed token (a damaged
// file is reported, never replaced).
std::string load_or_create_token(const std::filesystem::path& file);
// The stored token; throws veltrano::Error when there is none or it is damaged.
std::string load_token(const std::filesystem::path& file);

// A fresh nonce of 128 random bits as 32 lowercase hexadecimal digits.
std::string random_nonce();

// HMAC-SHA256(key = the token's bytes, message), as 64 lowercase hexadecimal digits.
std::string hmac_sha256_hex(std::string_view token, std::string_view message);

// The proof Veltrano gives: over "veltrano:" + expert nonce + ":" + veltrano nonce.
std::string veltrano_proof(std::string_view token, std::string_view expert_nonce, std::string_view veltrano_nonce);
// The proof the Expert Advisor gives: over "expert:" + veltrano nonce + ":" + expert nonce.
std::string expert_proof(std::string_view token, std::string_view veltrano_nonce, std::string_view expert_nonce);

// Whether `text` is exactly `digits` lowercase hexadecimal digits.
bool is_hex(std::string_view text, std::size_t digits);

// Compares two proofs in a time that does not depend on where they differ.
bool proofs_equal(std::string_view expected, std::string_view given);

}  // namespace veltrano::link
