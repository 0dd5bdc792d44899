#include "common/file_io.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/error.h"
#include "common/file_read.h"

#ifdef _WIN32
#include <windows.h>
#include <io.h>
#else
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace veltrano::files {

namespace {

[[noreturn]] void fail(const std::string& what, const std::string& label, const std::error_code& error) {
  throw Error("Impossible " + what + " " + label + ": " + reason(error));
}

std::error_code last_error() {
#ifdef _WIN32
  return {static_cast<int>(GetLastError()), std::system_category()};
#else
  return {errno, std::generic_category()};
#endif
}

#ifdef _WIN32
// Writes everything and flushes it to the disk; closes the handle in every case.
std::error_code write_and_close(HANDLE file, std::string_view content) {
  std::error_code error;
  size_t done = 0;
  while (!error && done < content.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(content.size() - done, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file, content.data() + done, chunk, &written, nullptr)) error = last_error();
    done += written;
  }
  if (!error && !FlushFileBuffers(file)) error = last_error();
  CloseHandle(file);
  return error;
}
#else
// Writes everything and flushes it to the disk; closes the descriptor in every case.
std::error_code write_and_close(int fd, std::string_view content) {
  std::error_code error;
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = last_error();
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (!error && ::fsync(fd) != 0) error = last_error();
  if (::close(fd) != 0 && !error) error = last_error();
  return error;
}
#endif

}  // namespace

std::string reason(const std::error_code& error) { return system_error_reason(error); }

std::optional<fs::path> env_path(const char* name) {
#ifdef _WIN32
  const std::wstring wide(name, name + std::char_traits<char>::length(name));
  const wchar_t* value = _wgetenv(wide.c_str());
#else
  const char* value = std::getenv(name);
#endif
  if (value == nullptr || *value == 0) return std::nullopt;
  return fs::path(value);
}

fs::path home_folder() {
#ifdef _WIN32
  if (auto profile = env_path("USERPROFILE")) return *profile;
  auto drive = env_path("HOMEDRIVE");
  auto rest = env_path("HOMEPATH");
  if (drive && rest) return fs::path(drive->native() + rest->native());
#else
  if (auto home = env_path("HOME")) return *home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return fs::path(entry->pw_dir);
  }
#endif
  throw Error("Dossier personnel introuvable: impossible de situer les reglages");
}

void create_folder(const fs::path& folder, const std::string& label) {
#ifdef _WIN32
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) fail("de creer le dossier", label, error);
#else
  // Made one level at a time so that each new level gets mode 0700 (an existing one is left alone).
  std::vector<fs::path> missing;
  for (fs::path p = folder; !p.empty(); p = p.parent_path()) {
    std::error_code error;
    if (fs::is_directory(p, error)) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) fail("de creer le dossier", label, last_error());
  }
  std::error_code error;
  if (!fs::is_directory(folder, error)) {
    fail("de creer le dossier", label, error ? error : std::make_error_code(std::errc::not_a_directory));
  }
#endif
}

bool exists(const fs::path& path, const std::string& label) {
  std::error_code error;
  const bool found = fs::exists(path, error);
  if (error) fail("de lire", label, error);
  return found;
}

std::string read_file(const fs::path& path, const std::string& label, std::size_t max_bytes) {
  return read_regular_file(path, max_bytes, label);
}

void write_synced(const fs::path& temp, std::string_view content, const std::string& label) {
#ifdef _WIN32
  HANDLE file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) fail("d'ecrire", label, last_error());
  const std::error_code error = write_and_close(file, content);
  if (error) {
    DeleteFileW(temp.c_str());
    fail("d'ecrire", label, error);
  }
#else
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail("d'ecrire", label, last_error());
  // A left-over temporary file keeps its old mode through O_TRUNC.
  std::error_code error;
  if (::fchmod(fd, 0600) != 0) error = last_error();
  if (error) {
    ::close(fd);
  } else {
    error = write_and_close(fd, content);
  }
  if (error) {
    ::unlink(temp.c_str());
    fail("d'ecrire", label, error);
  }
#endif
}

void append_synced(const fs::path& file, std::string_view content, const std::string& label) {
#ifdef _WIN32
  HANDLE handle = CreateFileW(file.c_str(), FILE_APPEND_DATA, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
  if (handle == INVALID_HANDLE_VALUE) fail("d'ecrire", label, last_error());
  const std::error_code error = write_and_close(handle, content);
  if (error) fail("d'ecrire", label, error);
#else
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) fail("d'ecrire", label, last_error());
  const std::error_code error = write_and_close(fd, content);
  if (error) fail("d'ecrire", label, error);
#endif
}

void move_file(const fs::path& from, const fs::path& to, const std::string& label) {
#ifdef _WIN32
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    fail("d'ecrire", label, last_error());
  }
#else
  if (::rename(from.c_str(), to.c_str()) != 0) fail("d'ecrire", label, last_error());
#endif
}

void sync_folder(const fs::path& folder) {
#ifndef _WIN32
  // Makes the renames inside the folder durable; MoveFileEx's write-through does it on Windows.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
#else
  (void)folder;
#endif
}

void replace_file(const fs::path& target, const fs::path& temp, std::string_view content,
                  const std::string& label) {
  write_synced(temp, content, label);
  try {
    move_file(temp, target, label);
  } catch (...) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    throw;
  }
}

void remove_file(const fs::path& path, const std::string& label) {
  std::error_code error;
  fs::remove(path, error);
  if (error && error != std::errc::no_such_file_or_directory) fail("d'effacer", label, error);
}

#ifndef _WIN32
bool create_file_once(const fs::path& target, std::string_view content, const std::string& label) {
  fs::path temp = target;
  temp += "." + std::to_string(::getpid()) + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail("de creer", label, last_error());
  std::error_code error;
  if (::fchmod(fd, 0600) != 0) error = last_error();
  if (error) {
    ::close(fd);
  } else {
    error = write_and_close(fd, content);
  }
  bool created = false;
  if (!error) {
    // link() never replaces: the first program to publish its file wins, the others read that one.
    if (::link(temp.c_str(), target.c_str()) == 0) {
      created = true;
    } else if (errno != EEXIST) {
      error = last_error();
    }
  }
  ::unlink(temp.c_str());
  if (error) fail("de creer", label, error);
  return created;
}
#endif

}  // namespace veltrano::files
