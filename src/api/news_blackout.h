#pragma once
// The news blackout: AUTO TRADE (and, when the user asks, manual orders) pause on a symbol from some
// minutes before to some minutes after an economic calendar event of its currencies. The rules here are
// pure: the settings, their JSON and file, and the decision from the events, the symbol and the time.
// TradingApi reads the terminal's calendar and applies them (trading_api_news.cc).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateways/calendar.h"

namespace veltrano {

using Json = nlohmann::ordered_json;

struct NewsBlackoutSettings {
  bool enabled = false;        // off until the user switches it on
  int minutes_before = 15;     // the pause begins this long before the event (0 to 1440)
  int minutes_after = 15;      // and ends this long after it (0 to 1440)
  int min_importance = kNewsImportanceHigh;  // events below it are ignored (1 low to 3 high)
  bool pause_manual = false;   // manual orders are refused too
};

// "low", "moderate", "high" for 1 to 3.
const char* news_importance_name(int importance);

// The settings' JSON, keys in this order: enabled, minutes_before, minutes_after, min_importance (its
// name), pause_manual.
Json news_blackout_to_json(const NewsBlackoutSettings& settings);
// `base` changed by the members of `patch` (each optional). Throws InvalidValue with a French reason
// naming the field for an unknown key or a value out of range.
NewsBlackoutSettings news_blackout_from_json(const Json& patch, const NewsBlackoutSettings& base = {});

// news-blackout.json in the settings folder, a file of its own so that broker.json keeps its fields.
// Not thread-safe: its one user (TradingApi) calls it under its lock.
class NewsBlackoutFile {
 public:
  static constexpr const char* FILE_NAME = "news-blackout.json";
  explicit NewsBlackoutFile(std::filesystem::path folder);
  const std::filesystem::path& path() const { return path_; }
  // The saved settings, the defaults when there is no file. Throws Error ("Le fichier news-blackout.json
  // est endommage: ...") for a damaged file, which is left as it is.
  NewsBlackoutSettings load() const;
  // Through news-blackout.tmp and one atomic move. Throws Error, leaving the old file.
  void save(const NewsBlackoutSettings& settings) const;

 private:
  std::filesystem::path folder_;
  std::filesystem::path path_;
};

// Whether no announcement ever pauses `symbol`: a synthetic index (no central bank moves it).
bool news_exempt(const std::string& symbol);
// The currencies whose events pause `symbol`: none for a synthetic index, else its base and profit
// currencies as the terminal gives them.
std::vector<std::string> news_currencies(const std::string& symbol, const std::vector<std::string>& symbol_currencies);

// A pause in force: the event and its span [from, until) in epoch seconds, UTC.
struct NewsPause {
  NewsEvent event;
  int64_t from = 0;
  int64_t until = 0;
};

// The pause in force on `symbol` at `now`: among the events of its currencies of at least the
// settings' importance, one whose span holds `now` (the one that ends last, so its end is when trading
// resumes). Nothing when the settings are off or the symbol is synthetic.
std::optional<NewsPause> news_pause(const NewsBlackoutSettings& settings, const std::vector<NewsEvent>& events,
                                    const std::string& symbol, const std::vector<std::string>& symbol_currencies,
                                    int64_t now);

// "annonce economique {name} ({currency}, importance {name}) a {HH:MM} UTC: pause sur {symbol} jusqu'a
// {HH:MM} UTC"
std::string news_pause_message(const NewsPause& pause, const std::string& symbol);

}  // namespace veltrano
