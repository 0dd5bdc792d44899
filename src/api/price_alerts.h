#pragma once
// Price alerts: above or below a price, once or re-armed each time the price has moved back a chosen
// number of points. Kept in a small JSON file of the state folder (price-alerts.json, written atomically
// before a change returns), so that a restart keeps them; a damaged file is reported and left as it is.
// Not thread-safe: the trading API calls it under its lock.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace veltrano {

struct PriceAlert {
  int64_t id = 0;
  std::string symbol;
  bool above = true;          // fires when the bid reaches the price from below (false: from above)
  double price = 0.0;
  double rearm_points = 0.0;  // 0: once; else armed again once the bid is this many points back
  bool armed = true;
  int64_t fired_count = 0;
  double fired_at = 0.0;      // wall time of the last firing; 0 never
  double fired_price = 0.0;   // the bid that fired it
  std::string note;           // the user's label ("" none)
};

// One firing, for the journal and the page's banner.
struct AlertFiring {
  int64_t id = 0;
  std::string message;  // French
};

class PriceAlerts {
 public:
  static constexpr const char* FILE_NAME = "price-alerts.json";
  static constexpr std::size_t kMaxBytes = 4 * 1024 * 1024;
  static constexpr std::size_t kMaxAlerts = 500;

  // nullopt: kept in memory only. Throws Error "Le fichier des alertes de prix {file} est endommage
  // ({reason}); il est laisse tel quel" for a damaged file.
  explicit PriceAlerts(std::optional<std::filesystem::path> file);

  const std::vector<PriceAlert>& alerts() const { return alerts_; }
  // Adds an alert, written before it returns; throws Error with the French reason for a bad one.
  const PriceAlert& add(const std::string& symbol, const std::string& direction, double price, double rearm_points,
                        const std::string& note);
  bool remove(int64_t id);
  // The symbols that have an armed or re-armable alert.
  std::vector<std::string> watched_symbols() const;
  // Looks at the symbol's bid now: fires the armed alerts it reached, re-arms those it moved back from.
  // Writes the file when anything changed. `digits` prints the prices.
  std::vector<AlertFiring> check(const std::string& symbol, double bid, double point, int digits, double now);

  static nlohmann::json to_json(const PriceAlert& alert);

 private:
  void save(const std::vector<PriceAlert>& next, int64_t next_id);

  std::optional<std::filesystem::path> file_;
  std::vector<PriceAlert> alerts_;
  int64_t next_id_ = 1;
};

}  // namespace veltrano
