// Bounded, non-recursive JSON parsing (common/jsonbound) with the SDK's
// log lines.
#include "basic/zvf_json.h"

#include <jsonbound/jsonbound.h>
#include <rapidjson/error/en.h>

#include "basic/log/zvlog.h"

namespace {

// Source tag for every log line; FLOG adds the line number and function name.
const char kSource[] = "..\\..\\..\\cpp\\basic\\zvf_json";
#define FLOG(level, ...) zvf_log((level), kSource, __LINE__, __PRETTY_FUNCTION__, __VA_ARGS__)

}  // namespace

bool zvf_parse_json(const char* text, size_t length, rapidjson::Document* doc) {
    // Parsing stops at kZvfJsonMaxDepth nesting levels; outcome tells a too-deep refusal apart
    // from a syntax error.
    const jsonbound::Outcome outcome = jsonbound::Parse(text, length, *doc, kZvfJsonMaxDepth);
    if (!outcome.result.IsError())
        return true;
    // Both log lines report the offset where parsing stopped.
    if (outcome.too_deep)
        FLOG(ZVLOG_ERROR, "json refused: nested deeper than %u levels at offset %zu",
             kZvfJsonMaxDepth, outcome.result.Offset());
    else
        FLOG(ZVLOG_ERROR, "json parse error at offset %zu: %s", outcome.result.Offset(),
             rapidjson::GetParseError_En(outcome.result.Code()));
    return false;
}
