// Stand-ins for the calls of pending.h until their subsystems land; each says what it does for
// now. The frame's behaviour around them (message 19, thread stop, detach) is real.
#include "plugin/pending.h"

#include "runtime/retcodes.h"
