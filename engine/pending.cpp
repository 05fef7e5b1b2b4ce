// Stand-ins for the flags of pending.h until the segment control block's subsystem lands.
#include "engine/pending.h"

// No shared-storage exception has been raised.
int32_t sharedMemoryExceptionThrown = 0;
// This is a Unix-like platform.
int32_t platformIsUnix = 1;
