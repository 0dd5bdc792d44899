#include "api/dispatcher.h"

#include <exception>

#include "api/payload.h"
#include "common/error.h"

namespace veltrano {

namespace {

using Args = std::vector<Json>;

const char* kind_text(ArgKind kind) {
  switch (kind) {
    case ArgKind::text:
      return "un texte";
    case ArgKind::real:
      return "un nombre";
    case ArgKind::whole:
      return "un nombre entier";
    case ArgKind::boolean:
      return "un booleen (true ou false)";
    case ArgKind::object:
      return "un objet JSON";
    case ArgKind::any:
      return "une valeur JSON";
  }
  return "une valeur";
}

// Checks and converts one argument; a text that reads as a number is accepted for numbers, as the
// page's form fields send texts.
Json convert(std::string_view operation, const ArgRule& rule, const Json& value) {
  const std::string where = "Argument '" + rule.name + "' de " + std::string(operation);
  switch (rule.kind) {
    case ArgKind::text:
      if (value.is_string()) return value;
      break;
    case ArgKind::real:
      if (value.is_number() || value.is_string()) return json_real(value, where);
      break;
    case ArgKind::whole:
      if (value.is_number() || value.is_string()) return json_whole(value, where);
      break;
    case ArgKind::boolean:
      if (value.is_boolean()) return value;
      break;
    case ArgKind::object:
      if (value.is_object()) return value;
      break;
    case ArgKind::any:
      return value;
  }
  throw Error(where + " invalide: " + kind_text(rule.kind) + " est attendu");
}

ArgRule text(std::string name, std::optional<std::string> fallback = std::nullopt) {
  return {std::move(name), ArgKind::text, fallback ? std::optional<Json>(*fallback) : std::nullopt};
}
ArgRule real(std::string name, std::optional<double> fallback = std::nullopt) {
  return {std::move(name), ArgKind::real, fallback ? std::optional<Json>(*fallback) : std::nullopt};
}
ArgRule whole(std::string name, std::optional<int64_t> fallback = std::nullopt) {
  return {std::move(name), ArgKind::whole, fallback ? std::optional<Json>(*fallback) : std::nullopt};
}
ArgRule boolean(std::string name, std::optional<bool> fallback = std::nullopt) {
  return {std::move(name), ArgKind::boolean, fallback ? std::optional<Json>(*fallback) : std::nullopt};
}
// The payloads of connect and update_risk_settings: the operations answer a payload that is not an
// object themselves (connected or ok false with their message).
ArgRule payload(std::string name) { return {std::move(name), ArgKind::any, std::nullopt}; }
ArgRule object(std::string name) { return {std::move(name), ArgKind::object, std::nullopt}; }

std::vector<ExtraOperation>& extra_operations() {
  static std::vector<ExtraOperation> registered;
  return registered;
}

}  // namespace

void register_extra_operations(std::vector<ExtraOperation> operations) {
  for (auto& op : operations) extra_operations().push_back(std::move(op));
}

Json ok_envelope(Json result) { return Json{{"ok", true}, {"result", std::move(result)}}; }

Json failed_envelope(const std::string& message) { return Json{{"ok", false}, {"error", message}}; }

Dispatcher::Dispatcher(TradingApi& api) : api_(api) {
  TradingApi& a = api_;
  auto str = [](const Json& v) { return v.get<std::string>(); };
  add("bootstrap", {}, [&a](const Args&) { return a.bootstrap(); });
  add("connect", {payload("payload")}, [&a](const Args& v) { return a.connect(v[0]); });
  add("disconnect", {boolean("forget_account", true)}, [&a](const Args& v) { return a.disconnect(v[0].get<bool>()); });
  add("snapshot", {text("symbol", ""), text("timeframe", std::string(kChartTimeframe))},
      [&a, str](const Args& v) { return a.snapshot(str(v[0]), str(v[1])); });
  add("risk_settings", {}, [&a](const Args&) { return a.risk_settings(); });
  add("saved_account", {}, [&a](const Args&) { return a.saved_account(); });
  add("update_risk_settings", {payload("payload")}, [&a](const Args& v) { return a.update_risk_settings(v[0]); });
  add("integrations", {}, [&a](const Args&) { return a.integrations(); });
  add("terminal_status", {}, [&a](const Args&) { return a.terminal_status(); });
  add("set_terminal", {text("choice")}, [&a, str](const Args& v) { return a.set_terminal(str(v[0])); });
  add("analyze", {text("symbol")}, [&a, str](const Args& v) { return a.analyze(str(v[0])); });
  add("scan", {text("query", "")}, [&a, str](const Args& v) { return a.scan(str(v[0])); });
  add("place_order",
      {text("side"), text("symbol"), real("volume"), real("stop_loss", 0.0), real("take_profit", 0.0),
       text("stop_unit", "price"), text("target_unit", "price"), {"previewed", ArgKind::any, Json(nullptr)}},
      [&a, str](const Args& v) {
        return a.place_order(str(v[0]), str(v[1]), v[2].get<double>(), v[3].get<double>(),
                             v[4].get<double>(), str(v[5]), str(v[6]), v[7]);
      },
      true);
  add("execute_signal", {text("symbol")}, [&a, str](const Args& v) { return a.execute_signal(str(v[0])); }, true);
  add("close_position", {whole("ticket")},
      [&a](const Args& v) { return a.close_position(v[0].get<int64_t>()); }, true);
  add("modify_position", {whole("ticket"), real("stop_loss"), real("take_profit")}, [&a](const Args& v) {
    return a.modify_position(v[0].get<int64_t>(), v[1].get<double>(), v[2].get<double>());
  }, true);
  add("toggle_auto_trade", {boolean("enabled")},
      [&a](const Args& v) { return a.toggle_auto_trade(v[0].get<bool>()); });
  // The order ticket, the chart's older bars, the event journal, the day's budget and the history. Like
  // the trading commands, all but the journal answer "Compte deconnecte" before reading their arguments.
  add("symbol_quote", {text("symbol")}, [&a, str](const Args& v) { return a.symbol_quote(str(v[0])); }, true);
  add("order_preview", {object("request")},
      [&a](const Args& v) { return a.order_preview(v[0]); }, true);
  add("chart_history",
      {text("symbol"), text("timeframe", std::string(kChartTimeframe)), whole("before", 0), whole("count", 500)},
      [&a, str](const Args& v) {
        return a.chart_history(str(v[0]), str(v[1]), v[2].get<int64_t>(), v[3].get<int64_t>());
      },
      true);
  add("journal", {whole("after", 0)}, [&a](const Args& v) { return a.journal(v[0].get<int64_t>()); });
  add("terminal_events", {whole("after", -1), whole("wait_ms", 0)},
      [&a](const Args& v) { return a.terminal_events(v[0].get<int64_t>(), v[1].get<int64_t>()); });
  add("day_budget", {}, [&a](const Args&) { return a.day_budget(); }, true);
  add("trade_history", {whole("days", 30)}, [&a](const Args& v) { return a.trade_history(v[0].get<int64_t>()); },
      true);
  add("account_state", {}, [&a](const Args&) { return a.account_state(); }, true);
  add("signal_preview", {text("symbol")}, [&a, str](const Args& v) { return a.signal_preview(str(v[0])); }, true);
  // The news blackout's settings: answered with or without a connection.
  add("news_blackout", {}, [&a](const Args&) { return a.news_blackout(); });
  add("update_news_blackout", {object("settings")}, [&a](const Args& v) { return a.update_news_blackout(v[0]); });
  // The account guard: its settings, figures and state; its rules or a preset (the opt-in actions named in
  // `confirmed`); the resume after a halt; switching it off (never by a missing argument).
  add("guard", {}, [&a](const Args&) { return a.guard_status(); });
  add("set_guard_rules", {{"rules", ArgKind::any, std::nullopt}, {"confirmed", ArgKind::any, Json(nullptr)}},
      [&a](const Args& v) { return a.set_guard_rules(v[0], v[1]); });
  add("choose_guard_preset", {text("name"), {"confirmed", ArgKind::any, Json(nullptr)}},
      [&a, str](const Args& v) { return a.choose_guard_preset(str(v[0]), v[1]); });
  add("resume_guard", {}, [&a](const Args&) { return a.resume_guard(); });
  add("disable_guard", {}, [&a](const Args&) { return a.set_guard_rules(Json(nullptr)); });
  for (const ExtraOperation& op : extra_operations()) add(op.name, op.args, op.body);
}

void Dispatcher::add(std::string name, std::vector<ArgRule> args, Body body, bool needs_connection) {
  order_.push_back(name);
  operations_.emplace(std::move(name), Operation{std::move(args), std::move(body), needs_connection});
}

void Dispatcher::add_quit(std::function<void()> request) {
  add("quit", {}, [request = std::move(request)](const Args&) {
    request();
    return Json{{"quitting", true}};
  });
}

std::vector<std::string> Dispatcher::operations() const { return order_; }

const std::vector<ArgRule>* Dispatcher::arguments_of(std::string_view operation) const {
  auto it = operations_.find(operation);
  return it == operations_.end() ? nullptr : &it->second.args;
}

Json Dispatcher::call(std::string_view operation, const Json& args) const {
  try {
    auto it = operations_.find(operation);
    if (it == operations_.end()) return failed_envelope("Operation inconnue: " + std::string(operation));
    if (!args.is_null() && !args.is_array()) {
      return failed_envelope("Arguments invalides pour " + std::string(operation) + ": une liste est attendue");
    }
    const std::vector<ArgRule>& rules = it->second.args;
    const size_t given = args.is_array() ? args.size() : 0;
    if (given > rules.size()) {
      return failed_envelope("Trop d'arguments pour " + std::string(operation) + ": " + std::to_string(rules.size()) +
                             " au plus, " + std::to_string(given) + " recus");
    }
    std::vector<Json> values;
    values.reserve(rules.size());
    for (size_t i = 0; i < rules.size(); ++i) {
      // A null stands for an argument left out, so the page may skip one in the middle.
      if (i < given && !args[i].is_null()) {
        try {
          values.push_back(convert(operation, rules[i], args[i]));
        } catch (const Error&) {
          if (it->second.needs_connection && !api_.is_connected()) return ok_envelope(disconnected_answer());
          throw;
        }
      } else if (rules[i].fallback) {
        values.push_back(*rules[i].fallback);
      } else {
        return failed_envelope("Argument '" + rules[i].name + "' manquant pour " + std::string(operation));
      }
    }
    return ok_envelope(it->second.body(values));
  } catch (const std::exception& failure) {
    return failed_envelope(failure.what());
  } catch (...) {
    return failed_envelope("Erreur inconnue pendant " + std::string(operation));
  }
}

}  // namespace veltrano
