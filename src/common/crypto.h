#pragma once
// The few cryptographic services the program needs, behind one seam: libsodium off Windows, the
// platform's own CNG (bcrypt) on Windows, where Debian ships no libsodium for the cross build.
#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace veltrano::crypto {

// Bytes from the system's secure generator. Throws Error when it cannot answer.
void random_bytes(std::span<unsigned char> out);

// Bytes as lower-case hexadecimal text, two digits a byte.
std::string to_hex(std::span<const unsigned char> bytes);

// A random secret of `bytes` bytes as lower-case hexadecimal text.
std::string random_hex(std::size_t bytes);

using Sha256Mac = std::array<unsigned char, 32>;

// HMAC-SHA256 of the message under the key (RFC 2104 with SHA-256).
Sha256Mac hmac_sha256(std::string_view key, std::string_view message);

// Equality of two byte strings in a time that depends on their length only.
bool equal_constant_time(std::string_view a, std::string_view b);

// A self-describing password hash: "$argon2id$..." (libsodium) off Windows, "$pbkdf2-sha256$..."
// (PBKDF2-HMAC-SHA256, 100,000 rounds) on Windows. `fast` lowers the cost for tests and scenarios.
std::string hash_password(std::string_view password, bool fast);

// Whether this platform can check a hash of that form at all (a hash made on the other platform
// cannot be checked: the caller decides what then).
bool can_verify_password_hash(std::string_view hash);

// Whether the password matches the hash; false for a hash this platform cannot check.
bool verify_password(std::string_view hash, std::string_view password);

}  // namespace veltrano::crypto
