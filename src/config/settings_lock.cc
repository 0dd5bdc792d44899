#include "config/settings_lock.h"

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>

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

[[noreturn]] void busy() { throw Error("Dossier des reglages occupe par un autre programme"); }

// Tries `attempt` until it succeeds or `wait` has passed. The lock is held for the few writes of one
// operation: the first tries only yield, later ones pause a millisecond.
template <typename Attempt>
bool within(std::chrono::milliseconds wait, Attempt attempt) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (int tries = 0;; ++tries) {
    if (attempt()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (tries < 200) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

}  // namespace

#ifdef _WIN32

SettingsLock::SettingsLock(const std::filesystem::path& folder, std::chrono::milliseconds wait) {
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
  DWORD code = 0;
  const bool locked = within(wait, [&] {
    OVERLAPPED whole{};
    if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole)) {
      code = 0;
      return true;
    }
    code = GetLastError();
    return code != ERROR_LOCK_VIOLATION && code != ERROR_IO_PENDING;
  });
  if (!locked || code != 0) {
    CloseHandle(file);
    if (!locked) busy();
    cannot_lock({static_cast<int>(code), std::system_category()});
  }
  handle_ = file;
}

SettingsLock::~SettingsLock() {
  // Closing the handle releases the lock.
  if (handle_ != kNone) CloseHandle(static_cast<HANDLE>(handle_));
}

#else

SettingsLock::SettingsLock(const std::filesystem::path& folder, std::chrono::milliseconds wait) {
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
  int code = 0;
  const bool locked = within(wait, [&] {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      code = 0;
      return true;
    }
    code = errno;
    return code != EWOULDBLOCK && code != EINTR;
  });
  if (!locked || code != 0) {
    ::close(fd);
    if (!locked) busy();
    cannot_lock({code, std::generic_category()});
  }
  handle_ = fd;
}

SettingsLock::~SettingsLock() {
  if (handle_ != kNone) ::close(handle_);
}

#endif

}  // namespace veltrano
