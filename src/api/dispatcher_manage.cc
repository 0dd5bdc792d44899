// The dispatcher's trade-management operations: rules per position, partial and basket closes, pending
// orders and price alerts. All need a connection but the two alert reads, which answer from the file.
#include "api/dispatcher.h"

namespace veltrano {

void Dispatcher::add_management() {
  TradingApi& a = api_;
  using Args = std::vector<Json>;
  auto str = [](const Json& v) { return v.get<std::string>(); };
  const ArgRule ticket{"ticket", ArgKind::whole, std::nullopt};
  const ArgRule request{"request", ArgKind::object, std::nullopt};
  add("management_rules", {}, [&a](const Args&) { return a.management_rules(); }, true);
  add("set_management", {ticket, {"rules", ArgKind::object, std::nullopt}},
      [&a](const Args& v) { return a.set_management(v[0].get<int64_t>(), v[1]); }, true);
  add("clear_management", {ticket}, [&a](const Args& v) { return a.clear_management(v[0].get<int64_t>()); }, true);
  add("set_default_management", {{"rules", ArgKind::any, Json(nullptr)}},
      [&a](const Args& v) { return a.set_default_management(v[0]); }, true);
  add("close_partial",
      {ticket, {"volume", ArgKind::real, Json(0.0)}, {"percent", ArgKind::real, Json(0.0)}},
      [&a](const Args& v) { return a.close_partial(v[0].get<int64_t>(), v[1].get<double>(), v[2].get<double>()); },
      true);
  add("basket_preview", {{"kind", ArgKind::text, std::nullopt}, {"symbol", ArgKind::text, Json("")}},
      [&a, str](const Args& v) { return a.basket_preview(str(v[0]), str(v[1])); }, true);
  add("close_basket",
      {{"kind", ArgKind::text, std::nullopt}, {"symbol", ArgKind::text, Json("")},
       {"tickets", ArgKind::any, Json(nullptr)}},
      [&a, str](const Args& v) { return a.close_basket(str(v[0]), str(v[1]), v[2]); }, true);
  add("pending_preview", {request}, [&a](const Args& v) { return a.pending_preview(v[0]); }, true);
  add("place_pending", {request}, [&a](const Args& v) { return a.place_pending(v[0]); }, true);
  add("modify_pending", {request}, [&a](const Args& v) { return a.modify_pending(v[0]); }, true);
  add("cancel_pending", {ticket}, [&a](const Args& v) { return a.cancel_pending(v[0].get<int64_t>()); }, true);
  add("pending_orders", {}, [&a](const Args&) { return a.pending_orders(); }, true);
  add("price_alerts", {}, [&a](const Args&) { return a.price_alerts(); });
  add("add_price_alert",
      {{"symbol", ArgKind::text, std::nullopt}, {"direction", ArgKind::text, std::nullopt},
       {"price", ArgKind::real, std::nullopt}, {"rearm_points", ArgKind::real, Json(0.0)},
       {"note", ArgKind::text, Json("")}},
      [&a, str](const Args& v) {
        return a.add_price_alert(str(v[0]), str(v[1]), v[2].get<double>(), v[3].get<double>(), str(v[4]));
      },
      true);
  add("remove_price_alert", {{"id", ArgKind::whole, std::nullopt}},
      [&a](const Args& v) { return a.remove_price_alert(v[0].get<int64_t>()); });
}

}  // namespace veltrano
