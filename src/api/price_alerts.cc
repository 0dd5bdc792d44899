#include "api/price_alerts.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "common/error.h"
#include "common/file_io.h"
#include "common/file_read.h"
#include "common/format.h"
#include "common/json_bounded.h"

namespace veltrano {
namespace {

using nlohmann::json;
constexpr int64_t kFormat = 1;

[[noreturn]] void damaged(const std::string& what) { throw Error(what); }

double member_number(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) damaged(std::string(key) + ": nombre attendu");
  const double v = it->get<double>();
  if (!std::isfinite(v)) damaged(std::string(key) + ": nombre fini attendu");
  return v;
}

PriceAlert alert_from(const json& j) {
  if (!j.is_object()) damaged("alerte: objet attendu");
  PriceAlert a;
  a.id = static_cast<int64_t>(member_number(j, "id"));
  if (!j.contains("symbol") || !j["symbol"].is_string()) damaged("symbol: texte attendu");
  a.symbol = j["symbol"].get<std::string>();
  const std::string direction = j.value("direction", "");
  if (direction != "above" && direction != "below") damaged("direction: above ou below attendu");
  a.above = direction == "above";
  a.price = member_number(j, "price");
  a.rearm_points = member_number(j, "rearm_points");
  if (!j.contains("armed") || !j["armed"].is_boolean()) damaged("armed: vrai ou faux attendu");
  a.armed = j["armed"].get<bool>();
  a.fired_count = static_cast<int64_t>(member_number(j, "fired_count"));
  a.fired_at = member_number(j, "fired_at");
  a.fired_price = member_number(j, "fired_price");
  if (j.contains("note") && j["note"].is_string()) a.note = j["note"].get<std::string>();
  if (a.id < 1 || a.symbol.empty() || !(a.price > 0) || a.rearm_points < 0 || a.fired_count < 0)
    damaged("alerte " + std::to_string(a.id) + " invalide");
  return a;
}

}  // namespace

json PriceAlerts::to_json(const PriceAlert& a) {
  return json{{"id", a.id},
              {"symbol", a.symbol},
              {"direction", a.above ? "above" : "below"},
              {"price", a.price},
              {"rearm_points", a.rearm_points},
              {"armed", a.armed},
              {"fired_count", a.fired_count},
              {"fired_at", a.fired_at},
              {"fired_price", a.fired_price},
              {"note", a.note}};
}

PriceAlerts::PriceAlerts(std::optional<std::filesystem::path> file) : file_(std::move(file)) {
  if (!file_ || !files::exists(*file_, file_->string())) return;
  const std::string content = read_regular_file(*file_, kMaxBytes, "le fichier des alertes de prix " + file_->string());
  try {
    const json j = parse_bounded_json(content);
    if (!j.is_object()) damaged("objet attendu");
    if (member_number(j, "format") != kFormat) damaged("format inconnu");
    const auto list = j.find("alerts");
    if (list == j.end() || !list->is_array()) damaged("alerts: tableau attendu");
    std::set<int64_t> ids;
    for (const json& item : *list) {
      PriceAlert a = alert_from(item);
      if (!ids.insert(a.id).second) damaged("alerte en double");
      next_id_ = std::max(next_id_, a.id + 1);
      alerts_.push_back(std::move(a));
    }
    if (j.contains("next_id")) next_id_ = std::max(next_id_, static_cast<int64_t>(member_number(j, "next_id")));
  } catch (const json::exception& e) {
    throw Error("Le fichier des alertes de prix " + file_->string() + " est endommage (" + e.what() +
                "); il est laisse tel quel");
  } catch (const Error& e) {
    throw Error("Le fichier des alertes de prix " + file_->string() + " est endommage (" + e.what() +
                "); il est laisse tel quel");
  }
}

void PriceAlerts::save(const std::vector<PriceAlert>& next, int64_t next_id) {
  if (file_) {
    json list = json::array();
    for (const PriceAlert& a : next) list.push_back(to_json(a));
    const std::string content =
        json{{"format", kFormat}, {"next_id", next_id}, {"alerts", std::move(list)}}.dump(1) + "\n";
    const auto folder = file_->parent_path();
    files::create_folder(folder, folder.string());
    files::replace_file(*file_, folder / (file_->filename().string() + ".tmp"), content, file_->string());
    files::sync_folder(folder);
  }
  alerts_ = next;
  next_id_ = next_id;
}

const PriceAlert& PriceAlerts::add(const std::string& symbol, const std::string& direction, double price,
                                   double rearm_points, const std::string& note) {
  if (symbol.empty()) throw Error("Alerte de prix invalide: symbole absent");
  if (direction != "above" && direction != "below") {
    throw Error("Alerte de prix invalide: direction above ou below attendue");
  }
  if (!(price > 0) || !std::isfinite(price)) throw Error("Alerte de prix invalide: prix positif attendu");
  if (!(rearm_points >= 0) || !std::isfinite(rearm_points)) {
    throw Error("Alerte de prix invalide: ecart de rearmement positif ou nul attendu");
  }
  if (note.size() > 200) throw Error("Alerte de prix invalide: libelle de plus de 200 caracteres");
  if (alerts_.size() >= kMaxAlerts) throw Error("Trop d'alertes de prix: " + std::to_string(kMaxAlerts) + " au plus");
  PriceAlert a;
  a.id = next_id_;
  a.symbol = symbol;
  a.above = direction == "above";
  a.price = price;
  a.rearm_points = rearm_points;
  a.note = note;
  std::vector<PriceAlert> next = alerts_;
  next.push_back(a);
  save(next, next_id_ + 1);
  return alerts_.back();
}

bool PriceAlerts::remove(int64_t id) {
  std::vector<PriceAlert> next = alerts_;
  const auto gone = std::erase_if(next, [id](const PriceAlert& a) { return a.id == id; });
  if (gone == 0) return false;
  save(next, next_id_);
  return true;
}

std::vector<std::string> PriceAlerts::watched_symbols() const {
  std::vector<std::string> out;
  for (const PriceAlert& a : alerts_) {
    if ((a.armed || a.rearm_points > 0) && std::find(out.begin(), out.end(), a.symbol) == out.end()) {
      out.push_back(a.symbol);
    }
  }
  return out;
}

std::vector<AlertFiring> PriceAlerts::check(const std::string& symbol, double bid, double point, int digits,
                                            double now) {
  std::vector<AlertFiring> fired;
  if (!(bid > 0) || !std::isfinite(bid)) return fired;
  std::vector<PriceAlert> next = alerts_;
  bool changed = false;
  for (PriceAlert& a : next) {
    if (a.symbol != symbol) continue;
    if (a.armed) {
      const bool reached = a.above ? bid >= a.price : bid <= a.price;
      if (!reached) continue;
      a.armed = false;
      ++a.fired_count;
      a.fired_at = now;
      a.fired_price = bid;
      changed = true;
      std::string message = "Alerte de prix " + std::to_string(a.id) + ": " + symbol + (a.above ? " au-dessus de " : " sous ") +
                            format_fixed(a.price, digits) + " (prix " + format_fixed(bid, digits) + ")";
      if (!a.note.empty()) message += " - " + a.note;
      fired.push_back({a.id, std::move(message)});
    } else if (a.rearm_points > 0) {
      // Armed again only once the price has gone back far enough, so that noise around the level does
      // not fire it at every tick.
      const double back = a.rearm_points * point;
      const bool moved_back = a.above ? bid <= a.price - back : bid >= a.price + back;
      if (moved_back) {
        a.armed = true;
        changed = true;
      }
    }
  }
  if (changed) save(next, next_id_);
  return fired;
}

}  // namespace veltrano
