// AUTO symbol rotation: the eligible watch list, its ranking, and the walk over it that skips symbols in
// cooldown or at their share of AUTO positions.
#include <algorithm>
#include <set>
#include <span>
#include <tuple>

#include "api/auto_rotation.h"
#include "api/trading_api.h"
#include "common/text.h"

namespace veltrano {

// ---- pure rotation rules ----

namespace {

bool holds_any(std::string_view text, std::span<const std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view word) { return text.find(word) != std::string_view::npos; });
}

int priority_rank(const std::string& compact) {
  for (std::size_t i = 0; i < AUTO_PRIORITY.size(); ++i) {
    if (compact_symbol(AUTO_PRIORITY[i]) == compact) return static_cast<int>(i);
  }
  return AUTO_UNLISTED_RANK;
}

}  // namespace

std::vector<std::string> rank_auto_symbols(const std::vector<std::string>& available, std::string_view focus,
                                           bool news_ready) {
  std::vector<std::string> eligible;
  std::set<std::string, std::less<>> seen;
  auto add = [&](const std::string& name) {
    if (seen.insert(name).second) eligible.push_back(name);
  };
  for (const auto& name : available) {
    if (holds_any(casefold(name), SYNTHETIC_WORDS)) add(name);
  }
  if (news_ready) {
    for (const auto& name : available) {
      if (holds_any(compact_symbol(name), AUTO_MARKET_WORDS)) add(name);
    }
  }

  struct Ranked {
    int focus_rank;
    int priority;
    std::string compact;
    std::string name;
  };
  const std::string focus_compact = compact_symbol(focus);
  std::vector<Ranked> ranked;
  ranked.reserve(eligible.size());
  for (auto& name : eligible) {
    std::string compact = compact_symbol(name);
    const int focus_rank = !focus_compact.empty() && compact == focus_compact ? 0 : 1;
    const int priority = priority_rank(compact);
    ranked.push_back({focus_rank, priority, std::move(compact), std::move(name)});
  }
  // std::string compares its bytes as unsigned char, which on UTF-8 is code-point order.
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    return std::tie(a.focus_rank, a.priority, a.compact) < std::tie(b.focus_rank, b.priority, b.compact);
  });

  std::vector<std::string> watch;
  for (auto& entry : ranked) {
    if (watch.size() == AUTO_WATCHLIST_SIZE) break;
    watch.push_back(std::move(entry.name));
  }
  return watch;
}

std::string per_symbol_limit_reason(int64_t limit) {
  return "limite de " + std::to_string(limit) + " position(s) sur l'actif";
}

std::string all_unavailable_reason(const std::vector<std::string>& reasons) {
  const std::set<std::string> distinct(reasons.begin(), reasons.end());
  std::string joined;
  for (const auto& reason : distinct) {
    if (!joined.empty()) joined += ", ";
    joined += reason;
  }
  return "tous les marches sont temporairement indisponibles (" + joined + ")";
}

// ---- TradingApi's rotation members ----

std::string TradingApi::_compact_symbol(const std::string& value) { return compact_symbol(value); }

bool TradingApi::_news_ready() const {
  // Read at every call, so that setting the pair takes effect without a restart.
  // The key is looked up only beside a URL: without one (the usual case) the pair is not set either way.
  const auto url = environment_("VELTRANO_NEWS_API_URL");
  if (!url || url->empty()) return false;
  const auto key = environment_("VELTRANO_NEWS_API_KEY");
  return key && !key->empty();
}

const std::vector<std::string>& TradingApi::_eligible_auto_symbols_locked() {
  RankedSymbols& ranked = _ranked_symbols;
  if (!gateway) {
    const uint64_t serial = ranked.serial + 1;
    ranked = RankedSymbols{};
    ranked.serial = serial;
    return ranked.watch;
  }
  std::shared_ptr<const std::vector<std::string>> available = gateway->available_symbols_shared();
  const bool news_ready = _news_ready();
  const bool same_list = ranked.valid && (available == ranked.available || *available == *ranked.available);
  if (!same_list || _auto_focus_symbol != ranked.focus || news_ready != ranked.news_ready) {
    ranked.watch = rank_auto_symbols(*available, _auto_focus_symbol, news_ready);
    ranked.focus = _auto_focus_symbol;
    ranked.news_ready = news_ready;
    ranked.valid = true;
    ++ranked.serial;
  }
  ranked.available = std::move(available);
  return ranked.watch;
}

std::pair<std::string, std::string> TradingApi::_next_auto_symbol_locked() {
  const std::vector<std::string>& eligible = _eligible_auto_symbols_locked();
  if (_auto_candidates_serial != _ranked_symbols.serial) {
    if (eligible != _auto_candidates) {
      _auto_candidates = eligible;
      _auto_cursor = 0;
    }
    _auto_candidates_serial = _ranked_symbols.serial;
  }
  if (_auto_candidates.empty()) return {"", std::string(AUTO_REASON_NONE_ELIGIBLE)};

  const double cooldown_seconds =
      config ? static_cast<double>(config->auto_cooldown_minutes()) * 60.0 : AUTO_DEFAULT_COOLDOWN_SECONDS;
  const int64_t per_symbol_limit = config ? config->max_auto_positions_per_symbol() : AUTO_DEFAULT_PER_SYMBOL_LIMIT;
  const bool counts_positions = gateway && gateway->offers(Mt5Operation::auto_position_count);
  const double now = clock_.now();

  std::vector<std::string> reasons;
  const size_t count = _auto_candidates.size();
  for (size_t examined = 0; examined < count; ++examined) {
    const size_t index = _auto_cursor % count;
    _auto_cursor = (index + 1) % count;
    const std::string& candidate = _auto_candidates[index];

    const auto stamp = cooldown.find(candidate);
    const double last_order = stamp == cooldown.end() ? 0.0 : stamp->second;
    if (now - last_order < cooldown_seconds) {
      reasons.emplace_back(AUTO_REASON_COOLDOWN);
      continue;
    }
    const int64_t open = counts_positions ? gateway->listed_auto_position_count(candidate) : 0;
    if (open >= per_symbol_limit) {
      reasons.push_back(per_symbol_limit_reason(per_symbol_limit));
      continue;
    }
    return {candidate, ""};
  }
  return {"", all_unavailable_reason(reasons)};
}

}  // namespace veltrano
