// Parsing of JSON texts that come from outside the process (the address
// services' answers). The parser keeps its own stack instead of recursing on
// the machine's, and a text whose arrays and objects nest deeper than
// kZvfJsonMaxDepth is refused: no answer can exhaust the stack, here or in
// code that walks the document afterwards.
#pragma once

#include <rapidjson/document.h>

#include <cstddef>

// The services' answers nest three levels; anything near this bound is not
// an answer.
constexpr unsigned kZvfJsonMaxDepth = 128;

// Parses the `length` bytes at `text` into *doc. False, with a log line
// saying why and at which offset, when the text is not JSON or nests too
// deeply; *doc is then null.
bool zvf_parse_json(const char* text, size_t length, rapidjson::Document* doc);
