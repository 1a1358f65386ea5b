// The HTTP/RTSP request parser: requests and their items, errors, limits,
// chunked bodies, responses, and the same results however the input is cut.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "parser_record.h"
#include "request_parser.h"

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One message rebuilt from a record's events. The url, headers and body come from data events; the
// remaining fields come from the 'C' summary.
struct Message {
	int method = -1;
	std::string url, status;
	int major = 0, minor = 0, status_code = 0;
	Headers headers;
	std::string body;
	int keep_alive = 0, upgrade = 0;
	// Holds the kinds from this message's 'B' up to its 'C'.
	std::string events; // kinds in order, for the callback sequence
};

// The outcome of a whole run. events spans every message, including one left unfinished.
struct Parse {
	int error = HPE_OK;
	size_t consumed = 0;
	int eof_result = -1;
	std::vector<Message> messages;
	std::string events;
};

// Runs parse_record_run with the given cuts and folds its events into messages. A message is
// pushed only at its 'C', so one cut off by an error or by the end of input does not appear in
// messages.
Parse parse(const std::string &input,
	    request_parser_type type = REQUEST_PARSER_REQUEST,
	    std::vector<size_t> cuts = {})
{
	parse_record r;
	parse_record_init(&r);
	parse_record_run(&r, type, input.data(), input.size(), cuts.data(),
			 cuts.size());
	Parse out;
	out.error = r.errno_value;
	out.consumed = r.consumed;
	out.eof_result = r.eof_result;
	Message m;
	for (size_t i = 0; i < r.count; i++) {
		const parse_event &e = r.events[i];
		// Empty events use "" because the pool may be unallocated.
		std::string bytes = e.len ? std::string(r.pool + e.off, e.len)
					  : "";
		out.events += e.kind;
		// The kind is appended before the switch. At 'B' the message is reset, which also clears
		// events, so "B" is put back.
		m.events += e.kind;
		switch (e.kind) {
		case 'B':
			m = Message();
			m.events = "B";
			break;
		case 'U':
			m.url = bytes;
			break;
		case 'S':
			m.status = bytes;
			break;
		case 'F':
			m.headers.emplace_back(bytes, "");
			break;
		case 'V':
			// Relies on the parser reporting every value after its field. A 'V' with no 'F' before
			// it would call back() on an empty vector.
			m.headers.back().second = bytes;
			break;
		case 'D':
			m.body += bytes;
			break;
		case 'C':
			m.method = e.method;
			m.major = e.http_major;
			m.minor = e.http_minor;
			m.status_code = e.status_code;
			m.keep_alive = e.keep_alive;
			m.upgrade = e.upgrade;
			out.messages.push_back(m);
			break;
		}
	}
	parse_record_free(&r);
	return out;
}

// Turns an error code into its name, so failed assertions print a readable name.
std::string error_name(int e)
{
	return request_parser_errno_name(e);
}

// Every way of cutting the input in two, and byte by byte, reports the
// same items, callbacks and outcome as one piece.
void expect_split_invariant(const std::string &input,
			    request_parser_type type = REQUEST_PARSER_REQUEST)
{
	parse_record whole;
	parse_record_init(&whole);
	parse_record_run(&whole, type, input.data(), input.size(), nullptr, 0);
	// Every two-piece cut is tried. The loop stops at the first differing cut to keep the failure
	// output short.
	for (size_t cut = 1; cut < input.size(); cut++) {
		parse_record r;
		parse_record_init(&r);
		parse_record_run(&r, type, input.data(), input.size(), &cut, 1);
		const char *diff = parse_record_compare(&whole, &r);
		EXPECT_EQ(nullptr, diff) << "cut at " << cut << ": "
					 << (diff ? diff : "") << "\n"
					 << input;
		parse_record_free(&r);
		if (diff)
			break;
	}
	// One more run feeds the whole input one byte per piece.
	std::vector<size_t> cuts;
	for (size_t i = 1; i < input.size(); i++)
		cuts.push_back(i);
	parse_record r;
	parse_record_init(&r);
	parse_record_run(&r, type, input.data(), input.size(), cuts.data(),
			 cuts.size());
	const char *diff = parse_record_compare(&whole, &r);
	EXPECT_EQ(nullptr, diff)
		<< "byte by byte: " << (diff ? diff : "") << "\n"
		<< input;
	parse_record_free(&r);
	parse_record_free(&whole);
}

// One well-formed request and the single message it must yield.
struct RequestCase {
	const char *name;
	std::string input;
	int method;
	std::string url;
	int major, minor;
	Headers headers;
	std::string body;
};

// Built once and shared by the reading test and the cutting test.
const std::vector<RequestCase> &request_cases()
{
	// clang-format off
	static const std::vector<RequestCase> cases = {
		{"rtsp setup",
		 "SETUP rtsp://192.168.1.20/1563853415373217826 RTSP/1.0\r\n"
		 "Content-Length: 4\r\nContent-Type: application/x-apple-binary-plist\r\n"
		 "CSeq: 3\r\nDACP-ID: 14413BE4996FEA4D\r\n\r\nbpli",
		 REQUEST_METHOD_SETUP, "rtsp://192.168.1.20/1563853415373217826", 1, 0,
		 {{"Content-Length", "4"},
		  {"Content-Type", "application/x-apple-binary-plist"},
		  {"CSeq", "3"},
		  {"DACP-ID", "14413BE4996FEA4D"}},
		 "bpli"},
		{"get info", "GET /info HTTP/1.1\r\nCSeq: 0\r\nUser-Agent: AirPlay/381.13\r\n\r\n",
		 REQUEST_METHOD_GET, "/info", 1, 1,
		 {{"CSeq", "0"}, {"User-Agent", "AirPlay/381.13"}}, ""},
		{"post pair-setup with body",
		 std::string("POST /pair-setup RTSP/1.0\r\nContent-Length: 32\r\n"
			     "Content-Type: application/octet-stream\r\nCSeq: 1\r\n\r\n") +
			 std::string(32, '\x01'),
		 REQUEST_METHOD_POST, "/pair-setup", 1, 0,
		 {{"Content-Length", "32"}, {"Content-Type", "application/octet-stream"}, {"CSeq", "1"}},
		 std::string(32, '\x01')},
		{"set_parameter", "SET_PARAMETER rtsp://h/s RTSP/1.0\r\nCSeq: 9\r\nContent-Length: 0\r\n\r\n",
		 REQUEST_METHOD_SET_PARAMETER, "rtsp://h/s", 1, 0,
		 {{"CSeq", "9"}, {"Content-Length", "0"}}, ""},
		{"any protocol of R, four bytes, 1.0", "TEARDOWN /x Rabcd1.0\r\n\r\n",
		 REQUEST_METHOD_TEARDOWN, "/x", 1, 0, {}, ""},
		{"bare line feeds", "FLUSH /f RTSP/1.0\nCSeq: 4\nRTP-Info: seq=1\n\n",
		 REQUEST_METHOD_FLUSH, "/f", 1, 0, {{"CSeq", "4"}, {"RTP-Info", "seq=1"}}, ""},
		{"http/0.9 line", "GET /old\r\n\r\n", REQUEST_METHOD_GET, "/old", 0, 9, {}, ""},
		{"spaces around the target", "RECORD   /r   RTSP/1.0\r\n\r\n", REQUEST_METHOD_RECORD,
		 "/r", 1, 0, {}, ""},
		{"absolute url with user, port, query and fragment",
		 "GET http://u:p@example.com:8080/a/b?x=1&y=?#frag HTTP/1.1\r\n\r\n",
		 REQUEST_METHOD_GET, "http://u:p@example.com:8080/a/b?x=1&y=?#frag", 1, 1, {}, ""},
		{"asterisk", "OPTIONS * RTSP/1.0\r\nCSeq: 2\r\n\r\n", REQUEST_METHOD_OPTIONS, "*", 1,
		 0, {{"CSeq", "2"}}, ""},
		{"connect takes an authority", "CONNECT example.com:443 HTTP/1.1\r\n\r\n",
		 REQUEST_METHOD_CONNECT, "example.com:443", 1, 1, {}, ""},
		{"url bytes above 127", "GET /caf\xc3\xa9 HTTP/1.1\r\n\r\n", REQUEST_METHOD_GET,
		 "/caf\xc3\xa9", 1, 1, {}, ""},
		{"empty value, tabs and trailing text",
		 "ANNOUNCE /a RTSP/1.0\r\nX-Empty:\r\nX-Tabs:\t \tv a l\t\r\nX-Latin: \xe9t\xe9\r\n\r\n",
		 REQUEST_METHOD_ANNOUNCE, "/a", 1, 0,
		 {{"X-Empty", ""}, {"X-Tabs", "v a l\t"}, {"X-Latin", "\xe9t\xe9"}}, ""},
		{"folded value", "DESCRIBE /d RTSP/1.0\r\nX-Long: first\r\n  second\r\n\tthird\r\n\r\n",
		 REQUEST_METHOD_DESCRIBE, "/d", 1, 0, {{"X-Long", "first  second\tthird"}}, ""},
		{"chunked body",
		 "POST /upload HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
		 "5\r\nhello\r\n1A;name=value\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\nX-Trailer: t\r\n\r\n",
		 REQUEST_METHOD_POST, "/upload", 1, 1,
		 {{"Transfer-Encoding", "chunked"}, {"X-Trailer", "t"}},
		 "helloabcdefghijklmnopqrstuvwxyz"},
		{"get_parameter with text body",
		 "GET_PARAMETER rtsp://h/s RTSP/1.0\r\nContent-Type: text/parameters\r\n"
		 "Content-Length: 8\r\n\r\nvolume\r\n",
		 REQUEST_METHOD_GET_PARAMETER, "rtsp://h/s", 1, 0,
		 {{"Content-Type", "text/parameters"}, {"Content-Length", "8"}}, "volume\r\n"},
	};
	// clang-format on
	return cases;
}

TEST(RequestParser, ReadsHttpAndRtspRequests)
{
	for (const auto &c : request_cases()) {
		SCOPED_TRACE(c.name);
		Parse p = parse(c.input);
		// ASSERT, because the field checks below mean nothing after an error.
		ASSERT_EQ("HPE_OK", error_name(p.error));
		EXPECT_EQ(c.input.size(), p.consumed);
		// after CONNECT the rest belongs to the caller: no end-of-input
		// call
		EXPECT_EQ(c.method == REQUEST_METHOD_CONNECT ? -1 : 0,
			  p.eof_result);
		ASSERT_EQ(1u, p.messages.size());
		const Message &m = p.messages[0];
		EXPECT_EQ(c.method, m.method);
		EXPECT_STREQ(request_parser_method_name(c.method),
			     request_parser_method_name(m.method));
		EXPECT_EQ(c.url, m.url);
		EXPECT_EQ(c.major, m.major);
		EXPECT_EQ(c.minor, m.minor);
		EXPECT_EQ(c.headers, m.headers);
		EXPECT_EQ(c.body, m.body);
	}
}

TEST(RequestParser, KnowsEveryMethodAndNothingElse)
{
	// Method codes 0 to 44 each round-trip: the name parses back to the same code. Codes outside
	// that range give "<unknown>".
	for (int i = 0; i <= 44; i++) {
		std::string name = request_parser_method_name(i);
		Parse p = parse(name + " / RTSP/1.0\r\n\r\n");
		ASSERT_EQ("HPE_OK", error_name(p.error)) << name;
		ASSERT_EQ(1u, p.messages.size());
		EXPECT_EQ(i, p.messages[0].method) << name;
	}
	EXPECT_STREQ("<unknown>", request_parser_method_name(45));
	EXPECT_STREQ("<unknown>", request_parser_method_name(-1));

	struct {
		std::string line;
		size_t offset; // of the offending byte
			       // clang-format off
	} invalid[] = {
		{"SETUP_X / RTSP/1.0", 5},
		{"FLUSHED / RTSP/1.0", 5},
		{"GETX / HTTP/1.1", 3},
		{"get / HTTP/1.1", 0},
		{"EXTRA / HTTP/1.1", 0},
		{"SET_PARAMETERS / RTSP/1.0", 13},
		{"PO / HTTP/1.1", 2},
		{"M-SEARCHX * HTTP/1.1", 8},
		{"1GET / HTTP/1.1", 0},
		{std::string("GE\0T / HTTP/1.1", 15), 2},
		{"TEARDOWN_ / RTSP/1.0", 8},
	};
	// clang-format on
	for (const auto &c : invalid) {
		// consumed is the offset of the first byte that no method name can continue with. For
		// "GETX" that is 3, the X.
		Parse p = parse(c.line + "\r\n\r\n");
		EXPECT_EQ("HPE_INVALID_METHOD", error_name(p.error)) << c.line;
		EXPECT_EQ(c.offset, p.consumed) << c.line;
	}
}

TEST(RequestParser, RefusesMalformedRequests)
{
	struct {
		const char *name;
		std::string input;
		const char *error;
		size_t offset;
		// clang-format off
	} cases[] = {
		{"protocol starting with X", "GET / XTTP/1.1\r\n\r\n", "HPE_INVALID_CONSTANT", 6},
		{"letter for a version digit", "GET / HTTP/x.1\r\n\r\n", "HPE_INVALID_VERSION", 11},
		{"two-digit major", "GET / HTTP/11.1\r\n\r\n", "HPE_INVALID_VERSION", 12},
		{"text after the version", "GET / HTTP/1.1x\r\n\r\n", "HPE_INVALID_VERSION", 14},
		{"CR without LF", "GET / HTTP/1.1\rX\r\n\r\n", "HPE_LF_EXPECTED", 15},
		{"control byte in the path", "GET /a\x01 HTTP/1.1\r\n\r\n", "HPE_INVALID_URL", 6},
		{"broken schema", "GET http:/x HTTP/1.1\r\n\r\n", "HPE_INVALID_URL", 10},
		{"target ends before its host", "GET http:// HTTP/1.1\r\n\r\n", "HPE_INVALID_URL", 11},
		{"two @ in the authority", "GET http://a@b@c/ HTTP/1.1\r\n\r\n", "HPE_INVALID_URL", 14},
		{"no target", "GET \r\n\r\n", "HPE_INVALID_URL", 4},
		{"bad byte in a name", "GET / HTTP/1.1\r\nBad(Name): 1\r\n\r\n", "HPE_INVALID_HEADER_TOKEN", 19},
		{"control byte in a value", "GET / HTTP/1.1\r\nX: a\x01" "b\r\n\r\n", "HPE_INVALID_HEADER_TOKEN", 20},
		{"DEL in a value", "GET / HTTP/1.1\r\nX: a\x7f\r\n\r\n", "HPE_INVALID_HEADER_TOKEN", 20},
		{"CR inside a value", "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", "HPE_LF_EXPECTED", 21},
		{"empty name", "GET / HTTP/1.1\r\n: v\r\n\r\n", "HPE_INVALID_HEADER_TOKEN", 16},
		{"digit after a space in a length", "POST / HTTP/1.1\r\nContent-Length: 12 3\r\n\r\n",
		 "HPE_INVALID_CONTENT_LENGTH", 36},
		{"a length continued on a folded line",
		 "POST / HTTP/1.1\r\nContent-Length: 1\r\n 2\r\n\r\n", "HPE_INVALID_CONTENT_LENGTH", 37},
		{"letter in a length", "POST / HTTP/1.1\r\nContent-Length: 1a\r\n\r\n",
		 "HPE_INVALID_CONTENT_LENGTH", 34},
		{"empty length", "POST / HTTP/1.1\r\nContent-Length: \r\n\r\n",
		 "HPE_INVALID_CONTENT_LENGTH", 35},
		{"length beyond 64 bits", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n",
		 "HPE_INVALID_CONTENT_LENGTH", 52},
		{"length equal to the no-length mark",
		 "POST / HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\n",
		 "HPE_INVALID_CONTENT_LENGTH", 52},
		{"second length", "POST / HTTP/1.1\r\nContent-Length: 1\r\ncontent-length: 1\r\n\r\nx",
		 "HPE_UNEXPECTED_CONTENT_LENGTH", 50},
		{"length and chunked", "POST / HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
		 "HPE_UNEXPECTED_CONTENT_LENGTH", 65},
		{"bad chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\ng\r\n",
		 "HPE_INVALID_CHUNK_SIZE", 47},
		{"chunk size beyond 64 bits",
		 "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n",
		 "HPE_INVALID_CONTENT_LENGTH", 63},
		{"chunk without its line end",
		 "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n",
		 "HPE_LF_EXPECTED", 51},
	};
	// clang-format on
	for (const auto &c : cases) {
		// Each refused input must also give the same error and offset under every cut.
		Parse p = parse(c.input);
		EXPECT_EQ(c.error, error_name(p.error)) << c.name;
		EXPECT_EQ(c.offset, p.consumed) << c.name;
		expect_split_invariant(c.input);
	}

	// Tolerated with lenient_headers.
	request_parser_t parser;
	request_parser_settings_t settings;
	// No callbacks are installed, so only the outcome is checked.
	request_parser_settings_init(&settings);
	request_parser_init(&parser, REQUEST_PARSER_REQUEST);
	// With lenient_headers set, the control byte and DEL that the strict cases above refuse in a
	// value are accepted.
	parser.lenient_headers = 1;
	std::string input = "GET / HTTP/1.1\r\nX: a\x01\x7f"
			    "b\r\n\r\n";
	EXPECT_EQ(input.size(),
		  request_parser_execute(&parser, &settings, input.data(),
					 input.size()));
	EXPECT_EQ(HPE_OK, parser.http_errno);
}

TEST(RequestParser, ErrorsStickUntilTheParserIsReset)
{
	request_parser_t parser;
	request_parser_settings_t settings;
	request_parser_settings_init(&settings);
	request_parser_init(&parser, REQUEST_PARSER_REQUEST);
	std::string bad = "BAD / HTTP/1.1\r\n\r\n",
		    good = "GET / HTTP/1.1\r\n\r\n";
	// Only one byte is taken before the method is refused.
	EXPECT_EQ(1u, request_parser_execute(&parser, &settings, bad.data(),
					     bad.size()));
	EXPECT_EQ(HPE_INVALID_METHOD, parser.http_errno);
	// Once in error, the parser takes no bytes, not even at the end of input, and keeps the error.
	// Only request_parser_init clears it.
	EXPECT_EQ(0u, request_parser_execute(&parser, &settings, good.data(),
					     good.size()));
	EXPECT_EQ(0u, request_parser_execute(&parser, &settings, nullptr, 0));
	EXPECT_EQ(HPE_INVALID_METHOD, parser.http_errno);
	request_parser_init(&parser, REQUEST_PARSER_REQUEST);
	EXPECT_EQ(good.size(),
		  request_parser_execute(&parser, &settings, good.data(),
					 good.size()));
	EXPECT_EQ(HPE_OK, parser.http_errno);
}

TEST(RequestParser, HeaderLimitCountsStartLineAndHeadersButNotBodies)
{
	const std::string head = "POST / RTSP/1.0\r\nX: ";
	const std::string tail = "\r\nContent-Length: 100000\r\n\r\n";
	std::string body(100000, 'b');
	// Three totals one apart. fits is computed from REQUEST_PARSER_MAX_HEADER_SIZE, so each total
	// is checked on whichever side of the limit it lands.
	for (size_t total : {(size_t)81919, (size_t)81920, (size_t)81921}) {
		// The filler makes head (20 bytes) + filler + tail (28 bytes) exactly total. For 81920 the
		// filler is 81872 bytes.
		std::string input =
			head +
			std::string(total - head.size() - tail.size(), 'v') +
			tail;
		ASSERT_EQ(total, input.size());
		input += body;
		bool fits = total <= REQUEST_PARSER_MAX_HEADER_SIZE;
		// Seeded from total, so the cuts are the same on every run. Attempt 0 uses one piece. The
		// others place the first cut within 5000 bytes and the next ones up to 20000 apart, so the
		// limit is crossed inside different pieces.
		std::mt19937 rng((unsigned)total);
		for (int attempt = 0; attempt < 4; attempt++) {
			std::vector<size_t> cuts;
			if (attempt > 0)
				for (size_t c = rng() % 5000 + 1;
				     c < input.size(); c += rng() % 20000 + 1)
					cuts.push_back(c);
			Parse p = parse(input, REQUEST_PARSER_REQUEST, cuts);
			SCOPED_TRACE("header bytes " + std::to_string(total) +
				     ", pieces " +
				     std::to_string(cuts.size() + 1));
			if (fits) {
				ASSERT_EQ("HPE_OK", error_name(p.error));
				ASSERT_EQ(1u, p.messages.size());
				EXPECT_EQ(body.size(),
					  p.messages[0].body.size());
			} else {
				EXPECT_EQ("HPE_HEADER_OVERFLOW",
					  error_name(p.error));
				// An overflow stops exactly at the limit, however the input was cut.
				EXPECT_EQ(REQUEST_PARSER_MAX_HEADER_SIZE,
					  p.consumed);
			}
		}
	}

	// Each chunk-size line has a limit of its own.
	std::string chunked =
		"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
	// Each size line is "1;" + 81916 bytes + CRLF, 81920 bytes in all. Two such chunks pass, but
	// one with 81917 bytes overflows, so the count starts again for each chunk-size line.
	std::string chunk = "1;" + std::string(81916, 'p') + "\r\nx\r\n";
	Parse ok = parse(chunked + chunk + chunk + "0\r\n\r\n");
	EXPECT_EQ("HPE_OK", error_name(ok.error));
	Parse over = parse(chunked + "1;" + std::string(81917, 'p') +
			   "\r\nx\r\n0\r\n\r\n");
	EXPECT_EQ("HPE_HEADER_OVERFLOW", error_name(over.error));
}

TEST(RequestParser, ReportsChunkedBodiesChunkByChunk)
{
	std::string input =
		"PUT /c HTTP/1.1\r\ntransfer-encoding:  Chunked \r\n\r\n"
		"3\r\nabc\r\n2 ; ext\r\nde\r\n0\r\nX-Sum: 5\r\nX-Other: y\r\n\r\n";
	// The coding has two spaces before it, a space after it, and a capital C, and is still read as
	// chunked.
	Parse p = parse(input);
	ASSERT_EQ("HPE_OK", error_name(p.error));
	// begin, url, one header, headers done, two chunks, the last (empty)
	// chunk with its trailer, the trailer's end, message done
	EXPECT_EQ("BUFVHhDchDchFVFVcC", p.events);
	ASSERT_EQ(1u, p.messages.size());
	EXPECT_EQ("abcde", p.messages[0].body);
	expect_split_invariant(input);
}

// A request whose body another reader on its path could frame differently
// is refused, where the parser first knows it: white space before a
// header's colon ("Content-Length :" is no length to one reader and the
// length to another), or a transfer coding that is not exactly "chunked".
TEST(RequestParser, RefusesRequestsThatReadersCouldFrameDifferently)
{
	// Offsets are counted from the start of the request. For "Content-Length : 23", 26 + 14 is the
	// space and 41 is the colon where the refusal happens.
	const std::string post = "POST / HTTP/1.1\r\nCSeq: 1\r\n"; // 26 bytes
	struct {
		const char *name;
		std::string input;
		size_t offset;
		// clang-format off
	} refused[] = {
		{"space before the colon of a length", post + "Content-Length : 23\r\n\r\n", 41},
		{"two spaces before the colon", post + "Content-Length  : 2\r\n\r\n", 42},
		{"space before the colon of any header", "OPTIONS * RTSP/1.0\r\nCSeq : 1\r\n\r\n", 25},
		{"a space before the colon of a trailer field",
		 post + "Transfer-Encoding: chunked\r\n\r\n0\r\nX-Sum : 1\r\n\r\n", 65},
		{"chunked last in a list", post + "Transfer-Encoding: gzip, chunked\r\n\r\n", 45},
		{"chunked first in a list", post + "Transfer-Encoding: chunked, gzip\r\n\r\n", 52},
		{"chunked twice in a list", post + "Transfer-Encoding: chunked,chunked\r\n\r\n", 52},
		{"another coding", post + "Transfer-Encoding: gzip\r\n\r\n", 45},
		{"chunked run on", post + "Transfer-Encoding: chunkedx\r\n\r\n", 52},
		{"chunked and a word", post + "Transfer-Encoding: chunked x\r\n\r\n", 53},
		{"chunked cut short", post + "Transfer-Encoding: chunk\r\n\r\n", 52},
		{"an empty coding", post + "Transfer-Encoding: \r\n\r\n", 47},
		{"a second Transfer-Encoding header",
		 post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", 71},
		{"a coding continued on a folded line",
		 post + "Transfer-Encoding: chunked\r\n ,gzip\r\n\r\n", 55},
	};
	// clang-format on
	for (const auto &c : refused) {
		Parse p = parse(c.input);
		// A refused request reaches no completion, so no message is recorded.
		EXPECT_EQ("HPE_STRICT", error_name(p.error)) << c.name;
		EXPECT_EQ(c.offset, p.consumed) << c.name;
		EXPECT_TRUE(p.messages.empty()) << c.name;
		expect_split_invariant(c.input);
	}

	// Still read: a space inside a name, and "chunked" in any case with
	// spaces around it.
	std::string spaced = post + "X Name: v\r\n\r\n";
	// A space inside a name is kept as part of the name.
	Parse inside = parse(spaced);
	ASSERT_EQ("HPE_OK", error_name(inside.error));
	ASSERT_EQ(1u, inside.messages.size());
	EXPECT_EQ("X Name", inside.messages[0].headers.back().first);
	expect_split_invariant(spaced);
	// Upper case and surrounding spaces still select chunked framing.
	std::string chunked =
		post +
		"Transfer-Encoding:  CHUNKED  \r\n\r\n3\r\nabc\r\n0\r\n\r\n";
	Parse upper = parse(chunked);
	ASSERT_EQ("HPE_OK", error_name(upper.error));
	ASSERT_EQ(1u, upper.messages.size());
	EXPECT_EQ("abc", upper.messages[0].body);
}

// A response is not refused for either: a name with a space before its
// colon frames nothing, and the last transfer coding decides whether the
// body is chunked or runs to the end of the stream.
TEST(RequestParser, ResponsesAreFramedByTheirLastTransferCoding)
{
	const std::string chunks = "3\r\nabc\r\n0\r\n\r\n";
	struct {
		const char *name;
		std::string headers;
		std::string body;
		// clang-format off
	} cases[] = {
		{"space before a length's colon", "Content-Length : 3\r\n", chunks},
		{"chunked last", "Transfer-Encoding: gzip, chunked\r\n", "abc"},
		{"chunked in the last of two headers",
		 "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "abc"},
		{"chunked first", "Transfer-Encoding: chunked, gzip\r\n", chunks},
		{"chunked in the first of two headers",
		 "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", chunks},
		{"chunked run on", "Transfer-Encoding: chunkedx\r\n", chunks},
	};
	// clang-format on
	for (const auto &c : cases) {
		// Every case ends with the same chunked bytes. When framing is not chunked, the body runs
		// to the end of the stream and includes those bytes verbatim.
		std::string input =
			"HTTP/1.1 200 OK\r\n" + c.headers + "\r\n" + chunks;
		Parse p = parse(input, REQUEST_PARSER_RESPONSE);
		ASSERT_EQ("HPE_OK", error_name(p.error)) << c.name;
		// a body to the end of the stream completes at its end
		ASSERT_EQ(1u, p.messages.size()) << c.name;
		EXPECT_EQ(c.body, p.messages[0].body) << c.name;
		expect_split_invariant(input, REQUEST_PARSER_RESPONSE);
	}
}

TEST(RequestParser, ParsesPipelinedRequestsAndSkipsBlankLinesBetween)
{
	// The blank lines before a request and between requests produce no messages. The three
	// requests follow each other with no gap.
	std::string input =
		"\r\n\r\nOPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n"
		"\r\nPOST /fp-setup RTSP/1.0\r\nCSeq: 2\r\nContent-Length: 3\r\n\r\nxyz"
		"GET /info HTTP/1.1\r\n\r\n";
	Parse p = parse(input);
	ASSERT_EQ("HPE_OK", error_name(p.error));
	ASSERT_EQ(3u, p.messages.size());
	EXPECT_EQ(REQUEST_METHOD_OPTIONS, p.messages[0].method);
	EXPECT_EQ("xyz", p.messages[1].body);
	EXPECT_EQ("/info", p.messages[2].url);
	expect_split_invariant(input);
}

TEST(RequestParser, SameItemsWhereverTheInputIsCut)
{
	for (const auto &c : request_cases()) {
		SCOPED_TRACE(c.name);
		expect_split_invariant(c.input);
	}
	// After the upgrade completes, the run stops, so the raw bytes after it are never parsed under
	// any cut.
	expect_split_invariant(
		"GET / HTTP/1.1\r\nConnection: keep-alive, Upgrade\r\n"
		"Upgrade: websocket\r\n\r\nraw bytes after the upgrade");
	expect_split_invariant(
		"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nto the end",
		REQUEST_PARSER_RESPONSE);
}

TEST(RequestParser, KeepAliveAndUpgrade)
{
	struct {
		std::string input;
		int keep_alive, upgrade;
		// The upgrade rows stop right after the headers. For the websocket row, 18 + 21 + 20 + 2 =
		// 61, leaving "RAW" to the caller.
		size_t consumed; // 0: everything
				 // clang-format off
	} cases[] = {
		{"GET / HTTP/1.1\r\n\r\n", 1, 0, 0},
		{"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", 0, 0, 0},
		{"GET / HTTP/1.1\r\nConnection: Keep-Alive , CLOSE\r\n\r\n", 0, 0, 0},
		{"GET / HTTP/1.1\r\nConnection: keep-alive,\r\n close\r\n\r\n", 0, 0, 0},
		{"GET / HTTP/1.0\r\n\r\n", 0, 0, 0},
		{"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 1, 0, 0},
		{"GET / HTTP/1.0\r\nProxy-Connection: keep-alive\r\n\r\n", 1, 0, 0},
		{"GET / HTTP/1.0\r\nConnection: keep-alivex\r\n\r\n", 0, 0, 0},
		{"GET / RTSP/1.0\r\nCSeq: 1\r\n\r\n", 0, 0, 0},
		{"GET / HTTP/2.0\r\n\r\n", 0, 0, 0},
		{"GET /ws HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\nRAW", 1, 1, 61},
		{"GET /ws HTTP/1.1\r\nUpgrade: websocket\r\n\r\n", 1, 0, 0},
		{"CONNECT h:1 HTTP/1.1\r\nContent-Length: 5\r\n\r\nRAW", 1, 1, 43},
		// an upgrade with a body: the body first, then the caller's bytes
		{"GET /ws HTTP/1.1\r\nConnection: upgrade\r\nUpgrade: x\r\nContent-Length: 2\r\n\r\nabRAW", 1, 1, 74},
	};
	// clang-format on
	for (const auto &c : cases) {
		Parse p = parse(c.input);
		ASSERT_EQ("HPE_OK", error_name(p.error)) << c.input;
		ASSERT_EQ(1u, p.messages.size()) << c.input;
		EXPECT_EQ(c.keep_alive, p.messages[0].keep_alive) << c.input;
		EXPECT_EQ(c.upgrade, p.messages[0].upgrade) << c.input;
		// For CONNECT, the Content-Length of 5 is not read as a body: 22 + 19 + 2 = 43 bytes are
		// taken and "RAW" is left.
		EXPECT_EQ(c.consumed ? c.consumed : c.input.size(), p.consumed)
			<< c.input;
	}
}

TEST(RequestParser, ReadsResponsesAndDecidesInEitherMode)
{
	// Three pipelined responses. The 204 has no reason phrase, so its status text is empty.
	Parse r = parse(
		"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi"
		"HTTP/1.1 453 Not Enough Bandwidth\r\nContent-Length: 0\r\n\r\n"
		"HTTP/1.0 204\r\n\r\n",
		REQUEST_PARSER_RESPONSE);
	ASSERT_EQ("HPE_OK", error_name(r.error));
	ASSERT_EQ(3u, r.messages.size());
	EXPECT_EQ(200, r.messages[0].status_code);
	EXPECT_EQ("OK", r.messages[0].status);
	EXPECT_EQ("hi", r.messages[0].body);
	EXPECT_EQ(453, r.messages[1].status_code);
	EXPECT_EQ("Not Enough Bandwidth", r.messages[1].status);
	EXPECT_EQ(204, r.messages[2].status_code);
	EXPECT_EQ("", r.messages[2].status);

	// Without a length the body runs to the end of the input.
	Parse eof = parse("HTTP/1.1 200 OK\r\n\r\nall of it",
			  REQUEST_PARSER_RESPONSE);
	ASSERT_EQ(1u, eof.messages.size());
	EXPECT_EQ("all of it", eof.messages[0].body);
	EXPECT_EQ(0, eof.messages[0].keep_alive);

	struct {
		std::string input;
		const char *error;
		// clang-format off
	} bad[] = {
		{"HTTP/1.1 1000 X\r\n\r\n", "HPE_INVALID_STATUS"},
		{"HTTP/1.1 20x\r\n\r\n", "HPE_INVALID_STATUS"},
		{"HTTP/1.1  200\r\n\r\n", "HPE_INVALID_STATUS"},
		{"XTTP/1.1 200\r\n\r\n", "HPE_INVALID_CONSTANT"},
		{"HTTP/1.1200\r\n\r\n", "HPE_INVALID_VERSION"},
	};
	// clang-format on
	for (const auto &c : bad)
		EXPECT_EQ(
			c.error,
			error_name(
				parse(c.input, REQUEST_PARSER_RESPONSE).error))
			<< c.input;

	// In BOTH mode the first bytes decide between request and response. "HX" matches neither, so
	// it is refused as a bad constant.
	Parse either_res =
		parse("HTTP/1.1 101 Switching\r\n\r\n", REQUEST_PARSER_BOTH);
	ASSERT_EQ(1u, either_res.messages.size());
	EXPECT_EQ(101, either_res.messages[0].status_code);
	Parse either_head =
		parse("HEAD /h HTTP/1.1\r\n\r\n", REQUEST_PARSER_BOTH);
	ASSERT_EQ(1u, either_head.messages.size());
	EXPECT_EQ(REQUEST_METHOD_HEAD, either_head.messages[0].method);
	Parse either_req =
		parse("SETUP /s RTSP/1.0\r\n\r\n", REQUEST_PARSER_BOTH);
	ASSERT_EQ(1u, either_req.messages.size());
	EXPECT_EQ(REQUEST_METHOD_SETUP, either_req.messages[0].method);
	EXPECT_EQ("HPE_INVALID_CONSTANT",
		  error_name(parse("HX", REQUEST_PARSER_BOTH).error));
}

TEST(RequestParser, EndOfInput)
{
	request_parser_t parser;
	request_parser_settings_t settings;
	request_parser_settings_init(&settings);

	// Between messages the end is fine; inside one it is an error.
	request_parser_init(&parser, REQUEST_PARSER_REQUEST);
	// An end of input between messages takes nothing and is not an error.
	EXPECT_EQ(0u, request_parser_execute(&parser, &settings, nullptr, 0));
	EXPECT_EQ(HPE_OK, parser.http_errno);
	std::string half = "GET / HTTP/1.1\r\nHost: x";
	request_parser_execute(&parser, &settings, half.data(), half.size());
	// Inside a message, the end of input returns 1 and sets the error.
	EXPECT_EQ(1u, request_parser_execute(&parser, &settings, nullptr, 0));
	EXPECT_EQ(HPE_INVALID_EOF_STATE, parser.http_errno);

	// A request with a length waits for its body.
	request_parser_init(&parser, REQUEST_PARSER_REQUEST);
	std::string head = "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nab";
	request_parser_execute(&parser, &settings, head.data(), head.size());
	EXPECT_EQ(1u, request_parser_execute(&parser, &settings, nullptr, 0));
	EXPECT_STREQ("HPE_INVALID_EOF_STATE",
		     request_parser_errno_name(parser.http_errno));
	EXPECT_STREQ("stream ended at an unexpected time",
		     request_parser_errno_description(parser.http_errno));
}

// Shared with the callbacks through parser.data. seen collects each callback's kind in order, and
// final_flags collects body_is_final from each body piece.
struct Control {
	int fail_kind = 0;  // callback that fails: 'U', 'F', 'H', 'D', 'C'
	int pause_kind = 0; // callback that pauses
	std::string seen;
	std::vector<int> final_flags;
};

// The failing kind returns 7; any nonzero return is treated as failure here. The pausing kind
// returns 0 after pausing the parser.
int control(request_parser_t *p, int kind)
{
	auto *c = static_cast<Control *>(p->data);
	c->seen += (char)kind;
	if (kind == c->fail_kind)
		return 7;
	if (kind == c->pause_kind)
		request_parser_pause(p, 1);
	return 0;
}

TEST(RequestParser, CallbackFailuresAndPauses)
{
	request_parser_settings_t s;
	request_parser_settings_init(&s);
	s.on_url = [](request_parser_t *p, const char *, size_t) {
		return control(p, 'U');
	};
	s.on_header_field = [](request_parser_t *p, const char *, size_t) {
		return control(p, 'F');
	};
	s.on_headers_complete = [](request_parser_t *p) {
		return control(p, 'H');
	};
	s.on_body = [](request_parser_t *p, const char *, size_t) {
		static_cast<Control *>(p->data)->final_flags.push_back(
			request_parser_body_is_final(p));
		return control(p, 'D');
	};
	s.on_message_complete = [](request_parser_t *p) {
		return control(p, 'C');
	};

	// A POST with a 3-byte body, then a GET with no headers.
	const std::string input =
		"POST /x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET /y HTTP/1.1\r\n\r\n";
	struct {
		int kind;
		const char *error;
		size_t offset;
		// clang-format off
	} failures[] = {
		{'U', "HPE_CB_url", 7},
		{'F', "HPE_CB_header_field", 32},
		{'H', "HPE_CB_headers_complete", 38},
		{'D', "HPE_CB_body", 39},
		{'C', "HPE_CB_message_complete", 41},
	};
	// clang-format on
	for (const auto &f : failures) {
		// Each offset is the index of the byte that fires the failing callback, and that byte is
		// not counted. For example, 32 is the colon ending "Content-Length", and 41 is the body's
		// last byte.
		Control c;
		c.fail_kind = f.kind;
		request_parser_t parser;
		parser.data = &c;
		request_parser_init(&parser, REQUEST_PARSER_REQUEST);
		EXPECT_EQ(f.offset,
			  request_parser_execute(&parser, &s, input.data(),
						 input.size()));
		EXPECT_STREQ(f.error,
			     request_parser_errno_name(parser.http_errno));
	}

	// A pause stops right after the byte that led to the callback; the
	// caller resumes from there and gets everything once.
	for (int kind : {'U', 'F', 'H', 'D', 'C'}) {
		Control c;
		c.pause_kind = kind;
		request_parser_t parser;
		parser.data = &c;
		request_parser_init(&parser, REQUEST_PARSER_REQUEST);
		size_t off = 0;
		int rounds = 0;
		// The round limit ends the loop if a pause ever made no progress.
		while (off < input.size() && rounds++ < 20) {
			off += request_parser_execute(&parser, &s,
						      input.data() + off,
						      input.size() - off);
			if (parser.http_errno == HPE_PAUSED)
				request_parser_pause(&parser, 0);
			ASSERT_EQ(HPE_OK, parser.http_errno) << (char)kind;
		}
		EXPECT_EQ(input.size(), off);
		// the end of the input reports a completion still pending
		EXPECT_EQ(0u, request_parser_execute(&parser, &s, nullptr, 0));
		// The GET has no headers, so it has no F. Each callback appears exactly once whatever
		// paused.
		EXPECT_EQ("UFHDCUHC", c.seen) << (char)kind;
		EXPECT_EQ(std::vector<int>{1}, c.final_flags)
			<< "the only body piece is the last";
	}

	// pause() does not hide another error.
	request_parser_t parser;
	request_parser_init(&parser, REQUEST_PARSER_REQUEST);
	// The error is set by hand. Neither pausing nor unpausing may replace it.
	parser.http_errno = HPE_INVALID_URL;
	request_parser_pause(&parser, 1);
	EXPECT_EQ(HPE_INVALID_URL, parser.http_errno);
	request_parser_pause(&parser, 0);
	EXPECT_EQ(HPE_INVALID_URL, parser.http_errno);
}

TEST(RequestParser, HeadersCompleteCanSkipTheBody)
{
	request_parser_settings_t s;
	parse_record_settings(&s);
	// A return of 1 from on_headers_complete skips the body, so the 4 announced bytes are read as
	// the next status line, giving two completions. A return of 2 marks an upgrade: parsing stops
	// at 17 + 19 + 2 = 38, the end of the first headers.
	for (int answer : {1, 2}) {
		parse_record r;
		parse_record_init(&r);
		request_parser_t parser;
		parser.data = &r;
		request_parser_init(&parser, REQUEST_PARSER_RESPONSE);
		// A copy, so only on_headers_complete differs from the recording callbacks.
		request_parser_settings_t skip = s;
		skip.on_headers_complete =
			answer == 1 ? [](request_parser_t *) { return 1; }
				    : [](request_parser_t *) { return 2; };
		std::string input =
			"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nHTTP/1.1 201 X\r\n\r\n";
		size_t n = request_parser_execute(&parser, &skip, input.data(),
						  input.size());
		if (answer == 1) {
			// the second status line follows at once
			EXPECT_EQ(input.size(), n);
		} else {
			// upgrade: the rest is the caller's
			EXPECT_EQ(38u, n);
			EXPECT_EQ(1, parser.upgrade);
		}
		EXPECT_EQ(HPE_OK, parser.http_errno);
		size_t completes = 0;
		for (size_t i = 0; i < r.count; i++)
			completes += r.events[i].kind == 'C';
		EXPECT_EQ(answer == 1 ? 2u : 1u, completes);
		parse_record_free(&r);
	}
}

TEST(RequestParser, ErrorNamesAndDescriptions)
{
	struct {
		int err;
		const char *name, *description;
		// clang-format off
	} cases[] = {
		{HPE_OK, "HPE_OK", "success"},
		{HPE_CB_url, "HPE_CB_url", "the on_url callback failed"},
		{HPE_HEADER_OVERFLOW, "HPE_HEADER_OVERFLOW", "too many header bytes seen; overflow detected"},
		{HPE_INVALID_METHOD, "HPE_INVALID_METHOD", "invalid HTTP method"},
		{HPE_UNEXPECTED_CONTENT_LENGTH, "HPE_UNEXPECTED_CONTENT_LENGTH", "unexpected content-length header"},
		{HPE_UNKNOWN, "HPE_UNKNOWN", "an unknown error occurred"},
		{99, "HPE_UNKNOWN", "an unknown error occurred"},
	};
	// clang-format on
	for (const auto &c : cases) {
		EXPECT_STREQ(c.name, request_parser_errno_name(c.err));
		EXPECT_STREQ(c.description,
			     request_parser_errno_description(c.err));
	}
	// These codes are pinned to fixed numbers.
	EXPECT_EQ(32, HPE_UNKNOWN);
	EXPECT_EQ(16, HPE_INVALID_METHOD);
}

// One target and the fields it must split into. port_value is the numeric port, 0 when absent.
struct UrlCase {
	const char *url;
	int is_connect;
	int result;
	// expected fields, "" for absent (a row that fails names none)
	const char *schema = "", *host = "", *port = "", *path = "",
		   *query = "", *fragment = "", *userinfo = "";
	uint16_t port_value = 0;
};

// A field is present when bit 1 << f of field_set is set. Its off and len index into the url text.
std::string field(const char *url, const request_parser_url_t &u, int f)
{
	if (!(u.field_set & (1 << f)))
		return "";
	return std::string(url + u.field_data[f].off, u.field_data[f].len);
}

TEST(RequestParser, SplitsRequestTargets)
{
	// clang-format off
	UrlCase cases[] = {
		{"/info", 0, 0, "", "", "", "/info", "", "", "", 0},
		{"/a/b?c=d&e#f", 0, 0, "", "", "", "/a/b", "c=d&e", "f", "", 0},
		{"rtsp://192.168.1.20/1563853415373217826", 0, 0, "rtsp", "192.168.1.20", "",
		 "/1563853415373217826", "", "", "", 0},
		{"http://user:pw@example.com:8080/p?q#r", 0, 0, "http", "example.com", "8080", "/p", "q",
		 "r", "user:pw", 8080},
		{"http://[fe80::1%25eth0]:7000/", 0, 0, "http", "fe80::1%25eth0", "7000", "/", "", "", "", 7000},
		{"http://[::ffff:10.0.0.1]/", 0, 0, "http", "::ffff:10.0.0.1", "", "/", "", "", "", 0},
		{"http://host?only=query", 0, 0, "http", "host", "", "", "only=query", "", "", 0},
		{"*", 0, 0, "", "", "", "*", "", "", "", 0},
		{"example.com:443", 1, 0, "", "example.com", "443", "", "", "", "", 443},
		{"http://host:65535/", 0, 0, "http", "host", "65535", "/", "", "", "", 65535},
		// refused
		{"http://host:65536/", 0, 1},
		{"http://host:/", 0, 1},
		{"http:///path", 0, 1},
		{"http://", 0, 1},
		{"rtsp", 0, 1},
		{"http://@host/", 0, 1},
		{"http://ho!st/", 0, 1},
		{"http://[fe80::1/", 0, 1},
		{"http://[]/", 0, 1},
		{"http://[::1%]/", 0, 1},
		{"/a b", 0, 1},
		{"", 0, 1},
		{"example.com", 1, 1},
		{"example.com:443/x", 1, 1},
	};
	// clang-format on
	for (const auto &c : cases) {
		request_parser_url_t u;
		int r = request_parser_parse_url(c.url, strlen(c.url),
						 c.is_connect, &u);
		EXPECT_EQ(c.result, r) << c.url;
		// Refused rows check only the result.
		if (r != 0 || c.result != 0)
			continue;
		EXPECT_EQ(c.schema, field(c.url, u, REQUEST_URL_SCHEMA))
			<< c.url;
		EXPECT_EQ(c.host, field(c.url, u, REQUEST_URL_HOST)) << c.url;
		EXPECT_EQ(c.port, field(c.url, u, REQUEST_URL_PORT)) << c.url;
		EXPECT_EQ(c.path, field(c.url, u, REQUEST_URL_PATH)) << c.url;
		EXPECT_EQ(c.query, field(c.url, u, REQUEST_URL_QUERY)) << c.url;
		EXPECT_EQ(c.fragment, field(c.url, u, REQUEST_URL_FRAGMENT))
			<< c.url;
		EXPECT_EQ(c.userinfo, field(c.url, u, REQUEST_URL_USERINFO))
			<< c.url;
		EXPECT_EQ(c.port_value, u.port) << c.url;
	}
}

} // namespace
