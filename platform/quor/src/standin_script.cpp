// Parsing of the stand-in's script. A line is a word and key=value words;
// name=, path= and text= take the rest of the line. Any line it cannot use
// makes the whole script unusable.
#include "standin_script.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "standin_script_line.h"

namespace quor_standin {
namespace {

// Operations of the call log that return a result, so that a scripted
// failure has something to change.
const char* const kFailable[] = {
    "initialise",
    "uninitialise",
    "start",
    "stop",
    "get_speaker_control",
    "get_mic_control",
    "play_network_frame",
    "enable_agc",
    "get_play_info_count",
    "get_play_info",
    "get_statistics",
    "register_callback",
    "unregister_callback",
    "stop_kind",
    "set_format",
    "mic_get_device_count",
    "mic_get_device_record",
    "mic_get_volume",
    "mic_get_level",
    "speaker_get_device_count",
    "speaker_get_device_record",
    "speaker_get_volume",
    "speaker_get_level",
};

// A script of more lines than this is not one of ours.
constexpr int kMaxLines = 10000;
// One day in milliseconds, 86,400,000, which fits in an int.
constexpr int kMaxEventMs = 24 * 3600 * 1000;

// The whole text must parse as one number. "12abc" fails the end check, an out-of-range value
// fails through errno, and NaN fails because every comparison with it is false.
bool Number(const std::string& text, double low, double high, double* out) {
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    if (errno != 0 || *end != '\0' || !(value >= low && value <= high))
        return false;
    *out = value;
    return true;
}

// Records which keys the word actually read, so that afterwards any key left unread counts as
// unknown.
class LineReader {
public:
    explicit LineReader(ScriptLine line) : line_(std::move(line)) {}

    bool Has(const char* key) const { return line_.values.count(key) != 0; }
    // A missing key is inserted with an empty value and returned. Checks such as Direction("") or
    // ScriptInteger("") then reject it, and the inserted key counts as used.
    const std::string& Get(const char* key) {
        used_.insert(key);
        return line_.values[key];
    }
    // Every key must be one the word takes.
    bool Unknown(std::string* reason) const {
        for (const auto& [key, value] : line_.values) {
            if (!used_.count(key)) {
                *reason = "unknown key " + key + " for " + line_.word;
                return true;
            }
        }
        return false;
    }

private:
    ScriptLine line_;
    std::set<std::string> used_;
};

// Maps mic to 1 and speaker to 0, the numbering ScriptEvent and the engine's device arrays use.
bool Direction(const std::string& text, int* out) {
    if (text == "mic") {
        *out = 1;
        return true;
    }
    if (text == "speaker") {
        *out = 0;
        return true;
    }
    return false;
}

// LoadScript ignores the returned bool and only tests whether reason is non-empty, so every
// failing path must set a non-empty reason. The pattern "return *reason = ..., false" does both at
// once.
bool ApplyLine(const ScriptLine& parsed, int number, Script* script, std::string* reason) {
    LineReader line(parsed);
    const std::string& word = parsed.word;
    if (word == "mic") {
        if (line.Has("tone")) {
            // The level goes back to -12 on each tone line, so a later tone line without level=
            // does not inherit an earlier level.
            double level = -12.0;
            if (!Number(line.Get("tone"), 1.0, 96000.0, &script->tone_hz))
                return *reason = "tone= wants a frequency in Hz", false;
            if (line.Has("level") && !Number(line.Get("level"), -150.0, 0.0, &level))
                return *reason = "level= wants dBFS from -150 to 0", false;
            script->tone_dbfs = level;
            script->mic_is_wav = false;
        } else if (line.Has("wav")) {
            script->mic_wav = line.Get("wav");
            script->mic_is_wav = true;
            script->mic_wav_line = number;
        } else {
            return *reason = "mic wants tone= or wav=", false;
        }
    } else if (word == "playout") {
        if (!line.Has("wav"))
            return *reason = "playout wants wav=", false;
        script->playout_wav = line.Get("wav");
    } else if (word == "calls") {
        // Has() alone would accept "path=", so an empty path is rejected explicitly.
        if (!line.Has("path") || line.Get("path").empty())
            return *reason = "calls wants path=", false;
        script->calls_path = line.Get("path");
    } else if (word == "device") {
        int direction = 0;
        if (!Direction(line.Get("dir"), &direction))
            return *reason = "dir= wants mic or speaker", false;
        if (!line.Has("name") || line.Get("name").empty())
            return *reason = "device wants name=", false;
        // The first device line drops both default lists. A script that lists only a microphone
        // therefore ends up with no speakers.
        if (!script->devices_listed) {
            script->devices_listed = true;
            script->mics.clear();
            script->speakers.clear();
        }
        (direction == 1 ? script->mics : script->speakers).push_back(line.Get("name"));
    } else if (word == "event") {
        ScriptEvent event;
        if (!ScriptInteger(line.Get("at_ms"), 0, kMaxEventMs, &event.at_ms))
            return *reason = "at_ms= wants milliseconds", false;
        if (!Direction(line.Get("dir"), &event.direction))
            return *reason = "dir= wants mic or speaker", false;
        if (!ScriptInteger(line.Get("kind"), 0, 2, &event.kind))
            return *reason = "kind= wants 0, 1 or 2", false;
        // When remove= is absent, the event keeps -1, meaning no device leaves.
        if (line.Has("remove") && !ScriptInteger(line.Get("remove"), 0, 1000, &event.remove))
            return *reason = "remove= wants a device index", false;
        if (line.Has("name")) {
            event.has_name = true;
            event.name = line.Get("name");
        }
        script->events.push_back(event);
    } else if (word == "fail") {
        ScriptFailure failure;
        failure.operation = line.Get("op");
        if (!IsFailableOperation(failure.operation))
            return *reason = "no operation with a result is called \"" + failure.operation + "\"",
                   false;
        // The lower bound stops one above INT_MIN. ScriptInteger compares in long before narrowing
        // to int.
        if (!ScriptInteger(line.Get("code"), -2147483647L, 2147483647L, &failure.code))
            return *reason = "code= wants an integer", false;
        // Without times=, the failure keeps -1 and applies to every call.
        if (line.Has("times") && !ScriptInteger(line.Get("times"), 1, 1000000, &failure.times))
            return *reason = "times= wants a count above 0", false;
        script->failures.push_back(failure);
    } else if (word == "stall") {
        // every_ms must be at least 20; each stall lasts from 1 to 10000 ms.
        if (!ScriptInteger(line.Get("every_ms"), 20, kMaxEventMs, &script->stall_every_ms))
            return *reason = "every_ms= wants milliseconds from 20", false;
        if (!ScriptInteger(line.Get("ms"), 1, 10000, &script->stall_ms))
            return *reason = "ms= wants milliseconds from 1 to 10000", false;
    } else {
        return *reason = "unknown line \"" + word + "\"", false;
    }
    return !line.Unknown(reason);
}

}  // namespace

bool IsFailableOperation(const std::string& operation) {
    for (const char* name : kFailable)
        if (operation == name)
            return true;
    return false;
}

// Fills script in place, so on failure it holds whatever the earlier lines already set.
bool LoadScript(const char* path, Script* script, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        *error = std::string(path) + ":0: cannot open";
        return false;
    }
    std::string text;
    int number = 0;
    while (std::getline(in, text)) {
        ++number;
        std::string reason;
        if (number > kMaxLines) {
            reason = "more than 10000 lines";
        } else {
            const auto first = text.find_first_not_of(" \t\r");
            if (first == std::string::npos || text[first] == '#')
                continue;
            ScriptLine line;
            // name, path and text keep their spaces up to the end of the line.
            if (SplitScriptLine(text, {"name", "path", "text"}, &line, &reason))
                ApplyLine(line, number, script, &reason);
        }
        if (!reason.empty()) {
            *error = std::string(path) + ":" + std::to_string(number) + ": " + reason;
            return false;
        }
    }
    return true;
}

}  // namespace quor_standin
