// Bounded, non-recursive JSON parsing: rapidjson's iterative reader feeds the
// document through a handler that counts open arrays and objects and ends
// the parse at the bound.
#include "basic/zvf_json.h"

#include <rapidjson/encodedstream.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cstdint>

#include "basic/log/zvlog.h"

namespace {

const char kSource[] = "..\\..\\..\\cpp\\basic\\zvf_json";
#define FLOG(level, ...) zvf_log((level), kSource, __LINE__, __PRETTY_FUNCTION__, __VA_ARGS__)

using rapidjson::SizeType;

// Hands the reader's events on to the document; refuses to open an array or
// object beyond the bound, which ends the parse.
class NestingBound {
public:
    explicit NestingBound(rapidjson::Document& doc) : doc_(doc) {}
    bool tooDeep() const { return tooDeep_; }

    bool Null() { return doc_.Null(); }
    bool Bool(bool b) { return doc_.Bool(b); }
    bool Int(int i) { return doc_.Int(i); }
    bool Uint(unsigned u) { return doc_.Uint(u); }
    bool Int64(int64_t i) { return doc_.Int64(i); }
    bool Uint64(uint64_t u) { return doc_.Uint64(u); }
    bool Double(double d) { return doc_.Double(d); }
    bool RawNumber(const char* s, SizeType n, bool copy) { return doc_.RawNumber(s, n, copy); }
    bool String(const char* s, SizeType n, bool copy) { return doc_.String(s, n, copy); }
    bool Key(const char* s, SizeType n, bool copy) { return doc_.Key(s, n, copy); }
    bool StartObject() { return Enter() && doc_.StartObject(); }
    bool EndObject(SizeType members) {
        --depth_;
        return doc_.EndObject(members);
    }
    bool StartArray() { return Enter() && doc_.StartArray(); }
    bool EndArray(SizeType elements) {
        --depth_;
        return doc_.EndArray(elements);
    }

private:
    bool Enter() {
        if (depth_ >= kZvfJsonMaxDepth) {
            tooDeep_ = true;
            return false;
        }
        ++depth_;
        return true;
    }

    rapidjson::Document& doc_;
    unsigned depth_ = 0;
    bool tooDeep_ = false;
};

// The generator Document::Populate runs: one iterative parse of the text.
struct BoundedParse {
    const char* text;
    size_t length;
    rapidjson::ParseResult result;
    bool tooDeep = false;

    bool operator()(rapidjson::Document& doc) {
        rapidjson::MemoryStream bytes(text, length);
        rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> stream(bytes);
        rapidjson::Reader reader;
        NestingBound bound(doc);
        result = reader.Parse<rapidjson::kParseIterativeFlag>(stream, bound);
        tooDeep = bound.tooDeep();
        return !result.IsError();
    }
};

}  // namespace

bool zvf_parse_json(const char* text, size_t length, rapidjson::Document* doc) {
    BoundedParse parse{text, length, {}};
    doc->Populate(parse);
    if (!parse.result.IsError())
        return true;
    doc->SetNull();
    if (parse.tooDeep)
        FLOG(ZVLOG_ERROR, "json refused: nested deeper than %u levels at offset %zu",
             kZvfJsonMaxDepth, parse.result.Offset());
    else
        FLOG(ZVLOG_ERROR, "json parse error at offset %zu: %s", parse.result.Offset(),
             rapidjson::GetParseError_En(parse.result.Code()));
    return false;
}
