// The stand-in's script: one fact a line (README.md, "The script").
#pragma once

#include <string>
#include <vector>

namespace quor_standin {

struct ScriptEvent {
    int at_ms = 0;
    int direction = 0;  // 0 speaker, 1 microphone
    int kind = 0;
    int remove = -1;  // index of the device that goes, -1 none
    bool has_name = false;
    std::string name;  // the device added last
};

struct ScriptFailure {
    std::string operation;
    int code = 0;
    int times = -1;  // -1: every call
};

struct Script {
    bool mic_is_wav = false;
    double tone_hz = 1000.0;
    double tone_dbfs = -12.0;
    std::string mic_wav;
    int mic_wav_line = 0;
    std::string playout_wav;
    std::string calls_path;
    bool devices_listed = false;
    std::vector<std::string> mics{"Stand-in Microphone"};
    std::vector<std::string> speakers{"Stand-in Speaker"};
    std::vector<ScriptEvent> events;
    std::vector<ScriptFailure> failures;
    // The clock thread pauses stall_ms after every stall_every_ms of ticks,
    // then makes up the ticks it missed at once (0: never).
    int stall_every_ms = 0;
    int stall_ms = 0;
};

// Reads `path` into `script`. On a script it cannot use, false and
// "<file>:<line>: <reason>" in `error`.
bool LoadScript(const char* path, Script* script, std::string* error);

// Whether `operation` is a name of the call log that returns a result.
bool IsFailableOperation(const std::string& operation);

}  // namespace quor_standin
