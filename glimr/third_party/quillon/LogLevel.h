#pragma once

// Levels of the effects SDK's log, shared with its exported interface (the
// host passes and receives them as plain integers).
enum LogLevel : int {
    kLogLevelDebug = 1,
    kLogLevelInfo = 2,
    kLogLevelEvent = 3,
    kLogLevelWarning = 4,
    kLogLevelError = 5,
};
