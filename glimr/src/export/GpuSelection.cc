// The two words dual-GPU display drivers look for in a program's exports
// (exported by their declaration in GlimrTypes.h).
#include "GlimrTypes.h"

extern "C" {
const uint32_t NvOptimusEnablement = 1;
const uint32_t AmdPowerXpressRequestHighPerformance = 1;
}
