// Routing by key across several brokers on one AMQP broker: the exchanges of a routing group,
// the ring of member slots and this queue manager's own bindings, declared from its settings.
// What a put or a get does with them is amqp_store.cpp's.
#ifndef QMGR_AMQP_ROUTING_HPP
#define QMGR_AMQP_ROUTING_HPP

#include <string>
#include <string_view>
#include <vector>

#include "amqp_link.hpp"
#include "amqp_settings.hpp"

namespace qmgr::detail {

// A routed queue Q is fed by the consistent-hash exchange "GROUP.Q", hashed on the route's
// property. That exchange is bound to one fanout exchange per member, "GROUP.Q-MEMBER" (its slot),
// in the order of route_members, and a member binds its own queue to its slots. The exchange's
// ring follows the order in which slots were bound, so every member binds all slots of every route
// in that one order: a key then lands in the same member's slot of every route, a request (hashed
// on its message-id) and its reply (hashed on its correlation-id) at one member. A member that is
// down keeps its slots: its share waits in its queues.
class Routing {
 public:
  Routing(RouteSettings settings, std::string prefix);

  bool any() const { return !routes_.empty(); }
  // The group's exchange that feeds the queue; nullptr when the queue is not routed.
  const std::string *exchangeOf(std::string_view queue) const;
  // Declares the exchanges and the ring of every route (each declare and bind changes nothing
  // when it exists already). Throws Failure(MQRC_Q_MGR_NOT_AVAILABLE), with the reason on
  // standard error, when the broker refuses them.
  void declare(AmqpLink &link) const;
  // Binds this queue manager's queue (prefix and name) to its own slots of the queue's route;
  // nothing for a queue that is not routed, or when this queue manager takes no slot. Throws
  // ChannelError as the link does (404: the queue is not on the broker).
  void bindOwn(AmqpLink &link, std::string_view queue) const;

 private:
  struct Route {
    std::string queue, property, exchange;
  };
  std::string slot(const Route &route, const std::string &member) const {
    return route.exchange + "-" + member;
  }

  std::string group_;
  std::vector<std::string> members_, own_;
  std::vector<Route> routes_;
  std::string prefix_;
};

}  // namespace qmgr::detail

#endif
