#pragma once
// Reading a file that comes from outside the program (settings, scenarios, bar exports, bridge files):
// only a regular file is opened (a device such as /dev/zero, a FIFO or a folder named like the file is
// refused at once, without waiting for a writer), and never more than a cap that the caller chooses for
// what the file holds, so a wrong link cannot fill the memory.
#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>

namespace veltrano {

inline constexpr std::size_t kKiB = 1024;
inline constexpr std::size_t kMiB = 1024 * kKiB;

// A short French reason for a system error ("acces refuse", "disque plein", ...).
std::string system_error_reason(const std::error_code& error);

// "64 Kio", "512 Mio", "100 octets".
std::string byte_size_text(std::size_t bytes);

// The whole content of `path`. Throws Error "Impossible de lire {label}: {reason}", the reason being
// the system's, "ce n'est pas un fichier ordinaire", or "fichier trop gros (plus de {cap})".
std::string read_regular_file(const std::filesystem::path& path, std::size_t max_bytes, const std::string& label);

}  // namespace veltrano
