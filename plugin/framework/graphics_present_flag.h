// Whether the processor's Intel integrated graphics was found. Process-wide,
// 1 at load; the graphics-ratio constructor sets it to 1 when it finds an
// Intel graphics device, and nothing ever clears it. The turbo-profile item
// reads it in its constructor.
#pragma once
#include <stdint.h>

extern uint8_t GraphicsPresentFlag;
