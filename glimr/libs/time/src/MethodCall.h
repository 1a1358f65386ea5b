#pragma once

// The profile registry's record is the one handed to the host with
// performance reports: one declaration, in the vocabulary folder.
#include "GlimrProfileRecord.h"
