// The hook stand-in's script: one fact a line (README.md, "The script").
#pragma once

#include <string>
#include <vector>

namespace audiohook_standin {

struct ScriptResult {
	std::string entry;
	int code = 0;
	int times = -1; // -1: every call
};

struct Script {
	std::string sound_wav; // empty: a hook adds silence
	std::string calls_path;
	std::vector<ScriptResult> results;
};

// Reads `path` into `script`. On a script it cannot use, false and
// "<file>:<line>: <reason>" in `error`.
bool LoadScript(const char *path, Script *script, std::string *error);

// Whether `entry` is an entry point that returns a result.
bool HasResult(const std::string &entry);

} // namespace audiohook_standin
