// Declares a routing group's exchanges and bindings on the AMQP broker: one consistent-hash
// exchange per routed queue, one slot exchange per member bound to it in the members' order, and
// this queue manager's queues bound to its own slots.
#include "amqp_routing.hpp"

#include <cstdio>

namespace qmgr::detail {
namespace {

constexpr uint16_t preconditionFailed = 406;

// The weight of every slot in a ring: each member takes an equal share.
const std::string weight = "1";

}  // namespace

Routing::Routing(RouteSettings settings, std::string prefix)
    : group_(std::move(settings.group)),
      members_(std::move(settings.members)),
      own_(std::move(settings.own)),
      prefix_(std::move(prefix)) {
  for (RouteSettings::Route &route : settings.routes)
    routes_.push_back({route.queue, route.property, group_ + "." + route.queue});
}

const std::string *Routing::exchangeOf(std::string_view queue) const {
  for (const Route &route : routes_)
    if (route.queue == queue) return &route.exchange;
  return nullptr;
}

void Routing::declare(AmqpLink &link) const {
  const Route *current = nullptr;
  try {
    for (const Route &route : routes_) {
      current = &route;
      link.declareExchange(route.exchange, "x-consistent-hash", route.property);
      for (const std::string &member : members_) link.declareExchange(slot(route, member), "fanout", "");
      // Slots are bound in one order by everyone; a slot bound already keeps its place.
      for (const std::string &member : members_) link.bindExchange(slot(route, member), route.exchange, weight);
    }
  } catch (const ChannelError &error) {
    if (error.code == preconditionFailed)
      std::fprintf(stderr,
                   "qmgr: the AMQP broker holds exchange %s with other settings: every member must "
                   "route queue %s on property %s\n",
                   current->exchange.c_str(), current->queue.c_str(), current->property.c_str());
    else
      std::fprintf(stderr, "qmgr: the AMQP broker refused exchange %s or its slots (reply code %u)\n",
                   current->exchange.c_str(), static_cast<unsigned>(error.code));
    throw Failure{MQRC_Q_MGR_NOT_AVAILABLE};
  } catch (const Failure &) {
    // An unknown exchange type closes the whole connection.
    std::fprintf(stderr,
                 "qmgr: the AMQP broker closed the connection while declaring the consistent-hash "
                 "exchange %s: is its plugin rabbitmq_consistent_hash_exchange enabled?\n",
                 current->exchange.c_str());
    throw Failure{MQRC_Q_MGR_NOT_AVAILABLE};
  }
}

void Routing::bindOwn(AmqpLink &link, std::string_view queue) const {
  for (const Route &route : routes_) {
    if (route.queue != queue) continue;
    for (const std::string &member : own_) link.bindQueue(prefix_ + route.queue, slot(route, member), "");
  }
}

}  // namespace qmgr::detail
