#include "alerts/telegram.h"

#include <cctype>
#include <charconv>
#include <cstdlib>

#include "common/json_bounded.h"
#include "common/text.h"

namespace veltrano::alerts {

std::string bot_api_base_from_environment() {
  const char* value = std::getenv("VELTRANO_TELEGRAM_API");
  std::string base = value && *value ? value : "https://api.telegram.org";
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

namespace {

std::optional<int64_t> integer(const nlohmann::json& value) {
  if (value.is_number_integer()) return value.get<int64_t>();
  return std::nullopt;
}

}  // namespace

BotAnswer parse_bot_answer(std::string_view text) {
  BotAnswer answer;
  nlohmann::json root;
  try {
    root = parse_bounded_json(text, false);
  } catch (const JsonTooDeep&) {
    answer.problem = "reponse du Bot API trop imbriquee";
    return answer;
  }
  if (root.is_discarded() || !root.is_object() || !root.contains("ok") || !root["ok"].is_boolean()) {
    answer.problem = "reponse du Bot API illisible";
    return answer;
  }
  answer.valid = true;
  answer.ok = root["ok"].get<bool>();
  if (auto code = root.contains("error_code") ? integer(root["error_code"]) : std::nullopt)
    answer.error_code = static_cast<int>(std::clamp<int64_t>(*code, 0, 999));
  if (root.contains("description") && root["description"].is_string()) {
    std::string description = root["description"].get<std::string>();
    if (description.size() > 200) description.resize(200);
    answer.description = valid_utf8(description) ? description : "(texte illisible)";
  }
  if (root.contains("parameters") && root["parameters"].is_object()) {
    const auto& parameters = root["parameters"];
    if (auto after = parameters.contains("retry_after") ? integer(parameters["retry_after"]) : std::nullopt)
      answer.retry_after = static_cast<int>(std::clamp<int64_t>(*after, 1, 3600));
  }
  if (answer.ok && root.contains("result") && root["result"].is_array()) {
    for (const auto& update : root["result"]) {
      if (!update.is_object()) continue;
      const auto id = update.contains("update_id") ? integer(update["update_id"]) : std::nullopt;
      if (!id) continue;
      answer.last_update_id = std::max(answer.last_update_id, *id);
      if (!update.contains("message") || !update["message"].is_object()) continue;
      const auto& message = update["message"];
      if (!message.contains("chat") || !message["chat"].is_object() || !message["chat"].contains("id")) continue;
      const auto chat = integer(message["chat"]["id"]);
      if (!chat) continue;
      BotMessage m;
      m.update_id = *id;
      m.chat_id = *chat;
      if (message.contains("date")) m.date = integer(message["date"]).value_or(0);
      if (message.contains("text") && message["text"].is_string()) m.text = message["text"].get<std::string>();
      answer.updates.push_back(std::move(m));
    }
  }
  return answer;
}

std::string CommandDesk::handle(int64_t chat_id, const std::string& raw) {
  std::string text = trim(raw);
  // "/etat@NomDuBot" in a group names the bot: the command is the part before '@'.
  std::string command = text.substr(0, text.find(' '));
  std::string argument = command.size() < text.size() ? trim(text.substr(command.size())) : "";
  if (auto at = command.find('@'); at != std::string::npos) command.resize(at);

  std::unique_lock lock(mutex_);
  const double now = clock_.monotonic();
  if (auto it = pending_.find(chat_id); it != pending_.end()) {
    const Pending pending = it->second;
    pending_.erase(it);
    std::string answer = casefold(text);
    if (answer == "oui") {
      if (now > pending.until) return "Confirmation expiree (plus de 60 s): commande annulee";
      lock.unlock();
      return pending.ticket ? control_.close_position(*pending.ticket) : control_.close_all();
    }
    if (command.empty() || command[0] != '/') return "Fermeture annulee";
    // A new command in place of the answer cancels the closing and is carried out.
  }
  if (command == "/etat") {
    lock.unlock();
    return control_.status_text();
  }
  if (command == "/positions") {
    lock.unlock();
    return control_.positions_text();
  }
  if (command == "/pause") {
    paused_remotely_ = true;
    lock.unlock();
    return control_.pause();
  }
  if (command == "/reprendre") {
    if (!paused_remotely_) return "Aucune pause demandee par /pause a lever: /reprendre ne relance pas AUTO TRADE";
    paused_remotely_ = false;
    lock.unlock();
    return control_.lift_pause();
  }
  if (command == "/fermer") {
    int64_t ticket = 0;
    const auto [ptr, error] = std::from_chars(argument.data(), argument.data() + argument.size(), ticket);
    if (argument.empty() || error != std::errc() || ptr != argument.data() + argument.size() || ticket <= 0)
      return "Usage: /fermer TICKET (le numero de la position)";
    pending_[chat_id] = Pending{ticket, now + kConfirmSeconds};
    return "Fermer la position #" + std::to_string(ticket) + " ? Repondez OUI dans les 60 s pour confirmer";
  }
  if (command == "/fermer_tout") {
    pending_[chat_id] = Pending{std::nullopt, now + kConfirmSeconds};
    return "Fermer TOUTES les positions ? Repondez OUI dans les 60 s pour confirmer";
  }
  return "Commandes: /etat, /positions, /pause, /reprendre, /fermer TICKET, /fermer_tout";
}

}  // namespace veltrano::alerts
