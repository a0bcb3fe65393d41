// Group 0x13 chain (RGB LED switches; this group has no header).
#include "plugin/framework/chain.h"

// No rows yet: the chain builds nothing.
Initializer StartGroup13Chain() { return StartEmptyChain(); }
