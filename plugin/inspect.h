// Inspection of the live timers from outside the process: the handler of the "timers" control
// topic, which the entry point registers with the broker. What the topic's requests and replies
// look like is plugin/timerswire.h's.
#ifndef PLUGIN_INSPECT_H
#define PLUGIN_INSPECT_H

inline constexpr char TIMERS_CONTROL_TOPIC[] = "timers";

// Registers the handler; a broker without a control channel simply never calls it.
void registerTimersControlTopic();

#endif  // PLUGIN_INSPECT_H
