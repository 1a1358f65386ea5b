// The stand-ins' script lines: words, key=value pairs and whole numbers.
#include "standin_script_line.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace quor_standin {

namespace {

// A plain linear scan over the few keys the caller names.
bool TakesRestOfLine(const std::string& key, std::initializer_list<const char*> restOfLineKeys) {
    for (const char* name : restOfLineKeys)
        if (key == name)
            return true;
    return false;
}

}  // namespace

bool SplitScriptLine(const std::string& text, std::initializer_list<const char*> restOfLineKeys,
                     ScriptLine* line, std::string* reason) {
    std::istringstream in(text);
    in >> line->word;
    std::string token;
    while (in >> token) {
        const auto eq = token.find('=');
        // eq == 0 rejects "=x". A trailing "=" is accepted as "key=" with an empty value.
        if (eq == std::string::npos || eq == 0) {
            *reason = "expected key=value, got \"" + token + "\"";
            return false;
        }
        const std::string key = token.substr(0, eq);
        std::string value = token.substr(eq + 1);
        if (TakesRestOfLine(key, restOfLineKeys)) {
            std::string rest;
            // Reads from just after the token, so the separating space is kept. For example,
            // "name=USB Mic" becomes "USB" plus " Mic", which gives "USB Mic".
            std::getline(in, rest);
            value += rest;
            while (!value.empty() &&
                   (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
                value.pop_back();
        }
        // Checked after the rest-of-line value is built, so a repeated key fails even when it
        // arrives with a long value.
        if (line->values.count(key)) {
            *reason = "key " + key + " given twice";
            return false;
        }
        line->values[key] = value;
    }
    return true;
}

bool ScriptInteger(const std::string& text, long low, long high, int* out) {
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    // strtol accepts leading white space and a sign, so " +7" gives 7. Trailing text such as "7x"
    // fails the end check, and overflow fails through errno.
    const long value = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value < low || value > high)
        return false;
    *out = static_cast<int>(value);
    return true;
}

}  // namespace quor_standin
