#include "config/terminal_choice.h"

#include "common/error.h"
#include "common/file_io.h"
#include "common/json_bounded.h"

namespace fs = std::filesystem;

namespace veltrano {

namespace {

constexpr const char* CHOICE_LABEL = "terminal.json";
constexpr std::size_t CHOICE_MAX_FILE = 4 * 1024;  // the file Veltrano writes is under 100 bytes

#ifdef _WIN32
constexpr const char* CHOICE_NEWLINE = "\r\n";
#else
constexpr const char* CHOICE_NEWLINE = "\n";
#endif

[[noreturn]] void choice_damaged(const std::string& why) {
  throw Error(std::string("Le fichier terminal.json est endommage: ") + why);
}

}  // namespace

const char* terminal_choice_name(TerminalChoice::Kind kind) {
  return kind == TerminalChoice::Kind::Link ? "link" : "sim";
}

std::optional<TerminalChoice::Kind> terminal_choice_kind(const std::string& name) {
  if (name == "sim") return TerminalChoice::Kind::Simulator;
  if (name == "link") return TerminalChoice::Kind::Link;
  return std::nullopt;
}

TerminalChoice parse_terminal_choice(const std::string& text) {
  const nlohmann::json root = parse_bounded_json(text, false);
  if (root.is_discarded()) choice_damaged("JSON invalide");
  if (!root.is_object()) choice_damaged("un objet JSON est attendu");
  TerminalChoice choice;
  bool seen_kind = false;
  for (const auto& [key, value] : root.items()) {
    if (key == "mt5_terminal") {
      const auto kind = value.is_string() ? terminal_choice_kind(value.get<std::string>()) : std::nullopt;
      if (!kind) choice_damaged("mt5_terminal doit valoir \"sim\" ou \"link\"");
      choice.kind = *kind;
      seen_kind = true;
    } else if (key == "link_port") {
      if (!value.is_number_integer() || value.get<int64_t>() < 1 || value.get<int64_t>() > 65535) {
        choice_damaged("link_port doit etre un port de 1 a 65535");
      }
      choice.link_port = static_cast<int>(value.get<int64_t>());
    } else {
      choice_damaged("cle inconnue \"" + key + "\"");
    }
  }
  if (!seen_kind) choice_damaged("mt5_terminal manque");
  return choice;
}

std::string terminal_choice_text(const TerminalChoice& choice) {
  return std::string("{") + CHOICE_NEWLINE + "  \"mt5_terminal\": \"" + terminal_choice_name(choice.kind) + "\"," + CHOICE_NEWLINE +
         "  \"link_port\": " + std::to_string(choice.link_port) + CHOICE_NEWLINE + "}" + CHOICE_NEWLINE;
}

TerminalChoiceFile::TerminalChoiceFile(fs::path folder) : folder_(std::move(folder)), path_(folder_ / CHOICE_LABEL) {}

std::optional<TerminalChoice> TerminalChoiceFile::load() const {
  if (!files::exists(path_, CHOICE_LABEL)) return std::nullopt;
  return parse_terminal_choice(files::read_file(path_, CHOICE_LABEL, CHOICE_MAX_FILE));
}

void TerminalChoiceFile::save(const TerminalChoice& choice) const {
  files::create_folder(folder_, "des reglages");
  fs::path temp = path_;
  temp.replace_extension(".tmp");
  files::replace_file(path_, temp, terminal_choice_text(choice), CHOICE_LABEL);
}

}  // namespace veltrano
