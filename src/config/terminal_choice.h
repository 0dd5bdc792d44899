#pragma once
// The MT5 terminal the program works with, as chosen in the connect form: the simulated terminal or a
// MetaTrader 5 terminal through the terminal link. Kept in terminal.json beside broker.json, a file of its
// own so that broker.json keeps its exact fields and a folder without the file still loads (the
// simulator, as before the choice existed).
#include <filesystem>
#include <optional>
#include <string>

namespace veltrano {

struct TerminalChoice {
  enum class Kind { Simulator, Link };
  Kind kind = Kind::Simulator;
  int link_port = 17015;  // the link's listening port on 127.0.0.1; only edited by hand in the file
};

// "sim" or "link", the form's and the file's names.
const char* terminal_choice_name(TerminalChoice::Kind kind);
// The kind of a name; nullopt for anything else.
std::optional<TerminalChoice::Kind> terminal_choice_kind(const std::string& name);

// The choice held by terminal.json's text. Throws Error ("Le fichier terminal.json est endommage: ...")
// on anything but an object with "mt5_terminal" ("sim" or "link") and an optional "link_port" (1 to
// 65535).
TerminalChoice parse_terminal_choice(const std::string& text);
std::string terminal_choice_text(const TerminalChoice& choice);

// terminal.json in the settings folder. Not thread-safe on its own: its one user (the terminal backend)
// calls it under its own lock.
class TerminalChoiceFile {
 public:
  explicit TerminalChoiceFile(std::filesystem::path folder);
  const std::filesystem::path& path() const { return path_; }
  // The saved choice, or nullopt when there is no file. Throws Error when the file is damaged or
  // unreadable; the file is then left as it is.
  std::optional<TerminalChoice> load() const;
  // Writes the choice through terminal.tmp and an atomic replace. Throws Error, leaving the old file.
  void save(const TerminalChoice& choice) const;

 private:
  std::filesystem::path folder_;
  std::filesystem::path path_;
};

}  // namespace veltrano
