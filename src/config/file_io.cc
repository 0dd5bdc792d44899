#include "config/file_io.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/error.h"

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

namespace veltrano::config_files {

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

#ifndef _WIN32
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

std::string reason(const std::error_code& error) {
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

std::string read_file(const fs::path& path, const std::string& label) {
#ifdef _WIN32
  std::FILE* file = _wfopen(path.c_str(), L"rb");
  if (file == nullptr) fail("de lire", label, {errno, std::generic_category()});
  std::string content;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) content.append(buf, n);
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) fail("de lire", label, std::make_error_code(std::errc::io_error));
  return content;
#else
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("de lire", label, last_error());
  std::string content;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const auto error = last_error();
      ::close(fd);
      fail("de lire", label, error);
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
#endif
}

void replace_file(const fs::path& target, const fs::path& temp, std::string_view content,
                  const std::string& label) {
#ifdef _WIN32
  HANDLE file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) fail("d'ecrire", label, last_error());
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
  if (!error && !MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    error = last_error();
  }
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
  if (!error && ::rename(temp.c_str(), target.c_str()) != 0) error = last_error();
  if (error) {
    ::unlink(temp.c_str());
    fail("d'ecrire", label, error);
  }
#endif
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

}  // namespace veltrano::config_files
