#include "alerts/settings.h"

#include <cctype>
#include <charconv>

#include "common/error.h"
#include "common/file_io.h"
#include "common/json_bounded.h"
#include "config/protection.h"

namespace veltrano::alerts {

namespace {

constexpr const char* kLabel = "fichier des alertes";
constexpr int kVersion = 1;

nlohmann::json events_json(const std::set<EventKind>& events) {
  nlohmann::json list = nlohmann::json::array();
  for (EventKind kind : events) list.push_back(event_name(kind));
  return list;
}

std::set<EventKind> events_from(const nlohmann::json& list, const std::string& field) {
  std::set<EventKind> events;
  if (!list.is_array()) throw InvalidValue(field + ": liste d'evenements attendue");
  for (const auto& item : list) {
    const auto kind = item.is_string() ? parse_event_name(item.get<std::string>()) : std::nullopt;
    if (!kind) throw InvalidValue(field + ": evenement inconnu " + item.dump());
    events.insert(*kind);
  }
  return events;
}

const nlohmann::json& member(const nlohmann::json& object, const char* name, const std::string& field) {
  if (!object.is_object() || !object.contains(name)) throw Error(field + "." + name + " manque");
  return object.at(name);
}

}  // namespace

void validate_token(const std::string& token, const std::string& field) {
  // The Bot API's form: the bot's number, a colon, then letters, digits, '_' and '-'.
  const auto colon = token.find(':');
  bool ok = colon != std::string::npos && colon > 0 && colon <= 20 && token.size() - colon - 1 >= 20 &&
            token.size() <= 200;
  for (std::size_t i = 0; ok && i < token.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(token[i]);
    if (i < colon) ok = std::isdigit(c) != 0;
    else if (i > colon) ok = std::isalnum(c) != 0 || c == '_' || c == '-';
  }
  if (!ok) throw InvalidValue(field + ": jeton de bot invalide (forme attendue: chiffres:caracteres, tel que le donne BotFather)");
}

int64_t parse_chat_id(const std::string& text, const std::string& field) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || ptr != end || value == 0)
    throw InvalidValue(field + ": identifiant de chat invalide (un entier, negatif pour un groupe)");
  return value;
}

void validate_webhook_url(const std::string& url, const std::string& field) {
  const auto fail = [&](const std::string& why) { throw InvalidValue(field + ": adresse refusee (" + why + ")"); };
  if (url.size() > 2048) fail("plus de 2048 caracteres");
  for (unsigned char c : url)
    if (c <= 0x20 || c >= 0x7f) fail("espace, caractere de controle ou non ASCII");
  std::size_t rest = 0;
  if (url.rfind("https://", 0) == 0) rest = 8;
  else if (url.rfind("http://", 0) == 0) rest = 7;
  else fail("http:// ou https:// seulement");
  const auto end = url.find_first_of("/?#", rest);
  const std::string authority = url.substr(rest, end == std::string::npos ? std::string::npos : end - rest);
  if (authority.find('@') != std::string::npos) fail("pas d'identifiants dans l'adresse");
  if (authority.empty() || authority[0] == ':') fail("nom d'hote manquant");
  if (url.find('#') != std::string::npos) fail("pas de fragment #");
}

void validate(const AlertSettings& s) {
  if (s.telegram.enabled || !s.telegram.token.empty()) validate_token(s.telegram.token, "telegram.token");
  if (s.telegram.enabled && s.telegram.chat_ids.empty())
    throw InvalidValue("telegram.chat_ids: au moins un identifiant de chat est necessaire");
  if (s.telegram.chat_ids.size() > kMaxChats)
    throw InvalidValue("telegram.chat_ids: au plus " + std::to_string(kMaxChats) + " chats");
  for (std::size_t i = 0; i < s.telegram.chat_ids.size(); ++i)
    if (s.telegram.chat_ids[i] == 0)
      throw InvalidValue("telegram.chat_ids[" + std::to_string(i) + "]: identifiant de chat invalide");
  if (s.webhooks.size() > kMaxWebhooks)
    throw InvalidValue("webhooks: au plus " + std::to_string(kMaxWebhooks) + " adresses");
  for (std::size_t i = 0; i < s.webhooks.size(); ++i) {
    const std::string field = "webhooks[" + std::to_string(i) + "]";
    validate_webhook_url(s.webhooks[i].url, field + ".url");
    if (s.webhooks[i].secret.size() < 16)
      throw InvalidValue(field + ".secret: secret de signature trop court (16 caracteres au moins)");
  }
}

nlohmann::json settings_for_page(const AlertSettings& s) {
  nlohmann::json chats = nlohmann::json::array();
  for (int64_t id : s.telegram.chat_ids) chats.push_back(std::to_string(id));
  nlohmann::json hooks = nlohmann::json::array();
  for (const auto& w : s.webhooks)
    hooks.push_back({{"url", w.url}, {"secret_set", !w.secret.empty()}, {"events", events_json(w.events)}});
  return {{"telegram",
           {{"enabled", s.telegram.enabled},
            {"token_set", !s.telegram.token.empty()},
            {"chat_ids", chats},
            {"commands", s.telegram.commands},
            {"events", events_json(s.telegram.events)}}},
          {"webhooks", hooks}};
}

namespace {

const nlohmann::json& form_member(const nlohmann::json& object, const char* name, const std::string& field,
                                  nlohmann::json::value_t type) {
  const std::string where = field.empty() ? name : field + "." + name;
  if (!object.is_object() || !object.contains(name)) throw InvalidValue(where + ": champ manquant");
  const auto& value = object.at(name);
  if (value.type() != type && !(type == nlohmann::json::value_t::number_integer && value.is_number_integer()))
    throw InvalidValue(where + ": type inattendu");
  return value;
}

std::string optional_text(const nlohmann::json& object, const char* name, const std::string& field) {
  if (!object.contains(name) || object.at(name).is_null()) return "";
  if (!object.at(name).is_string()) throw InvalidValue(field + "." + name + ": texte attendu");
  return object.at(name).get<std::string>();
}

}  // namespace

AlertSettings apply_page_settings(const AlertSettings& stored, const nlohmann::json& form) {
  using T = nlohmann::json::value_t;
  AlertSettings s;
  const auto& tg = form_member(form, "telegram", "", T::object);
  s.telegram.enabled = form_member(tg, "enabled", "telegram", T::boolean).get<bool>();
  s.telegram.commands = form_member(tg, "commands", "telegram", T::boolean).get<bool>();
  const std::string token = optional_text(tg, "token", "telegram");
  s.telegram.token = token.empty() ? stored.telegram.token : token;
  const auto& chats = form_member(tg, "chat_ids", "telegram", T::array);
  for (std::size_t i = 0; i < chats.size(); ++i) {
    const std::string field = "telegram.chat_ids[" + std::to_string(i) + "]";
    if (chats[i].is_number_integer() && chats[i].get<int64_t>() != 0) s.telegram.chat_ids.push_back(chats[i].get<int64_t>());
    else if (chats[i].is_string()) s.telegram.chat_ids.push_back(parse_chat_id(chats[i].get<std::string>(), field));
    else throw InvalidValue(field + ": identifiant de chat invalide (un entier, negatif pour un groupe)");
  }
  s.telegram.events = events_from(form_member(tg, "events", "telegram", T::array), "telegram.events");
  const auto& hooks = form_member(form, "webhooks", "", T::array);
  if (hooks.size() > kMaxWebhooks) throw InvalidValue("webhooks: au plus " + std::to_string(kMaxWebhooks) + " adresses");
  for (std::size_t i = 0; i < hooks.size(); ++i) {
    const std::string field = "webhooks[" + std::to_string(i) + "]";
    WebhookSettings w;
    w.url = form_member(hooks[i], "url", field, T::string).get<std::string>();
    validate_webhook_url(w.url, field + ".url");
    w.secret = optional_text(hooks[i], "secret", field);
    if (w.secret.empty())
      for (const auto& old : stored.webhooks)
        if (old.url == w.url) w.secret = old.secret;
    if (w.secret.empty()) throw InvalidValue(field + ".secret: secret de signature manquant");
    w.events = events_from(form_member(hooks[i], "events", field, T::array), field + ".events");
    s.webhooks.push_back(std::move(w));
  }
  validate(s);
  return s;
}

std::string url_for_display(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return "";
  const auto end = url.find_first_of("/?#", scheme + 3);
  std::string shown = url.substr(0, end);
  if (const auto at = shown.find('@', scheme + 3); at != std::string::npos) shown.erase(scheme + 3, at - scheme - 2);
  return shown;
}

AlertSettingsStore::AlertSettingsStore(std::filesystem::path folder)
    : folder_(std::move(folder)), path_(folder_ / "alerts.json") {}

AlertSettings AlertSettingsStore::load() const {
  AlertSettings settings;
  if (!files::exists(path_, kLabel)) return settings;
  const std::string text = files::read_file(path_, kLabel, kMaxAlertsFileBytes);
  const auto fail = [&](const std::string& why) -> Error {
    return Error(std::string(kLabel) + " " + path_.string() + " endommage: " + why);
  };
  nlohmann::json root;
  try {
    root = parse_bounded_json(text);
  } catch (const JsonTooDeep&) {
    throw fail(json_depth_message());
  } catch (const nlohmann::json::exception&) {
    throw fail("JSON illisible");
  }
  try {
    if (!root.is_object() || root.value("version", 0) != kVersion) throw fail("version inconnue");
    const auto& tg = member(root, "telegram", "telegram");
    settings.telegram.enabled = member(tg, "enabled", "telegram").get<bool>();
    settings.telegram.commands = member(tg, "commands", "telegram").get<bool>();
    const auto& sealed = member(tg, "token_sealed", "telegram");
    if (!sealed.get<std::string>().empty()) settings.telegram.token = unprotect(sealed.get<std::string>());
    for (const auto& id : member(tg, "chat_ids", "telegram")) settings.telegram.chat_ids.push_back(id.get<int64_t>());
    settings.telegram.events = events_from(member(tg, "events", "telegram"), "telegram.events");
    for (const auto& hook : member(root, "webhooks", "")) {
      WebhookSettings w;
      w.url = member(hook, "url", "webhooks").get<std::string>();
      w.secret = unprotect(member(hook, "secret_sealed", "webhooks").get<std::string>());
      w.events = events_from(member(hook, "events", "webhooks"), "webhooks.events");
      settings.webhooks.push_back(std::move(w));
    }
    validate(settings);
  } catch (const nlohmann::json::exception&) {
    throw fail("champ de type inattendu");
  } catch (const Error& error) {
    if (std::string(error.what()).rfind(kLabel, 0) == 0) throw;
    throw fail(error.what());
  }
  return settings;
}

void AlertSettingsStore::save(const AlertSettings& settings) const {
  validate(settings);
  nlohmann::json chats = nlohmann::json::array();
  for (int64_t id : settings.telegram.chat_ids) chats.push_back(id);
  nlohmann::json hooks = nlohmann::json::array();
  for (const auto& w : settings.webhooks)
    hooks.push_back({{"url", w.url}, {"secret_sealed", protect(w.secret)}, {"events", events_json(w.events)}});
  const nlohmann::json root = {
      {"version", kVersion},
      {"telegram",
       {{"enabled", settings.telegram.enabled},
        {"commands", settings.telegram.commands},
        {"token_sealed", settings.telegram.token.empty() ? std::string() : protect(settings.telegram.token)},
        {"chat_ids", chats},
        {"events", events_json(settings.telegram.events)}}},
      {"webhooks", hooks}};
  files::create_folder(folder_, kLabel);
  files::replace_file(path_, folder_ / "alerts.json.tmp", root.dump(2) + "\n", kLabel);
}

}  // namespace veltrano::alerts
