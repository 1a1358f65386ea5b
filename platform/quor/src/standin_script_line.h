// One line of a stand-in's script: a word, then key=value pairs separated
// by white space. A key named as taking the rest of the line (a path, a
// name) keeps its spaces up to the line's end, trailing white space cut.
// Shared with the audio hook stand-in, whose script reads the same way.
#pragma once

#include <initializer_list>
#include <map>
#include <string>

namespace quor_standin {

struct ScriptLine {
    std::string word;
    std::map<std::string, std::string> values;
};

// False with a reason for a token without "key=" or a key given twice.
bool SplitScriptLine(const std::string& text, std::initializer_list<const char*> restOfLineKeys,
                     ScriptLine* line, std::string* reason);

// A whole decimal integer within [low, high]; false for anything else.
bool ScriptInteger(const std::string& text, long low, long high, int* out);

}  // namespace quor_standin
