// The blackout's rules. A span is closed at its start and open at its end: at `until` trading resumes,
// so "15 minutes after" means the quarter hour that follows the event and not one second more.
#include "api/news_blackout.h"

#include <algorithm>
#include <cstdio>

#include "api/auto_rotation.h"
#include "common/calendar.h"
#include "common/error.h"
#include "common/file_io.h"
#include "common/json_bounded.h"
#include "common/text.h"

namespace fs = std::filesystem;

namespace veltrano {

namespace {

constexpr std::size_t kMaxFileBytes = 4 * 1024;  // the file written here is under 200 bytes
constexpr int kMaxMinutes = 1440;

int minutes_member(const Json& value, const char* key) {
  if (!value.is_number_integer() || value.get<int64_t>() < 0 || value.get<int64_t>() > kMaxMinutes)
    throw InvalidValue(std::string("Blackout des annonces: ") + key +
                       " doit etre un nombre entier de minutes de 0 a 1440");
  return static_cast<int>(value.get<int64_t>());
}

bool flag_member(const Json& value, const char* key) {
  if (!value.is_boolean())
    throw InvalidValue(std::string("Blackout des annonces: ") + key + " doit valoir true ou false");
  return value.get<bool>();
}

int importance_member(const Json& value) {
  if (value.is_string()) {
    for (int i = kNewsImportanceLow; i <= kNewsImportanceHigh; ++i)
      if (value.get<std::string>() == news_importance_name(i)) return i;
  }
  throw InvalidValue("Blackout des annonces: min_importance doit valoir \"low\", \"moderate\" ou \"high\"");
}

std::string utc_hhmm(int64_t t) {
  const int64_t seconds = t - floor_div(t, 86400) * 86400;
  char text[8];
  std::snprintf(text, sizeof text, "%02d:%02d", static_cast<int>(seconds / 3600),
                static_cast<int>(seconds % 3600 / 60));
  return text;
}

}  // namespace

bool news_exempt(const std::string& symbol) {
  const std::string folded = casefold(symbol);
  return std::any_of(SYNTHETIC_WORDS.begin(), SYNTHETIC_WORDS.end(),
                     [&](std::string_view word) { return folded.find(word) != std::string::npos; });
}

const char* news_importance_name(int importance) {
  switch (importance) {
    case kNewsImportanceLow: return "low";
    case kNewsImportanceModerate: return "moderate";
    case kNewsImportanceHigh: return "high";
    default: return "none";
  }
}

Json news_blackout_to_json(const NewsBlackoutSettings& s) {
  return Json{{"enabled", s.enabled},
              {"minutes_before", s.minutes_before},
              {"minutes_after", s.minutes_after},
              {"min_importance", news_importance_name(s.min_importance)},
              {"pause_manual", s.pause_manual}};
}

NewsBlackoutSettings news_blackout_from_json(const Json& patch, const NewsBlackoutSettings& base) {
  if (!patch.is_object()) throw InvalidValue("Blackout des annonces: un objet JSON est attendu");
  NewsBlackoutSettings out = base;
  for (const auto& [key, value] : patch.items()) {
    if (key == "enabled") out.enabled = flag_member(value, "enabled");
    else if (key == "minutes_before") out.minutes_before = minutes_member(value, "minutes_before");
    else if (key == "minutes_after") out.minutes_after = minutes_member(value, "minutes_after");
    else if (key == "min_importance") out.min_importance = importance_member(value);
    else if (key == "pause_manual") out.pause_manual = flag_member(value, "pause_manual");
    else throw InvalidValue("Blackout des annonces: cle inconnue \"" + key + "\"");
  }
  return out;
}

NewsBlackoutFile::NewsBlackoutFile(fs::path folder) : folder_(std::move(folder)), path_(folder_ / FILE_NAME) {}

NewsBlackoutSettings NewsBlackoutFile::load() const {
  if (!files::exists(path_, FILE_NAME)) return {};
  const std::string text = files::read_file(path_, FILE_NAME, kMaxFileBytes);
  try {
    const Json root = parse_bounded_ordered_json(text, false);
    if (root.is_discarded()) throw InvalidValue("JSON invalide");
    return news_blackout_from_json(root);
  } catch (const Error& e) {
    throw Error(std::string("Le fichier news-blackout.json est endommage: ") + e.what());
  }
}

void NewsBlackoutFile::save(const NewsBlackoutSettings& settings) const {
  files::create_folder(folder_, "des reglages");
  fs::path temp = path_;
  temp.replace_extension(".tmp");
  files::replace_file(path_, temp, news_blackout_to_json(settings).dump(2) + "\n", FILE_NAME);
}

std::vector<std::string> news_currencies(const std::string& symbol, const std::vector<std::string>& symbol_currencies) {
  if (news_exempt(symbol)) return {};
  return symbol_currencies;
}

std::optional<NewsPause> news_pause(const NewsBlackoutSettings& settings, const std::vector<NewsEvent>& events,
                                    const std::string& symbol, const std::vector<std::string>& symbol_currencies,
                                    int64_t now) {
  if (!settings.enabled) return std::nullopt;
  const std::vector<std::string> watched = news_currencies(symbol, symbol_currencies);
  std::optional<NewsPause> found;
  for (const NewsEvent& e : events) {
    if (e.importance < settings.min_importance) continue;
    if (std::find(watched.begin(), watched.end(), e.currency) == watched.end()) continue;
    const NewsPause span{e, e.time - int64_t{settings.minutes_before} * 60,
                         e.time + int64_t{settings.minutes_after} * 60};
    if (now < span.from || now >= span.until) continue;
    if (!found || span.until > found->until) found = span;
  }
  return found;
}

std::string news_pause_message(const NewsPause& pause, const std::string& symbol) {
  return "annonce economique " + pause.event.name + " (" + pause.event.currency + ", importance " +
         news_importance_name(pause.event.importance) + ") a " + utc_hhmm(pause.event.time) + " UTC: pause sur " +
         symbol + " jusqu'a " + utc_hhmm(pause.until) + " UTC";
}

}  // namespace veltrano
