// On Windows: the password protected by DPAPI, bound to the current Windows user.
#include <windows.h>
#include <dpapi.h>

#include <cstdint>
#include <limits>

#include "common/base64.h"
#include "common/error.h"
#include "config/json_text.h"
#include "config/protection.h"

namespace veltrano {

namespace {

// A last-error code as "erreur Windows N: <system text>".
std::string windows_error(DWORD code) {
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address through the buffer
  // argument, so the address of the pointer is passed under a cast, and LocalFree must release it.
  // IGNORE_INSERTS leaves placeholders such as %1 as they are, since no arguments are supplied for
  // them.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message;
  if (length > 0 && text != nullptr) {
    // The first call only measures the UTF-8 size, the second fills the string. The explicit
    // length keeps the terminating zero out of both.
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    if (size > 0) {
      message.resize(static_cast<size_t>(size));
      WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), message.data(), size, nullptr, nullptr);
    }
  }
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ' ||
                              message.back() == '.')) {
    message.pop_back();
  }
  std::string out = "erreur Windows " + std::to_string(code);
  if (!message.empty()) out += ": " + message;
  return out;
}

// The blob borrows the string's bytes, so the string must outlive the DPAPI call. The size test
// comes first because the cast to DWORD would cut a larger size short.
DATA_BLOB input_blob(const std::string& bytes, const char* what) {
  if (bytes.size() > std::numeric_limits<DWORD>::max()) throw Error(std::string(what) + " est trop long");
  DATA_BLOB blob;
  blob.cbData = static_cast<DWORD>(bytes.size());
  blob.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
  return blob;
}

// Owns an output block that DPAPI allocated.
struct OutputBlob {
  DATA_BLOB blob{0, nullptr};
  // The block can hold the plain password, so it is wiped before being freed, also when an
  // exception leaves the caller.
  ~OutputBlob() {
    if (blob.pbData != nullptr) {
      SecureZeroMemory(blob.pbData, blob.cbData);
      LocalFree(blob.pbData);
    }
  }
  std::string bytes() const { return std::string(reinterpret_cast<const char*>(blob.pbData), blob.cbData); }
};

}  // namespace

std::string protect(const std::string& secret) {
  if (!config_text::is_valid_utf8(secret)) throw Error("Le mot de passe n'est pas un texte UTF-8 valide");
  DATA_BLOB in = input_blob(secret, "Le mot de passe");
  OutputBlob out;
  if (!CryptProtectData(&in, L"Veltrano AI Trading", nullptr, nullptr, nullptr, 0, &out.blob)) {
    // The code is read before the message is built, because a later system call could overwrite
    // it.
    const DWORD code = GetLastError();
    throw Error("DPAPI n'a pas pu proteger le mot de passe (" + windows_error(code) + ")");
  }
  return base64_encode(out.bytes());
}

std::string unprotect(const std::string& token) {
  // protect produces base64, which is pure ASCII, so other characters mean a damaged token and are
  // refused before decoding.
  if (!config_text::is_ascii(token)) throw Error("Le mot de passe protege contient des caracteres non ASCII");
  const std::string block = base64_decode(token);
  DATA_BLOB in = input_blob(block, "Le mot de passe protege");
  OutputBlob out;
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out.blob)) {
    const DWORD code = GetLastError();
    throw Error("DPAPI n'a pas pu ouvrir le mot de passe protege (" + windows_error(code) + ")");
  }
  std::string secret = out.bytes();
  if (!config_text::is_valid_utf8(secret)) {
    // Destroying a std::string does not clear its memory, so the rejected text is wiped before the
    // throw.
    SecureZeroMemory(secret.data(), secret.size());
    throw Error("Le mot de passe dechiffre n'est pas un texte UTF-8 valide");
  }
  return secret;
}

}  // namespace veltrano
