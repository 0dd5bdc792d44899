// TradingApi and the news blackout: the settings calls, the calendar read from the terminal, AUTO's
// pause and the refusal of manual orders. The calendar is read for the symbol's currencies and kept a
// few minutes: an event is known days ahead, and a read per AUTO cycle would cost a terminal round trip
// each time.
#include <algorithm>
#include <cmath>

#include "api/trading_api.h"
#include "common/error.h"

namespace veltrano {

namespace {

constexpr double kCalendarKeepSeconds = 600.0;   // a good read serves this long
constexpr double kCalendarRetrySeconds = 60.0;   // a failed read is tried again after this
constexpr int64_t kCalendarBehind = 86400;       // the read covers the longest "after" (1440 minutes)
constexpr int64_t kCalendarAhead = 2 * 86400;    // and the next two days

Json pause_json(const NewsPause& pause, const std::string& symbol) {
  return Json{{"symbol", symbol},
              {"event", pause.event.name},
              {"currency", pause.event.currency},
              {"importance", news_importance_name(pause.event.importance)},
              {"time", pause.event.time},
              {"from", pause.from},
              {"until", pause.until},
              {"message", news_pause_message(pause, symbol)}};
}

}  // namespace

Json TradingApi::news_blackout() {
  std::lock_guard guard(lock);
  if (!_news.settings) {
    try {
      _news.settings = NewsBlackoutFile(store->folder()).load();
    } catch (const Error& e) {
      _news.settings = NewsBlackoutSettings{};
      _news.settings_error = e.what();
    }
  }
  Json calendar = Json{{"available", false}, {"message", "Compte deconnecte"}};
  if (gateway && connected) {
    calendar = Json{{"available", _news.calendar_note.empty()}, {"message", _news.calendar_note}};
  }
  const bool paused_now = _news.last_pause && _news.last_pause->until > static_cast<int64_t>(std::floor(clock_.now()));
  return Json{{"ok", _news.settings_error.empty()},
              {"message", _news.settings_error},
              {"settings", news_blackout_to_json(*_news.settings)},
              {"calendar", calendar},
              {"pause", paused_now ? pause_json(*_news.last_pause, _news.last_pause_symbol) : Json()}};
}

Json TradingApi::update_news_blackout(const Json& payload) {
  std::lock_guard guard(lock);
  (void)news_blackout();  // loads the settings
  if (!_news.settings_error.empty()) return refused_answer(_news.settings_error);
  NewsBlackoutSettings changed;
  try {
    changed = news_blackout_from_json(payload, *_news.settings);
    NewsBlackoutFile(store->folder()).save(changed);
  } catch (const Error& e) {
    return refused_answer(e.what());
  }
  _news.settings = changed;
  _news.calendars.clear();
  _event("REGLAGES", std::string("Blackout des annonces ") + (changed.enabled ? "actif" : "inactif") + ": " +
                         std::to_string(changed.minutes_before) + " min avant, " +
                         std::to_string(changed.minutes_after) + " min apres, importance " +
                         news_importance_name(changed.min_importance) +
                         (changed.pause_manual ? ", ordres manuels en pause aussi" : ""));
  Json out = news_blackout();
  out["message"] = "Blackout des annonces enregistre";
  return out;
}

std::optional<NewsPause> TradingApi::_news_pause_locked(const std::string& symbol) {
  if (!_news.settings) (void)news_blackout();
  const NewsBlackoutSettings& settings = *_news.settings;
  if (!settings.enabled || !gateway || !connected || news_exempt(symbol)) return std::nullopt;
  if (_news.currencies_session != session_serial_) {
    _news.currencies.clear();
    _news.currencies_session = session_serial_;
  }
  auto known = _news.currencies.find(symbol);
  if (known == _news.currencies.end() || known->second.empty())
    known = _news.currencies.insert_or_assign(symbol, gateway->symbol_currencies(symbol)).first;
  const std::vector<std::string> currencies = news_currencies(symbol, known->second);
  if (currencies.empty()) return std::nullopt;

  std::string key;
  for (const std::string& c : currencies) key += (key.empty() ? "" : ",") + c;
  const double now = clock_.now();
  NewsCalendarCache& cache = _news.calendars[key];
  const bool fresh = cache.session == session_serial_ && now >= cache.fetched_at &&
                     now - cache.fetched_at < (cache.read.ok ? kCalendarKeepSeconds : kCalendarRetrySeconds);
  if (!fresh) {
    const auto t = static_cast<int64_t>(std::floor(now));
    CalendarRead read =
        gateway->calendar_events(t - kCalendarBehind, t + kCalendarAhead, currencies, settings.min_importance);
    const std::string note = read.ok ? "" : "Blackout des annonces sans calendrier: " + read.message;
    // A failed read keeps the events of the last good one of this session: they were true then.
    if (read.ok || cache.session != session_serial_) cache.read = std::move(read);
    else cache.read.message = read.message;
    cache.session = session_serial_;
    cache.fetched_at = now;
    if (note != _news.calendar_note && !note.empty()) _journal_append(note);
    _news.calendar_note = note;
  }
  auto pause = news_pause(settings, cache.read.events, symbol, currencies, static_cast<int64_t>(std::floor(now)));
  if (pause) {
    _news.last_pause = pause;
    _news.last_pause_symbol = symbol;
  }
  return pause;
}

bool TradingApi::_auto_news_paused_locked(const std::string& symbol) {
  const auto pause = _news_pause_locked(symbol);
  if (!pause) return false;
  _set_auto_status("NEWS_PAUSED", news_pause_message(*pause, symbol), symbol);
  return true;
}

std::optional<std::string> TradingApi::_manual_news_refusal_locked(const std::string& symbol) {
  if (!_news.settings) (void)news_blackout();
  if (!_news.settings->enabled || !_news.settings->pause_manual || !gateway) return std::nullopt;
  const std::string name = gateway->resolve_symbol(symbol);
  const auto pause = _news_pause_locked(name);
  if (!pause) return std::nullopt;
  return "Ordre refuse: " + news_pause_message(*pause, name);
}

void TradingApi::_news_preview_locked(const std::string& symbol, bool& allowed, std::string& message,
                                      Json& warnings) {
  if (!_news.settings) (void)news_blackout();
  if (!_news.settings->enabled) return;
  const auto pause = _news_pause_locked(symbol);
  if (!pause) return;
  if (!_news.settings->pause_manual) {
    warnings.push_back(news_pause_message(*pause, symbol) + " (AUTO); cet ordre manuel n'est pas bloque");
    return;
  }
  const std::string refusal = "Ordre refuse: " + news_pause_message(*pause, symbol);
  warnings.push_back(refusal);
  if (allowed) {
    allowed = false;
    message = refusal;
  }
}

}  // namespace veltrano
