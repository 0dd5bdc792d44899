#pragma once
// Reading a file that comes from outside the program (settings, scenarios, bar exports, bridge files):
// only a regular file is opened (a device such as /dev/zero, a FIFO or a folder named like the file is
// refused at once, without waiting for a writer), and never more than a cap that the caller chooses for
// what the file holds, so a wrong link cannot fill the memory.
#include <cstddef>
#include <cstdio>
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

// The same file read in pieces, for a reader that never needs the whole of it at once (a year of bars is
// tens of Mio of text): the same checks, the same cap and the same messages as read_regular_file. The
// file opens in the constructor and closes with the object. Not copyable; one thread at a time.
class RegularFileReader {
 public:
  RegularFileReader(const std::filesystem::path& path, std::size_t max_bytes, std::string label);
  ~RegularFileReader();
  RegularFileReader(const RegularFileReader&) = delete;
  RegularFileReader& operator=(const RegularFileReader&) = delete;

  // Up to `size` bytes into `out`, fewer only at the end of the file; 0 past it.
  std::size_t read(char* out, std::size_t size);
  // The file's size when it was opened (it may grow while it is read: the cap holds for what is read).
  std::size_t size_at_open() const { return size_at_open_; }

 private:
#ifdef _WIN32
  std::FILE* file_ = nullptr;
#else
  int fd_ = -1;
#endif
  std::size_t max_bytes_ = 0;
  std::size_t read_ = 0;
  std::size_t size_at_open_ = 0;
  std::string label_;
};

}  // namespace veltrano
