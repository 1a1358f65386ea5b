// A JSON document from outside (a server's answer, an effect resource) read
// without recursion on the machine stack and with a bound on its nesting:
// rapidjson's iterative reader feeds the document through a handler that
// counts open arrays and objects and ends the parse at the bound, so no
// document can exhaust the stack here or in code that walks it later.
// Header only; each SDK wraps it with its own logging.
#pragma once

#include <rapidjson/document.h>
#include <rapidjson/encodedstream.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cstddef>
#include <cstdint>

namespace jsonbound {

// Hands the reader's events on to the document; refuses to open an array or
// object beyond `max_depth`, which ends the parse.
class NestingBound {
      public:
	NestingBound(rapidjson::Document &document, unsigned max_depth)
	    : document_(document), max_depth_(max_depth)
	{
	}
	bool tooDeep() const { return too_deep_; }

	using SizeType = rapidjson::SizeType;
	bool Null() { return document_.Null(); }
	bool Bool(bool b) { return document_.Bool(b); }
	bool Int(int i) { return document_.Int(i); }
	bool Uint(unsigned u) { return document_.Uint(u); }
	bool Int64(int64_t i) { return document_.Int64(i); }
	bool Uint64(uint64_t u) { return document_.Uint64(u); }
	bool Double(double d) { return document_.Double(d); }
	bool RawNumber(const char *s, SizeType n, bool copy)
	{
		return document_.RawNumber(s, n, copy);
	}
	bool String(const char *s, SizeType n, bool copy)
	{
		return document_.String(s, n, copy);
	}
	bool Key(const char *s, SizeType n, bool copy)
	{
		return document_.Key(s, n, copy);
	}
	bool StartObject() { return enter() && document_.StartObject(); }
	bool EndObject(SizeType members)
	{
		--depth_;
		return document_.EndObject(members);
	}
	bool StartArray() { return enter() && document_.StartArray(); }
	bool EndArray(SizeType elements)
	{
		--depth_;
		return document_.EndArray(elements);
	}

      private:
	bool enter()
	{
		if (depth_ >= max_depth_) {
			too_deep_ = true;
			return false;
		}
		++depth_;
		return true;
	}

	rapidjson::Document &document_;
	unsigned max_depth_;
	unsigned depth_ = 0;
	bool too_deep_ = false;
};

// What one parse found: rapidjson's result, and whether the bound ended it.
struct Outcome {
	rapidjson::ParseResult result;
	bool too_deep = false;
};

// Parses the `length` bytes at `text` into `document`; on failure the
// document is null and the outcome says why.
inline Outcome Parse(const char *text, size_t length,
		     rapidjson::Document &document, unsigned max_depth)
{
	Outcome outcome;
	// Document::Populate runs a generator: here one iterative parse.
	auto generator = [&](rapidjson::Document &target) {
		rapidjson::MemoryStream bytes(text, length);
		rapidjson::EncodedInputStream<rapidjson::UTF8<>,
					      rapidjson::MemoryStream>
			stream(bytes);
		rapidjson::Reader reader;
		NestingBound bound(target, max_depth);
		outcome.result = reader.Parse<rapidjson::kParseIterativeFlag>(
			stream, bound);
		outcome.too_deep = bound.tooDeep();
		return !outcome.result.IsError();
	};
	document.Populate(generator);
	if (outcome.result.IsError())
		document.SetNull();
	return outcome;
}

} // namespace jsonbound
