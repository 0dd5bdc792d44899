#pragma once
// The pure rules of the AUTO TRADE symbol rotation: which names are eligible, in which rank, and the
// text that says why no symbol can be taken. TradingApi's rotation members (trading_api_rotation.cc)
// feed them the gateway's list, the focus symbol and the refusals they met; keeping the rules free of
// the API's state lets them be checked on plain lists.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace veltrano {

// A case-folded name holding one of these words is a synthetic index, eligible for AUTO TRADE.
inline constexpr std::array<std::string_view, 5> SYNTHETIC_WORDS = {"volatility", "boom", "crash", "step", "jump"};

// With the news integration configured, a compact name holding one of these is eligible too.
inline constexpr std::array<std::string_view, 8> AUTO_MARKET_WORDS = {"xau",    "gold", "eurusd", "gbpusd",
                                                                      "usdjpy", "btcusd", "nas",  "ustec"};

// Preferred symbols, best first; matched by compact name.
inline constexpr std::array<std::string_view, 10> AUTO_PRIORITY = {
    "Volatility 75 Index", "Volatility 75 (1s) Index", "Volatility 25 Index", "Volatility 25 (1s) Index",
    "Crash 500 Index",     "Boom 500 Index",           "Crash 1000 Index",    "Boom 1000 Index",
    "Step Index",          "Jump 50 Index"};

inline constexpr std::size_t AUTO_WATCHLIST_SIZE = 18;
// Rank of a name outside AUTO_PRIORITY: the table's length plus one (11), so 10 is never used.
inline constexpr int AUTO_UNLISTED_RANK = static_cast<int>(AUTO_PRIORITY.size()) + 1;
// Limits used while no configuration is held.
inline constexpr double AUTO_DEFAULT_COOLDOWN_SECONDS = 300.0;
inline constexpr int64_t AUTO_DEFAULT_PER_SYMBOL_LIMIT = 1;

// Reasons of the rotation, shown to the user.
inline constexpr std::string_view AUTO_REASON_NONE_ELIGIBLE = "aucun marche AUTO eligible";
inline constexpr std::string_view AUTO_REASON_COOLDOWN = "cooldown";

// The ranked watch list: synthetic names, then (when `news_ready`) market names, each once at its first
// place, sorted stably by (focus first, AUTO_PRIORITY rank, compact name), at most AUTO_WATCHLIST_SIZE.
// `available` is the gateway's list in its own order; `focus` is the AUTO focus symbol ("" for none).
std::vector<std::string> rank_auto_symbols(const std::vector<std::string>& available, std::string_view focus,
                                           bool news_ready);

// "limite de {limit} position(s) sur l'actif".
std::string per_symbol_limit_reason(int64_t limit);

// Why every candidate was skipped: "tous les marches sont temporairement indisponibles (r1, r2)" with the
// distinct reasons in ascending text order.
std::string all_unavailable_reason(const std::vector<std::string>& reasons);

}  // namespace veltrano
