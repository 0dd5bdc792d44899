#pragma once
// The call dispatcher: the one door through which both page transports reach TradingApi. A call is an
// operation name and a JSON array of positional arguments (missing trailing ones take their defaults);
// the answer is an envelope {"ok": true, "result": ...} or {"ok": false, "error": MESSAGE}.
//
// Never throws: an unknown operation, a missing or mistyped argument, and any failure that the
// operation does not catch itself all become a failed call with a French message.
// Thread safety: call() may run on many threads at once; TradingApi serialises what must be.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/trading_api.h"

namespace veltrano {

// The kinds of argument an operation takes.
// `any`: passed on as it is, for the operations that answer a value of the wrong kind themselves.
enum class ArgKind { text, real, whole, boolean, object, any };

struct ArgRule {
  std::string name;
  ArgKind kind;
  std::optional<Json> fallback;  // nullopt: the argument is required
};

// An operation served by a component beside TradingApi (the strategy tester) through the same door.
struct ExtraOperation {
  std::string name;
  std::vector<ArgRule> args;
  std::function<Json(const std::vector<Json>& args)> body;
};

// Operations that join every dispatcher built afterwards, in order. Called at start-up, before the first
// dispatcher is built and while no call runs; the bodies must stay valid for the dispatchers' lifetime.
void register_extra_operations(std::vector<ExtraOperation> operations);

class Dispatcher {
 public:
  explicit Dispatcher(TradingApi& api);

  // Runs `operation` with `args` (an array; null counts as no arguments).
  Json call(std::string_view operation, const Json& args) const;

  // Registers the operation "quit", which asks the program to end as closing its window does: for a
  // program whose page is shown by a browser it did not start, and so has no window of its own to close.
  // `request` only asks; the program stops its transport and TradingApi afterwards, once the answer has
  // gone. Without this call "quit" is an unknown operation.
  void add_quit(std::function<void()> request);

  // The registered operation names, in registration order.
  std::vector<std::string> operations() const;
  const std::vector<ArgRule>* arguments_of(std::string_view operation) const;

 private:
  using Body = std::function<Json(const std::vector<Json>& args)>;
  struct Operation {
    std::vector<ArgRule> args;
    Body body;
    // A trading command: without a connection it answers "Compte deconnecte" before any argument is
    // read, so an argument it cannot convert then gets that answer rather than the argument's error.
    bool needs_connection = false;
  };
  void add(std::string name, std::vector<ArgRule> args, Body body, bool needs_connection = false);
  // The trade-management operations (dispatcher_manage.cc).
  void add_management();

  TradingApi& api_;
  std::vector<std::string> order_;
  std::map<std::string, Operation, std::less<>> operations_;
};

Json ok_envelope(Json result);
Json failed_envelope(const std::string& message);

}  // namespace veltrano
