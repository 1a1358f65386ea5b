#pragma once

// Levels of the effects SDK's log. The host passes and receives them as plain
// integers (SetLevel, the log delegate); the SDK's logger uses the same
// numbers.
enum LogLevel : int {
    kLogLevelDebug = 1,
    kLogLevelInfo = 2,
    kLogLevelEvent = 3,
    kLogLevelWarning = 4,
    kLogLevelError = 5,
};
