// The plug-in's entry point runs once per process; the tests of this folder that need its
// process-wide state (mutexes, factory, node classes) all get it from here.
#ifndef TESTS_ENGINE_PLUGIN_ONCE_H
#define TESTS_ENGINE_PLUGIN_ONCE_H

#include "broker/host.hpp"
#include "plugin/timer.h"

inline CciFactory *timerPlugin() {
  broker::setLogToStderr(false);
  static CciFactory *factory = bipGetMessageflowNodeFactory();
  return factory;
}

#endif
