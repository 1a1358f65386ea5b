#pragma once

// The logger's levels are those of the SDK's exported interface: one
// declaration, in the export folder.
#include "GlimrLogLevel.h"
