#include "config/settings_lock.h"

#include <cerrno>
#include <string>
#include <system_error>

#include "common/error.h"
#include "common/file_io.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace veltrano {

namespace {

[[noreturn]] void not_regular() {
  throw Error(std::string("Impossible de verrouiller le dossier des reglages: ") + SettingsLock::kFileName +
              " n'est pas un fichier ordinaire");
}

[[noreturn]] void cannot_lock(const std::error_code& error) {
  throw Error("Impossible de verrouiller le dossier des reglages: " + files::reason(error));
}

}  // namespace

#ifdef _WIN32

SettingsLock::SettingsLock(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / kFileName;
  // A reparse point (a link) is opened as itself, never followed, and then refused.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (code == ERROR_ACCESS_DENIED || code == ERROR_WRITE_PROTECT) return;
    cannot_lock({static_cast<int>(code), std::system_category()});
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    CloseHandle(file);
    not_regular();
  }
  OVERLAPPED whole{};
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &whole)) {
    const DWORD code = GetLastError();
    CloseHandle(file);
    cannot_lock({static_cast<int>(code), std::system_category()});
  }
  handle_ = file;
}

SettingsLock::~SettingsLock() {
  // Closing the handle releases the lock.
  if (handle_ != kNone) CloseHandle(static_cast<HANDLE>(handle_));
}

#else

SettingsLock::SettingsLock(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / kFileName;
  // O_NOFOLLOW refuses a link, O_NONBLOCK keeps a pipe from blocking the open.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) {
    const int code = errno;
    if (code == EACCES || code == EROFS || code == EPERM) return;
    if (code == ELOOP || code == ENXIO || code == EISDIR) not_regular();
    cannot_lock({code, std::generic_category()});
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    not_regular();
  }
  // flock locks belong to the open file, so two stores of one process exclude each other too.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int code = errno;
    ::close(fd);
    cannot_lock({code, std::generic_category()});
  }
  handle_ = fd;
}

SettingsLock::~SettingsLock() {
  if (handle_ != kNone) ::close(handle_);
}

#endif

}  // namespace veltrano
