// Calls the frame makes into subsystems that are not built yet. Each is declared here and given
// a stand-in in pending.cpp; when its owner lands, the owner's header replaces the declaration
// and the stand-in goes.
#ifndef PLUGIN_PENDING_H
#define PLUGIN_PENDING_H

#include <cstdint>

#include "plugin/timer.h"
#include "shared/control.h"

// ---- Alarm thread ----
int createAlarmThread(nodeContext_t *contextP);

#endif  // PLUGIN_PENDING_H
