// What the timer engine uses of the segment control block and its process-wide flags, which the
// global storage work has not built yet. Each is declared here with a stand-in in pending.cpp;
// when that work lands, its header replaces these declarations and the stand-ins go.
#ifndef ENGINE_PENDING_H
#define ENGINE_PENDING_H

#include <cstdint>

#include "engine/instances.h"

// Set once a shared-storage failure has been raised as a broker exception.
extern int32_t sharedMemoryExceptionThrown;
// 1 on Unix-like platforms: the exceptions then carry the broker name as an insert.
extern int32_t platformIsUnix;

// Handles of the two anchor records inside the segment control block at a segment's start.
constexpr shmHandle_t GLOBAL_INDEX_ANCHOR_H = 4;
constexpr shmHandle_t DEAD_CHAIN_ANCHOR_H = 212;

#endif
