// A rule set comes from a file the user may edit by hand, so every field is checked for its type and range
// and the first fault is named with its full path ("trailing 6 %.total_loss.value"); unknown keys are
// refused too, since a misspelt key would otherwise leave a limit at its default without a word.
#include "guard/rules.h"

#include <charconv>
#include <cmath>
#include <initializer_list>

#include "common/error.h"
#include "common/format.h"

namespace veltrano::guard {
namespace {

using nlohmann::json;

[[noreturn]] void fail(const std::string& field, const std::string& what) { throw Error(field + ": " + what); }

void only_keys(const json& object, const std::string& where, std::initializer_list<const char*> keys) {
  if (!object.is_object()) fail(where, "un objet JSON est attendu");
  for (const auto& [key, value] : object.items()) {
    bool known = false;
    for (const char* k : keys) known = known || key == k;
    if (!known) fail(where + "." + key, "champ inconnu");
  }
}

double number(const json& object, const char* key, const std::string& where, double low, double high,
              bool low_open = false) {
  const std::string field = where + "." + key;
  if (!object.contains(key)) fail(field, "champ manquant");
  const json& value = object.at(key);
  if (!value.is_number()) fail(field, "un nombre est attendu");
  const double v = value.get<double>();
  const bool below = low_open ? v <= low : v < low;
  if (!std::isfinite(v) || below || v > high) {
    fail(field, std::string("doit etre compris entre ") + format_g(low) + (low_open ? " (exclu)" : "") + " et " +
                    format_g(high));
  }
  return v;
}

bool flag(const json& object, const char* key, const std::string& where, bool fallback) {
  if (!object.contains(key)) return fallback;
  if (!object.at(key).is_boolean()) fail(where + "." + key, "true ou false est attendu");
  return object.at(key).get<bool>();
}

std::string choice(const json& object, const char* key, const std::string& where,
                   std::initializer_list<const char*> allowed, const char* fallback) {
  const std::string field = where + "." + key;
  if (!object.contains(key)) return fallback;
  const json& value = object.at(key);
  std::string list;
  for (const char* a : allowed) list += (list.empty() ? "" : ", ") + std::string("\"") + a + "\"";
  if (!value.is_string()) fail(field, "un texte est attendu parmi " + list);
  const std::string text = value.get<std::string>();
  for (const char* a : allowed) {
    if (text == a) return text;
  }
  fail(field, "valeur \"" + text + "\" inconnue (" + list + ")");
}

Amount amount(const json& object, const std::string& where, double max_percent) {
  const Unit unit = choice(object, "unit", where, {"percent", "money"}, "percent") == "money" ? Unit::Money
                                                                                             : Unit::Percent;
  const double high = unit == Unit::Percent ? max_percent : 1e12;
  return {number(object, "value", where, 0.0, high, true), unit};
}

nlohmann::ordered_json amount_json(const Amount& a) {
  return {{"value", a.value}, {"unit", a.unit == Unit::Money ? "money" : "percent"}};
}

// Present and not null: the rule applies.
const json* part(const json& object, const char* key) {
  if (!object.contains(key) || object.at(key).is_null()) return nullptr;
  return &object.at(key);
}

}  // namespace

int parse_reset_time(const std::string& text, const std::string& field) {
  int hours = -1;
  int minutes = -1;
  const bool shaped = text.size() == 5 && text[2] == ':';
  if (shaped) {
    const auto h = std::from_chars(text.data(), text.data() + 2, hours);
    const auto m = std::from_chars(text.data() + 3, text.data() + 5, minutes);
    if (h.ptr != text.data() + 2 || m.ptr != text.data() + 5) hours = -1;
  }
  if (!shaped || hours < 0 || hours > 23 || minutes < 0 || minutes > 59) {
    fail(field, "heure \"" + text + "\" invalide (HH:MM, de 00:00 a 23:59)");
  }
  return hours * 60 + minutes;
}

std::string reset_time_text(int minutes) {
  const auto two = [](int v) { return std::string(1, char('0' + v / 10)) + char('0' + v % 10); };
  return two(minutes / 60) + ":" + two(minutes % 60);
}

Rules rules_from_json(const json& j, const std::string& where) {
  only_keys(j, where,
            {"daily_loss", "reset", "total_loss", "profit_target", "min_trading_days", "largest_day_share",
             "buffer_percent", "actions", "initial_balance"});
  Rules rules;
  if (const json* d = part(j, "daily_loss")) {
    const std::string w = where + ".daily_loss";
    only_keys(*d, w, {"value", "unit", "base"});
    DailyLossRule rule;
    rule.limit = amount(*d, w, 100.0);
    rule.base = choice(*d, "base", w, {"day_start_balance", "higher_of_balance_equity"}, "day_start_balance") ==
                        "higher_of_balance_equity"
                    ? DailyBase::HigherOfBalanceEquity
                    : DailyBase::DayStartBalance;
    rules.daily_loss = rule;
  }
  if (const json* r = part(j, "reset")) {
    const std::string w = where + ".reset";
    only_keys(*r, w, {"time", "zone"});
    if (r->contains("time")) {
      if (!r->at("time").is_string()) fail(w + ".time", "un texte HH:MM est attendu");
      rules.reset.minutes = parse_reset_time(r->at("time").get<std::string>(), w + ".time");
    }
    if (r->contains("zone")) {
      if (!r->at("zone").is_string() || r->at("zone").get<std::string>().empty()) {
        fail(w + ".zone", "un nom de fuseau est attendu (\"local\", \"UTC\", \"Europe/Paris\", ...)");
      }
      rules.reset.zone = r->at("zone").get<std::string>();
    }
  }
  if (const json* t = part(j, "total_loss")) {
    const std::string w = where + ".total_loss";
    only_keys(*t, w, {"value", "unit", "mode", "trailing_from", "lock_at_initial"});
    TotalLossRule rule;
    rule.limit = amount(*t, w, 100.0);
    rule.mode = choice(*t, "mode", w, {"static", "trailing"}, "static") == "trailing" ? TotalLossMode::Trailing
                                                                                      : TotalLossMode::Static;
    rule.trailing_from = choice(*t, "trailing_from", w, {"balance", "equity"}, "balance") == "equity"
                             ? TrailingFrom::Equity
                             : TrailingFrom::Balance;
    rule.lock_at_initial = flag(*t, "lock_at_initial", w, false);
    rules.total_loss = rule;
  }
  if (const json* p = part(j, "profit_target")) {
    const std::string w = where + ".profit_target";
    only_keys(*p, w, {"value", "unit"});
    rules.profit_target = amount(*p, w, 1000.0);
  }
  if (j.contains("min_trading_days")) {
    const double days = number(j, "min_trading_days", where, 0, 365);
    if (days != std::floor(days)) fail(where + ".min_trading_days", "doit etre un nombre entier");
    rules.min_trading_days = static_cast<int>(days);
  }
  if (const json* l = part(j, "largest_day_share")) {
    const std::string w = where + ".largest_day_share";
    only_keys(*l, w, {"max_percent", "stops_auto"});
    rules.largest_day = LargestDayRule{number(*l, "max_percent", w, 0.0, 100.0, true), flag(*l, "stops_auto", w, false)};
  }
  if (j.contains("buffer_percent")) rules.buffer_percent = number(j, "buffer_percent", where, 0.0, 100.0, true);
  if (const json* a = part(j, "actions")) {
    const std::string w = where + ".actions";
    only_keys(*a, w, {"refuse_manual", "close_all", "halt_until"});
    rules.actions.refuse_manual = flag(*a, "refuse_manual", w, false);
    rules.actions.close_all = flag(*a, "close_all", w, false);
    rules.actions.halt_until = choice(*a, "halt_until", w, {"resume", "reset"}, "resume") == "reset"
                                   ? HaltUntil::NextReset
                                   : HaltUntil::UserResume;
  }
  if (part(j, "initial_balance")) rules.initial_balance = number(j, "initial_balance", where, 0.0, 1e12, true);
  return rules;
}

nlohmann::ordered_json rules_to_json(const Rules& rules) {
  nlohmann::ordered_json j;
  if (rules.daily_loss) {
    nlohmann::ordered_json d = amount_json(rules.daily_loss->limit);
    d["base"] = rules.daily_loss->base == DailyBase::HigherOfBalanceEquity ? "higher_of_balance_equity"
                                                                           : "day_start_balance";
    j["daily_loss"] = d;
  } else {
    j["daily_loss"] = nullptr;
  }
  j["reset"] = {{"time", reset_time_text(rules.reset.minutes)}, {"zone", rules.reset.zone}};
  if (rules.total_loss) {
    nlohmann::ordered_json t = amount_json(rules.total_loss->limit);
    t["mode"] = rules.total_loss->mode == TotalLossMode::Trailing ? "trailing" : "static";
    t["trailing_from"] = rules.total_loss->trailing_from == TrailingFrom::Equity ? "equity" : "balance";
    t["lock_at_initial"] = rules.total_loss->lock_at_initial;
    j["total_loss"] = t;
  } else {
    j["total_loss"] = nullptr;
  }
  j["profit_target"] = rules.profit_target ? amount_json(*rules.profit_target) : nlohmann::ordered_json();
  j["min_trading_days"] = rules.min_trading_days;
  if (rules.largest_day) {
    j["largest_day_share"] = {{"max_percent", rules.largest_day->max_percent},
                              {"stops_auto", rules.largest_day->stops_auto}};
  } else {
    j["largest_day_share"] = nullptr;
  }
  j["buffer_percent"] = rules.buffer_percent;
  j["actions"] = {{"refuse_manual", rules.actions.refuse_manual},
                  {"close_all", rules.actions.close_all},
                  {"halt_until", rules.actions.halt_until == HaltUntil::NextReset ? "reset" : "resume"}};
  j["initial_balance"] = rules.initial_balance ? nlohmann::ordered_json(*rules.initial_balance) : nullptr;
  return j;
}

}  // namespace veltrano::guard
