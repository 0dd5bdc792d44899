#include "common/file_read.h"

#include <cerrno>
#include <cstdio>
#include <utility>

#include "common/error.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace veltrano {

namespace {

[[noreturn]] void refuse(const std::string& label, const std::string& why) {
  throw Error("Impossible de lire " + label + ": " + why);
}

std::string too_big(std::size_t max_bytes) { return "fichier trop gros (plus de " + byte_size_text(max_bytes) + ")"; }

constexpr const char* kNotRegular = "ce n'est pas un fichier ordinaire";

}  // namespace

std::string system_error_reason(const std::error_code& error) {
  if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted) {
    return "acces refuse";
  }
  if (error == std::errc::no_space_on_device) return "disque plein";
  if (error == std::errc::read_only_file_system) return "disque en lecture seule";
  if (error == std::errc::is_a_directory) return "un dossier porte ce nom";
  if (error == std::errc::not_a_directory) return "un element du chemin n'est pas un dossier";
  if (error == std::errc::no_such_file_or_directory) return "fichier ou dossier introuvable";
  if (error == std::errc::directory_not_empty) return "un dossier non vide porte ce nom";
  if (error == std::errc::file_exists) return "un fichier porte deja ce nom";
  if (error == std::errc::filename_too_long) return "chemin trop long";
  if (error == std::errc::too_many_symbolic_link_levels) return "trop de liens symboliques";
#ifdef _WIN32
  switch (error.value()) {
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return "acces refuse";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return "disque plein";
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return "fichier ou dossier introuvable";
    case ERROR_DIR_NOT_EMPTY: return "un dossier non vide porte ce nom";
    default: break;
  }
#endif
  return "erreur systeme " + std::to_string(error.value());
}

std::string byte_size_text(std::size_t bytes) {
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " Mio";
  if (bytes >= kKiB && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " Kio";
  return std::to_string(bytes) + " octets";
}

std::string read_regular_file(const std::filesystem::path& path, std::size_t max_bytes, const std::string& label) {
  std::string content;
  char buf[65536];
#ifdef _WIN32
  std::error_code status_error;
  const auto status = std::filesystem::status(path, status_error);
  if (status_error) refuse(label, system_error_reason(status_error));
  if (!std::filesystem::is_regular_file(status)) refuse(label, kNotRegular);
  std::FILE* file = _wfopen(path.c_str(), L"rb");
  if (file == nullptr) refuse(label, system_error_reason({errno, std::generic_category()}));
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) {
    if (content.size() + n > max_bytes) {
      std::fclose(file);
      refuse(label, too_big(max_bytes));
    }
    content.append(buf, n);
  }
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) refuse(label, system_error_reason(std::make_error_code(std::errc::io_error)));
#else
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer before fstat could tell.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) refuse(label, system_error_reason({errno, std::generic_category()}));
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    refuse(label, kNotRegular);
  }
  if (static_cast<std::size_t>(info.st_size) > max_bytes) {
    ::close(fd);
    refuse(label, too_big(max_bytes));
  }
  content.reserve(static_cast<std::size_t>(info.st_size));
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::error_code error{errno, std::generic_category()};
      ::close(fd);
      refuse(label, system_error_reason(error));
    }
    if (n == 0) break;
    // The file may grow while it is read: the cap holds for what is read, not only for its size.
    if (content.size() + static_cast<std::size_t>(n) > max_bytes) {
      ::close(fd);
      refuse(label, too_big(max_bytes));
    }
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
#endif
  return content;
}

RegularFileReader::RegularFileReader(const std::filesystem::path& path, std::size_t max_bytes, std::string label)
    : max_bytes_(max_bytes), label_(std::move(label)) {
#ifdef _WIN32
  std::error_code status_error;
  const auto status = std::filesystem::status(path, status_error);
  if (status_error) refuse(label_, system_error_reason(status_error));
  if (!std::filesystem::is_regular_file(status)) refuse(label_, kNotRegular);
  file_ = _wfopen(path.c_str(), L"rb");
  if (file_ == nullptr) refuse(label_, system_error_reason({errno, std::generic_category()}));
  std::error_code size_error;
  const auto size = std::filesystem::file_size(path, size_error);
  size_at_open_ = size_error ? 0 : static_cast<std::size_t>(size);
#else
  // O_NONBLOCK, as read_regular_file: a FIFO is told by fstat before any wait for a writer.
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd_ < 0) refuse(label_, system_error_reason({errno, std::generic_category()}));
  struct stat info {};
  if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd_);
    refuse(label_, kNotRegular);
  }
  size_at_open_ = static_cast<std::size_t>(info.st_size);
#endif
  if (size_at_open_ > max_bytes_) {
#ifdef _WIN32
    std::fclose(file_);
#else
    ::close(fd_);
#endif
    refuse(label_, too_big(max_bytes_));
  }
}

RegularFileReader::~RegularFileReader() {
#ifdef _WIN32
  std::fclose(file_);
#else
  ::close(fd_);
#endif
}

std::size_t RegularFileReader::read(char* out, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
#ifdef _WIN32
    const std::size_t n = std::fread(out + got, 1, size - got, file_);
    if (n == 0) {
      if (std::ferror(file_) != 0) refuse(label_, system_error_reason(std::make_error_code(std::errc::io_error)));
      break;
    }
#else
    const ssize_t r = ::read(fd_, out + got, size - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      refuse(label_, system_error_reason({errno, std::generic_category()}));
    }
    if (r == 0) break;
    const auto n = static_cast<std::size_t>(r);
#endif
    if (read_ + n > max_bytes_) refuse(label_, too_big(max_bytes_));
    read_ += n;
    got += n;
  }
  return got;
}

}  // namespace veltrano
