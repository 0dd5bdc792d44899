#pragma once
// File operations of the settings store, the key file, the terminal link's token and the journal. Off Windows every folder and file made here
// is readable by the user alone (0700 folders, 0600 files). Failures throw Error with a French message
// naming the file by its `label`.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace veltrano::files {

// A short French reason for a system error ("acces refuse", "disque plein", ...).
std::string reason(const std::error_code& error);

// An environment variable naming a folder or file; absent when unset or empty.
std::optional<std::filesystem::path> env_path(const char* name);

// The user's home folder; throws Error when it cannot be found.
std::filesystem::path home_folder();

// Creates `folder` and its missing parents; an existing folder is left as it is.
void create_folder(const std::filesystem::path& folder, const std::string& label);

// Whether `path` exists; throws Error when the question cannot be answered (access denied).
bool exists(const std::filesystem::path& path, const std::string& label);

// The content of a regular file of at most `max_bytes` (common/file_read.h).
std::string read_file(const std::filesystem::path& path, const std::string& label, std::size_t max_bytes);

// Writes `content` to `temp` and flushes it to the disk; a failure removes `temp`.
void write_synced(const std::filesystem::path& temp, std::string_view content, const std::string& label);

// Appends `content` to `file` (created readable by the user alone when absent) and flushes it to the disk.
// Off Windows a symbolic link at `file` is refused rather than followed.
void append_synced(const std::filesystem::path& file, std::string_view content, const std::string& label);

// Moves `from` over `to` in one atomic step, replacing it.
void move_file(const std::filesystem::path& from, const std::filesystem::path& to, const std::string& label);

// Makes the moves made in `folder` durable (best effort: a folder that cannot be opened is left).
void sync_folder(const std::filesystem::path& folder);

// Writes `content` to `temp`, flushes it to the disk, then moves it over `target` in one atomic step, so
// a reader sees the previous or the new content, never a partial file. A failure leaves `target` as it
// was.
void replace_file(const std::filesystem::path& target, const std::filesystem::path& temp,
                  std::string_view content, const std::string& label);

// Removes `path`; a missing file is no error.
void remove_file(const std::filesystem::path& path, const std::string& label);

#ifndef _WIN32
// Publishes `content` as `target` only if no such file exists yet (two programs starting together
// keep one file between them). Returns false when `target` already existed.
bool create_file_once(const std::filesystem::path& target, std::string_view content,
                      const std::string& label);
#endif

}  // namespace veltrano::files
