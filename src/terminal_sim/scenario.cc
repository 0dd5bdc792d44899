#include "terminal_sim/scenario.h"

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

#include "common/error.h"
#include "common/file_read.h"
#include "common/json_bounded.h"
#include "terminal_sim/records.h"
#include "terminal_sim/terminal_state.h"

namespace veltrano::sim {

namespace fs = std::filesystem;
using nlohmann::json;

// Codes match exactly, capitals included; "MN" and "MN1" name the same timeframe.
int timeframe_from_text(const std::string& code) {
  static const std::map<std::string, int> codes = {
      {"M1", mt5::TIMEFRAME_M1},   {"M5", mt5::TIMEFRAME_M5}, {"M15", mt5::TIMEFRAME_M15},
      {"M30", mt5::TIMEFRAME_M30}, {"H1", mt5::TIMEFRAME_H1}, {"H4", mt5::TIMEFRAME_H4},
      {"D1", mt5::TIMEFRAME_D1},   {"W1", mt5::TIMEFRAME_W1}, {"MN", mt5::TIMEFRAME_MN1},
      {"MN1", mt5::TIMEFRAME_MN1}};
  auto it = codes.find(code);
  if (it == codes.end()) throw Error("unite de temps inconnue: " + code);
  return it->second;
}

namespace {

// "Sun 22:00" to seconds from Sunday 00:00 UTC; "Sat 24:00" is the end of the week.
int64_t week_instant(const std::string& text) {
  // Kept in week order, because the index is used as the number of whole days since Sunday.
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  int hours = -1;
  int minutes = -1;
  char tail = 0;
  // Exactly two fields must be read: a third means that something follows the minutes, as in "Sun
  // 22:00x". %2d accepts a sign, hence the tests against zero, and hour 24 passes only with minute
  // 0. The length test comes first so that text[3] and the pointer at offset 4 stay within the
  // string.
  if (text.size() >= 4 && text[3] == ' ' && std::sscanf(text.c_str() + 4, "%2d:%2d%c", &hours, &minutes, &tail) == 2 &&
      hours >= 0 && minutes >= 0 && minutes < 60 && (hours < 24 || (hours == 24 && minutes == 0))) {
    // "Mon 01:30" gives 1 * 86400 + 1 * 3600 + 30 * 60 = 91800. An unknown day name matches
    // nothing and falls through to the error below.
    for (int64_t d = 0; d < 7; ++d)
      if (text.compare(0, 3, days[d]) == 0) return d * 86400 + hours * 3600 + minutes * 60;
  }
  throw Error("instant de la semaine invalide: \"" + text + "\" (attendu par exemple \"Sun 22:00\")");
}

int64_t instant(const json& t, const char* what) { return whole_number(t, what, 0, LAST_INSTANT); }

int64_t ticket(int64_t value, const char* what, int64_t lowest) {
  if (value < lowest || value > LAST_EXACT)
    throw Error(std::string(what) + " hors limites: " + std::to_string(value) + " (de " + std::to_string(lowest) +
                " a 9007199254740991)");
  return value;
}

constexpr int64_t INT_LIMIT = 2147483647;

}  // namespace

// Enforces what Session asks of its spans, sorted and disjoint, while reading them, so the list
// must already be in week order.
Session session_from_json(const json& list) {
  Session session;
  for (const json& span : list) {
    if (!span.is_array() || span.size() != 2) throw Error("une seance est une paire [ouverture, fermeture]");
    const Session::Span s{week_instant(span.at(0).get<std::string>()), week_instant(span.at(1).get<std::string>())};
    // A span cannot run over the end of the week, since its close would then be the smaller
    // number. Such a session is written as two spans, the one from "Sun 00:00" first and the one
    // to "Sat 24:00" last.
    if (s.close <= s.open) throw Error("seance vide ou inversee: " + span.dump());
    // Closes are exclusive, so a span may open at the very second the one before it closes.
    if (!session.spans.empty() && s.open < session.spans.back().close)
      throw Error("seances dans le desordre ou qui se chevauchent: " + span.dump());
    session.spans.push_back(s);
  }
  // An empty span list means always open to Session, so an empty "sessions" would open the market
  // all week instead of closing it.
  if (session.spans.empty()) throw Error("\"sessions\" vide: utilisez \"session\": \"always\"");
  return session;
}

mt5::CalendarEvent calendar_event_from_json(const json& e) {
  if (!e.is_object()) throw Error("un evenement du calendrier est un objet: " + e.dump());
  mt5::CalendarEvent out;
  out.time = instant(e.at("time"), "time");
  out.name = e.at("name").get<std::string>();
  out.currency = e.at("currency").get<std::string>();
  if (out.name.empty() || out.currency.empty())
    throw Error("evenement du calendrier sans nom ou sans devise: " + e.dump());
  const json& importance = e.value("importance", json("high"));
  if (importance.is_string()) {
    static const char* const names[] = {"none", "low", "moderate", "high"};
    const auto text = importance.get<std::string>();
    const auto* found = std::find(std::begin(names), std::end(names), text);
    if (found == std::end(names))
      throw Error("importance inconnue: \"" + text + "\" (\"none\", \"low\", \"moderate\", \"high\")");
    out.importance = static_cast<int>(found - std::begin(names));
  } else {
    out.importance = static_cast<int>(whole_number(importance, "importance", 0, 3));
  }
  return out;
}

void apply_symbol_overrides(SymbolContract& contract, const json& j) {
  auto& i = contract.info;
  if (j.contains("digits")) {
    i.digits = int_member(j, "digits", 0, 0, 15);
    i.point = 1.0 / std::pow(10.0, i.digits);
    i.trade_tick_size = i.point;
    i.trade_tick_value = i.point * i.trade_contract_size;
  }
  if (j.contains("trade_contract_size")) {
    i.trade_contract_size = j.at("trade_contract_size").get<double>();
    i.trade_tick_value = i.trade_tick_size * i.trade_contract_size;
  }
  auto num = [&](const char* key, double& field) {
    if (j.contains(key)) field = j.at(key).get<double>();
  };
  auto integer = [&](const char* key, int& field, int lowest, int highest) {
    field = int_member(j, key, field, lowest, highest);
  };
  auto text = [&](const char* key, std::string& field) {
    if (j.contains(key)) field = j.at(key).get<std::string>();
  };
  num("point", i.point);
  num("trade_tick_size", i.trade_tick_size);
  num("trade_tick_value", i.trade_tick_value);
  num("volume_min", i.volume_min);
  num("volume_max", i.volume_max);
  num("volume_step", i.volume_step);
  num("volume_limit", i.volume_limit);
  integer("spread", i.spread, 0, 100000000);
  integer("trade_stops_level", i.trade_stops_level, 0, 100000000);
  integer("trade_freeze_level", i.trade_freeze_level, 0, 100000000);
  integer("trade_mode", i.trade_mode, 0, 4);
  integer("trade_exemode", i.trade_exemode, 0, 3);
  integer("filling_mode", i.filling_mode, 0, 7);
  text("currency_base", i.currency_base);
  text("currency_profit", i.currency_profit);
  text("path", i.path);
  text("description", i.description);
  if (j.contains("visible")) i.visible = i.select = j.at("visible").get<bool>();
  num("sigma", contract.sigma);
  integer("tick_seconds", contract.tick_seconds, 1, 86400);
  num("price", contract.start_price);
  integer("spread_jitter", contract.spread_jitter, 0, 100000000);
  num("swap_long", contract.swap_long);
  num("swap_short", contract.swap_short);
  num("commission_per_lot", contract.commission_per_lot);
  if (j.contains("session")) {
    const std::string s = j.at("session").get<std::string>();
    if (s == "always") contract.session = Session::always();
    else if (s == "weekdays") contract.session = Session::weekdays();
    else if (s == "forex") contract.session = Session::forex();
    else if (s == "metals") contract.session = Session::metals();
    else throw Error("session inconnue: " + s);
  }
  if (j.contains("sessions")) contract.session = session_from_json(j.at("sessions"));
  if (j.contains("model")) {
    static const std::map<std::string, PriceModel> models = {
        {"volatility", PriceModel::Volatility}, {"boom", PriceModel::Boom}, {"crash", PriceModel::Crash},
        {"step", PriceModel::Step},             {"jump", PriceModel::Jump}, {"walk", PriceModel::Walk}};
    const std::string m = j.at("model").get<std::string>();
    if (m == "static") {
      contract.frozen = true;
    } else {
      auto it = models.find(m);
      if (it == models.end()) throw Error("modele de prix inconnu: " + m);
      contract.model = it->second;
      contract.frozen = false;
    }
  }
  contract.spike_period = int_member(j, "spike_period", contract.spike_period, 0, 100000000);
  if ((contract.model == PriceModel::Boom || contract.model == PriceModel::Crash) && contract.spike_period < 2)
    contract.spike_period = 1000;
  if (!(i.point > 0) || contract.tick_seconds < 1) throw Error("contrat invalide pour " + i.name);
}

mt5::Rate rate_from_json(const json& b) {
  mt5::Rate r;
  if (b.is_array()) {
    r.time = instant(b.at(0), "instant de la barre");
    r.open = b.at(1).get<double>();
    r.high = b.at(2).get<double>();
    r.low = b.at(3).get<double>();
    r.close = b.at(4).get<double>();
    r.tick_volume = b.size() > 5 ? whole_number(b.at(5), "tick_volume", 0, LAST_EXACT) : 0;
  } else {
    r.time = instant(b.at("time"), "instant de la barre");
    r.open = b.at("open").get<double>();
    r.high = b.at("high").get<double>();
    r.low = b.at("low").get<double>();
    r.close = b.at("close").get<double>();
    r.tick_volume = whole_member(b, "tick_volume", 0, 0, LAST_EXACT);
    r.spread = int_member(b, "spread", 0, 0, 100000000);
    r.real_volume = whole_member(b, "real_volume", 0, 0, LAST_EXACT);
  }
  return r;
}

mt5::Tick tick_from_json(const json& t) {
  mt5::Tick k;
  if (t.is_array()) {
    k.time = instant(t.at(0), "instant du tick");
    k.bid = t.at(1).get<double>();
    k.ask = t.at(2).get<double>();
  } else {
    k.time = instant(t.at("time"), "instant du tick");
    k.bid = t.at("bid").get<double>();
    k.ask = t.at("ask").get<double>();
  }
  k.time_msc = k.time * 1000;
  return k;
}

mt5::LastError error_from_json(const json& f) {
  if (f.contains("error")) {
    const json& e = f.at("error");
    if (e.is_array())
      return {static_cast<int>(whole_number(e.at(0), "code d'erreur", -INT_LIMIT, INT_LIMIT)), e.at(1).get<std::string>()};
    return {static_cast<int>(whole_number(e.at("code"), "code d'erreur", -INT_LIMIT, INT_LIMIT)),
            e.at("text").get<std::string>()};
  }
  return {static_cast<int>(whole_number(f.at("code"), "code d'erreur", -INT_LIMIT, INT_LIMIT)),
          f.value("text", std::string("Terminal: Call failed"))};
}

std::unique_ptr<SimulatedTerminal> SimulatedTerminal::from_scenario_json(const Clock& clock, std::string_view text) {
  json j;
  try {
    j = parse_bounded_json(text);
  } catch (const JsonTooDeep& e) {
    throw Error(std::string("Scenario du simulateur illisible: ") + e.what());
  } catch (const json::exception& e) {
    throw Error(std::string("Scenario du simulateur illisible: ") + e.what());
  }
  if (!j.is_object()) throw Error("Scenario du simulateur invalide: un objet JSON est attendu");
  try {
    SimSettings st;
    // The password of a scenario is written in clear in the scenario itself: a slow hash protects nothing.
    st.fast_password_hash = true;
    // A scenario that names only its account's server makes that the broker's server.
    st.server = j.value("server", j.contains("account") ? j.at("account").value("server", st.server) : st.server);
    st.company = j.value("company", st.company);
    st.seed = static_cast<uint64_t>(whole_member(j, "seed", static_cast<int64_t>(st.seed), 0, INT64_MAX));
    if (j.contains("account")) {
      const json& a = j.at("account");
      st.currency = a.value("currency", st.currency);
      st.leverage = whole_member(a, "leverage", st.leverage, 1, 100000000);
      st.starting_balance = a.value("balance", st.starting_balance);
    }
    auto impl = std::make_unique<Impl>(clock, st);
    Impl& m = *impl;
    if (j.contains("clock")) {
      const json& c = j.at("clock");
      if (c.contains("start")) {
        const double at = c.at("start").get<double>();
        if (!(at >= 0.0 && at <= static_cast<double>(LAST_INSTANT)))
          throw Error("clock.start hors limites: " + c.at("start").dump() + " (de 0 a 32503680000, l'an 3000)");
        m.time_offset = at - clock.now();
      }
      if (c.value("frozen", false)) m.frozen_time = m.now();
    }
    m.start = m.now();

    const std::vector<SymbolContract> catalog = default_catalog();
    if (j.value("default_symbols", true))
      for (const auto& contract : catalog) m.add_symbol(contract);
    for (const json& sj : j.value("symbols", json::array())) {
      const std::string name = sj.at("name").get<std::string>();
      Impl::Symbol* existing = m.find_symbol(name);
      SymbolContract contract;
      if (existing != nullptr) {
        contract = existing->contract;
      } else {
        const std::string like = sj.value("like", name);
        auto base = std::find_if(catalog.begin(), catalog.end(), [&](const SymbolContract& s) { return s.info.name == like; });
        if (base != catalog.end()) {
          contract = *base;
        } else {
          contract.info.digits = 2;
          contract.info.point = contract.info.trade_tick_size = 0.01;
          contract.info.trade_contract_size = 1.0;
          contract.info.trade_tick_value = 0.01;
          contract.info.volume_min = contract.info.volume_step = 0.01;
          contract.info.volume_max = 100.0;
          contract.info.filling_mode = mt5::SYMBOL_FILLING_FOK | mt5::SYMBOL_FILLING_IOC;
          contract.info.spread = 10;
          contract.info.currency_base = contract.info.currency_profit = "USD";
          contract.start_price = 100.0;
        }
        contract.info.name = name;
        contract.info.visible = contract.info.select = true;
        contract.info.description = name;
      }
      apply_symbol_overrides(contract, sj);
      Impl::Symbol* target = existing;
      if (target == nullptr) {
        m.add_symbol(contract);
        target = m.find_symbol(name);
      } else {
        target->contract = contract;
      }
      if (sj.contains("bid")) {
        mt5::Tick t;
        t.time = static_cast<int64_t>(m.now());
        t.time_msc = t.time * 1000;
        t.bid = sj.at("bid").get<double>();
        t.ask = sj.value("ask", t.bid + contract.info.spread * contract.info.point);
        target->anchor = t.bid;
        target->initial_tick = t;
        target->contract.info.spread = static_cast<int>(std::llround((t.ask - t.bid) / contract.info.point));
        if (!sj.contains("model")) target->contract.frozen = true;
      }
      if (sj.contains("bars")) {
        for (const auto& [code, list] : sj.at("bars").items()) {
          std::vector<mt5::Rate> bars;
          for (const json& b : list) bars.push_back(rate_from_json(b));
          target->bars.emplace_back(timeframe_index(timeframe_from_text(code)), std::move(bars));
        }
      }
      if (sj.contains("ticks"))
        for (const json& t : sj.at("ticks")) target->script.push_back(tick_from_json(t));
    }

    if (j.contains("account")) {
      const json& a = j.at("account");
      const int64_t login = whole_member(a, "login", 5001, 1, LAST_EXACT);
      Impl::Account& acc = m.open_account(login, a.value("password", std::string("demo")), st.starting_balance);
      acc.name = a.value("name", acc.name);
      acc.server = a.value("server", acc.server);
      acc.credit = a.value("credit", 0.0);
      acc.trade_allowed = a.value("trade_allowed", true);
      acc.trade_expert = a.value("trade_expert", true);
      acc.so_call = a.value("margin_so_call", acc.so_call);
      acc.so_so = a.value("margin_so_so", acc.so_so);
      if (a.value("logged_in", true)) m.session_login = login;
      int64_t top_order = m.next_order - 1;
      int64_t top_deal = m.next_deal - 1;
      for (const json& p : j.value("positions", json::array())) {
        mt5::Position pos = position_from_json(p, m.now());
        if (m.find_symbol(pos.symbol) == nullptr) throw Error("position sur un symbole inconnu: " + pos.symbol);
        acc.swap_day[pos.ticket] = whole_member(p, "swap_day", pos.time / 86400, 0, LAST_INSTANT / 86400);
        acc.positions.push_back(pos);
        ticket(pos.ticket, "ticket de position", 1);
        ticket(pos.identifier, "identifiant de position", 1);
        top_order = std::max(top_order, pos.ticket);
      }
      for (const json& o : j.value("orders", json::array())) {
        json placed = o;
        if (placed.is_object() && !placed.contains("time_setup")) placed["time_setup"] = static_cast<int64_t>(m.now());
        mt5::Order order = order_from_json(placed);
        if (order.type < mt5::ORDER_TYPE_BUY_LIMIT) throw Error("ordre en attente d'un type au marche: " + o.dump());
        if (m.find_symbol(order.symbol) == nullptr) throw Error("ordre sur un symbole inconnu: " + order.symbol);
        order.state = mt5::ORDER_STATE_PLACED;
        order.time_done = 0;
        order.position_id = 0;
        acc.orders.push_back(order);
        ticket(order.ticket, "ticket d'ordre", 1);
        top_order = std::max(top_order, order.ticket);
      }
      if (j.contains("deals")) {
        acc.deals.clear();
        acc.deals_in_order = 0;
        for (const json& d : j.at("deals")) {
          mt5::Deal deal = deal_from_json(d);
          acc.deals.push_back(deal);
          ticket(deal.ticket, "ticket de transaction", 0);
          ticket(deal.order, "ordre de transaction", 0);
          top_deal = std::max(top_deal, deal.ticket);
          top_order = std::max(top_order, deal.order);
        }
      }
      m.next_order = top_order + 1;
      m.next_deal = top_deal + 1;
    } else if (j.contains("positions") || j.contains("deals") || j.contains("orders")) {
      throw Error("des positions, des ordres ou des transactions demandent un compte (\"account\")");
    }
    m.connected = j.value("connected", false);
    if (j.contains("terminal")) {
      const json& t = j.at("terminal");
      m.trade_allowed = t.value("trade_allowed", true);
      m.tradeapi_disabled = t.value("tradeapi_disabled", false);
    }
    for (const json& f : j.value("faults", json::array())) {
      Fault fault;
      fault.operation = f.at("operation").get<std::string>();
      fault.error = error_from_json(f);
      fault.count = int_member(f, "count", -1, -1, static_cast<int>(INT_LIMIT));
      if (f.contains("symbol")) fault.symbol = f.at("symbol").get<std::string>();
      if (f.contains("timeframe")) fault.timeframe = timeframe_from_text(f.at("timeframe").get<std::string>());
      fault.after_execution = f.value("after_execution", false);
      m.faults.push_back(std::move(fault));
    }
    for (const json& e : j.value("calendar", json::array())) m.calendar.push_back(calendar_event_from_json(e));
    std::stable_sort(m.calendar.begin(), m.calendar.end(),
                     [](const mt5::CalendarEvent& a, const mt5::CalendarEvent& b) { return a.time < b.time; });
    for (const json& r : j.value("retcodes", json::array())) {
      const int code = static_cast<int>(whole_number(r.at("retcode"), "retcode", 0, INT_LIMIT));
      m.queued.push_back({r.value("operation", std::string("order_send")), code,
                          r.value("comment", retcode_comment(code))});
    }
    m.dirty = false;
    return std::unique_ptr<SimulatedTerminal>(new SimulatedTerminal(std::move(impl)));
  } catch (const json::exception& e) {
    throw Error(std::string("Scenario du simulateur invalide: ") + e.what());
  } catch (const Error& e) {
    throw Error(std::string("Scenario du simulateur invalide: ") + e.what());
  }
}

// The error_code form of exists does not throw, so a path that cannot be examined is reported as
// not found. The read is given kMaxScenarioBytes as its limit.
std::unique_ptr<SimulatedTerminal> SimulatedTerminal::from_scenario_file(const Clock& clock, const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) throw Error("Scenario du simulateur introuvable: " + file.string());
  return from_scenario_json(clock, read_regular_file(file, kMaxScenarioBytes, "le scenario " + file.string()));
}

}  // namespace veltrano::sim
