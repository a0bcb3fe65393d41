/*
 * Constant initialization makes the flag 1 before any constructor runs.
 */
#include "plugin/framework/graphics_present_flag.h"

constinit uint8_t GraphicsPresentFlag = 1;
