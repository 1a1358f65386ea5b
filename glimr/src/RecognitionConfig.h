#pragma once

// What the recogniser hands to the face tracker (detector::DetectorConfig,
// with the detector) and to the inference engine (kmn::KmnConfig, with its
// binding) when it sets them up. Paths are complete: the resource root
// followed directly by the user data's model strings.
#include "DetectorTypes.h"
#include "KmnConfig.h"
