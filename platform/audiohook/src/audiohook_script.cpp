// Parsing of the hook stand-in's script. A line is a word and key=value
// words; path= takes the rest of the line. Any line it cannot use makes
// the whole script unusable.
#include "audiohook_script.h"
#include "standin_script_line.h"

#include <fstream>
#include <map>
#include <sstream>

namespace audiohook_standin {
namespace {

// The entry points a "result" line may name: each exported one that returns an int.
const char *const kWithResult[] = {
	"HookSystem",
	"HookProcess",
	"HookProcessEx",
	"SystemHookabled",
	"IsCurrentXpHookSystem",
	"IsCurrentHookSystem",
	"GetLevel",
	"GetAccompanyHookVolume",
	"GetAccompanySystemVolume",
	"IsAccompanyEnable",
};

// A script of more lines than this is not one of ours.
constexpr int kMaxLines = 10000;

// Reports the first unknown key in the map's alphabetical order.
bool OnlyKeys(const std::map<std::string, std::string> &values,
	      std::initializer_list<const char *> allowed, std::string *reason)
{
	for (const auto &[key, value] : values) {
		bool known = false;
		for (const char *name : allowed)
			known = known || key == name;
		if (!known) {
			*reason = "unknown key " + key;
			return false;
		}
	}
	return true;
}

bool ParseLine(const std::string &text, Script *script, std::string *reason)
{
	quor_standin::ScriptLine line;
	if (!quor_standin::SplitScriptLine(text, {"path", "wav"}, &line,
					   reason))
		return false;
	const std::string &word = line.word;
	std::map<std::string, std::string> &values = line.values;
	if (word == "sound") {
		if (!OnlyKeys(values, {"wav"}, reason))
			return false;
		// operator[] inserts an empty value for a missing key, so a missing wav= and an empty one
		// are rejected alike.
		if (values["wav"].empty())
			return *reason = "sound wants wav=", false;
		script->sound_wav = values["wav"];
		return true;
	}
	if (word == "calls") {
		if (!OnlyKeys(values, {"path"}, reason))
			return false;
		if (values["path"].empty())
			return *reason = "calls wants path=", false;
		script->calls_path = values["path"];
		return true;
	}
	if (word == "result") {
		if (!OnlyKeys(values, {"op", "code", "times"}, reason))
			return false;
		ScriptResult result;
		// A missing op= becomes "", which no entry point has, and is rejected below.
		result.entry = values["op"];
		if (!HasResult(result.entry))
			return *reason =
				       "no entry point with a result named \"" +
				       result.entry + "\"",
			       false;
		if (!quor_standin::ScriptInteger(values["code"], -2147483647L,
						 2147483647L, &result.code))
			return *reason = "result wants code=<integer>", false;
		// times= is optional; without it the count keeps ScriptResult's default.
		if (values.count("times") != 0 &&
		    !quor_standin::ScriptInteger(values["times"], 1,
						 1000000000L, &result.times))
			return *reason = "times wants a count of 1 or more",
			       false;
		// Order matters: with "result op=GetLevel code=5 times=2" followed by "result op=GetLevel
		// code=7", GetLevel returns 5, 5, then 7.
		script->results.push_back(result);
		return true;
	}
	*reason = "unknown word \"" + word + "\"";
	return false;
}

} // namespace

bool HasResult(const std::string &entry)
{
	for (const char *name : kWithResult)
		if (entry == name)
			return true;
	return false;
}

bool LoadScript(const char *path, Script *script, std::string *error)
{
	std::ifstream in(path);
	if (!in) {
		*error = std::string(path) + ":0: cannot open the script";
		return false;
	}
	std::string text;
	int number = 0;
	while (std::getline(in, text)) {
		++number;
		if (number > kMaxLines) {
			*error = std::string(path) + ":" +
				 std::to_string(number) + ": too many lines";
			return false;
		}
		// Blank lines and lines starting with '#' after leading blanks are skipped but still
		// counted.
		const auto first = text.find_first_not_of(" \t\r");
		if (first == std::string::npos || text[first] == '#')
			continue;
		std::string reason;
		if (!ParseLine(text, script, &reason)) {
			*error = std::string(path) + ":" +
				 std::to_string(number) + ": " + reason;
			return false;
		}
	}
	return true;
}

} // namespace audiohook_standin
