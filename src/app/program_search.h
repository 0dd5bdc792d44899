#pragma once
// Finding a program by name as a shell does, so that a setting such as VELTRANO_BROWSER may name
// "chrome.exe" or "chromium" rather than a full path.
//
// Windows form (cmd.exe and SearchPathW): a name with a folder part (a slash, a backslash or a drive)
// is taken as it is; a bare name is looked for in each PATH folder in order (";"-separated, quotes
// around a folder dropped), first as written when it has an extension, then with each PATHEXT
// extension appended (".COM;.EXE;.BAT;.CMD" when PATHEXT is unset).
// POSIX form (execvp): a name with a slash is taken as it is; a bare name is looked for in each PATH
// folder in order (":"-separated) and must be an executable regular file.
// Neither form looks in the current folder for a bare name (which Windows searches first), nor in a
// PATH entry that is empty or relative (which shells read as the current folder): a program dropped
// beside the user's working files must never start in place of the one meant.
#include <filesystem>
#include <optional>
#include <string>

namespace veltrano {

struct ProgramSearchPath {
  std::string path;                     // the PATH variable's value
  std::optional<std::string> path_ext;  // PATHEXT's value (Windows form); nullopt when unset
  bool windows = false;                 // which form of the rules applies
};

// The current process's PATH and PATHEXT, in this platform's form.
ProgramSearchPath current_search_path();

// The program `name` stands for, or nullopt when no such program is found.
std::optional<std::filesystem::path> find_program(const std::string& name, const ProgramSearchPath& where);

}  // namespace veltrano
