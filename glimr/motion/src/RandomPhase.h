#pragma once

#include <cstdint>
#include <functional>

namespace glimr {

// The phase an analyser starts its random animation at: the system's random
// device modulo 100000, over 100000, so in [0, 1). Tests put a seeded source
// in the device's place (an empty function gives the device back); the one
// source serves every analyser.
using RandomPhaseSource = std::function<uint32_t()>;
void setRandomPhaseSource(RandomPhaseSource source);
float drawRandomPhase();

}  // namespace glimr
