// The address fetchers against python's http.server in TLS with a test CA
// (peers.address_service): the requests as the services see them, the answers
// in order, retries, certificate checks, the proxy short cut, cancelling a
// request in progress, the uploader's order of fetched addresses, and no
// secret in the log.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "basic/datareport/zvreport.h"
#include "basic/log/zvlog.h"
#include "network/ZVCAddrsFetcher.h"
#include "network/ZVCStreamUploader.h"
#include "network/testing/recording_listener.h"
#include "network/testing/recording_publish_link.h"
#include "peers/files.h"
#include "peers/lines.h"
#include "peers/process.h"
#include "peers/wait.h"

using namespace std::chrono_literals;

namespace {

// kSecret is the value TearDown counts in every captured log line. Both URLs carry it as zvSecret,
// so any log line that quotes a URL or request body unmasked fails the test that wrote it.
const std::string kSecret = "S3cr3tValue";
const std::string kPublishUrl =
    "rtmp://push.example.com/live/1234_abc?zvSecret=" + kSecret + "&zvTime=5F00";
// Besides the secret, the query has bizid, zvTime and an extra foo=1. The play test expects the
// fetcher to post the first three as JSON fields, to log foo as a key it does not use, and to
// append the whole query, from '?' on, to each rtmp_url it hands back.
const std::string kPlayUrl =
    "rtmp://play.example.com/live/1234_abc?bizid=1234&zvSecret=" + kSecret + "&zvTime=5F00&foo=1";

// Installed by SetUp as the logger's appender, so every formatted line lands in
// peers::ProgramLines. Tests then count substrings such as retry lines, masked bodies or the
// secret.
void CaptureLog(const zvclogger_info*, const char* line) {
    peers::ProgramLines().Add(0, line);
}

// One request as the Python service logged it. Headers keep their arrival order and any
// duplicates, so tests can check both the order and how often a name was sent.
struct SeenRequest {
    std::string method, path, body;
    std::vector<std::pair<std::string, std::string>> headers;
    // Header names match case-insensitively, as HTTP names do. A request that sent Content-Length
    // twice gives 2 here and only the first value from Header.
    int Count(const std::string& name) const {
        int n = 0;
        for (const auto& h : headers)
            n += strcasecmp(h.first.c_str(), name.c_str()) == 0;
        return n;
    }
    // An absent header and an empty one both read as "". Where that difference matters, a test
    // uses Count instead.
    std::string Header(const std::string& name) const {
        for (const auto& h : headers)
            if (strcasecmp(h.first.c_str(), name.c_str()) == 0)
                return h.second;
        return "";
    }
};

// The service with its CA, its answers and what it saw.
class AddressService {
public:
    // `settings`: more lines of the fetchers' settings key.
    explicit AddressService(const std::vector<std::string>& args = {},
                            const std::string& settings = "") {
        // The script path comes from ADDRESS_SERVICE, and the temp dir is the service's folder.
        // The tests read ca.pem, the <path>.json answers and requests.jsonl there.
        std::vector<std::string> argv = {"/usr/bin/python3", getenv("ADDRESS_SERVICE"),
                                         dir_.path()};
        argv.insert(argv.end(), args.begin(), args.end());
        process_.Start(argv, peers::Collect());
        std::string line;
        // The service's first line is "ready <port>", and 6 is the length of "ready ". If no such
        // line comes within 30 s, port_ stays 0 and ok() is false, which each test asserts before
        // using the service.
        if (process_.ReadLine(&line, 30s) && line.rfind("ready ", 0) == 0)
            port_ = std::stoi(line.substr(6));
        // The settings the fetchers read: hosts, port and the test CA.
        std::ostringstream store;
        // .reg dword values are hex, so the port is streamed with std::hex and std::dec is
        // restored afterwards; port 8443, for example, is written dword:20fb. The caller's
        // `settings` go last so a test can add keys such as AddressFetchDeadlineMs.
        store << "[HKEY_CURRENT_USER\\Software\\Pavok\\Brindo]\n"
              << "\"UploadAddressHost\"=\"localhost\"\n"
              << "\"PlayAddressHost\"=\"localhost\"\n"
              << "\"AddressServicePort\"=dword:" << std::hex << port_ << std::dec << "\n"
              << "\"CAFile\"=\"" << dir_.File("ca.pem") << "\"\n"
              << settings;
        peers::WriteText(dir_.File("store.reg"), store.str());
        // Overwrite is 1, so this service's store replaces any earlier one. The destructor unsets
        // the variable, so the store lasts only as long as this object.
        setenv("PAVOK_REGISTRY_FILE", dir_.File("store.reg").c_str(), 1);
    }
    ~AddressService() { unsetenv("PAVOK_REGISTRY_FILE"); }
    bool ok() const { return port_ != 0; }
    // The file name is the path plus ".json": "queryip" becomes queryip.json, and the tests then
    // see requests for "/queryip".
    void Answer(const std::string& path, const std::string& json) {
        peers::WriteText(dir_.File(path + ".json"), json);
    }
    // The whole log is reread on each call, so back() is always the latest request. Before any
    // request the file is missing, getline fails at once and the result is empty.
    std::vector<SeenRequest> Requests() {
        std::vector<SeenRequest> out;
        std::ifstream in(dir_.File("requests.jsonl"));
        std::string line;
        // One JSON object a line, read with a python one-liner's help would
        // be heavier: the fields are simple enough to pick out here.
        while (std::getline(in, line))
            out.push_back(Parse(line));
        return out;
    }

private:
    // The key pattern is `"name": "`, with a colon and space, as Python's json.dumps writes by
    // default. Only string values are found, and only at their first occurrence; a missing field
    // reads as "".
    static std::string Field(const std::string& line, const std::string& name) {
        std::string key = "\"" + name + "\": \"";
        size_t at = line.find(key);
        if (at == std::string::npos)
            return "";
        return Unescape(line, at + key.size(), nullptr);
    }
    // Copies characters up to the first unescaped quote. A backslash takes the next character
    // literally, except n, which becomes a newline, so `a\"b"` yields a"b. `end` is set one past
    // the closing quote.
    static std::string Unescape(const std::string& line, size_t at, size_t* end) {
        std::string out;
        while (at < line.size() && line[at] != '"') {
            if (line[at] == '\\' && at + 1 < line.size()) {
                ++at;
                out.push_back(line[at] == 'n' ? '\n' : line[at]);
            } else {
                out.push_back(line[at]);
            }
            ++at;
        }
        if (end)
            *end = at + 1;
        return out;
    }
    // Headers are read as a list of [name, value] pairs that ends just before the "body" field.
    // method, path and body come from Field.
    static SeenRequest Parse(const std::string& line) {
        SeenRequest r;
        r.method = Field(line, "method");
        r.path = Field(line, "path");
        r.body = Field(line, "body");
        size_t at = line.find("\"headers\": [");
        size_t stop = line.find("]], \"body\"");
        // Each pass finds the next `["` that opens a pair, and stops once that lies at or beyond
        // the list's end. For `[["Host", "x"], ["A", "y"]], "body"`: the name is read from at+2,
        // leaving end one past Host's closing quote; the next quote after end+1 opens "x"; then at
        // moves past "x" and the search resumes there.
        while (at != std::string::npos && (at = line.find("[\"", at + 1)) < stop) {
            size_t end = 0;
            std::string name = Unescape(line, at + 2, &end);
            size_t valueStart = line.find('"', end + 1);
            std::string value = Unescape(line, valueStart + 1, &end);
            r.headers.emplace_back(name, value);
            at = end;
        }
        return r;
    }

    peers::TempDir dir_;
    peers::Process process_;
    int port_ = 0;
};

// SetUp clears the captured lines, sends all logging to CaptureLog at minimum level 0 so every
// level is kept, and empties the proxy address. The proxy short cut set in one test therefore
// cannot answer another.
class Fetchers : public ::testing::Test {
protected:
    void SetUp() override {
        peers::ProgramLines().Clear();
        zvclogger_set_appender(&CaptureLog);
        zvclogger_set_min_level(0);
        **zvGetProxyAddress() = "";
    }
    void TearDown() override {
        **zvGetProxyAddress() = "";
        zvclogger_set_appender(nullptr);
        zvclogger_set_min_level(6);
        // No line of any run quotes the stream's secret.
        EXPECT_EQ(peers::ProgramLines().Count(kSecret), 0u);
    }
};

// The two arguments of the upload fetcher's completion call.
struct UploadResult {
    std::vector<ZVSAddrItem> items;
    bool quit = false;
};

// The completion call may run on the fetcher's own thread; the promise carries its arguments back
// to the test thread, which waits up to 60 s.
UploadResult FetchUpload(int channelType) {
    auto fetcher = std::make_shared<ZVCUploadAddrsFetcher>();
    std::promise<UploadResult> done;
    fetcher->fetchUploadAddrs(kPublishUrl, channelType,
                              [&](const std::vector<ZVSAddrItem>& items, bool quit) {
                                  done.set_value({items, quit});
                              });
    auto future = done.get_future();
    EXPECT_EQ(future.wait_for(60s), std::future_status::ready);
    return future.get();
}

// Four list elements: two objects with string fields, a bare 7, and an object whose port is a
// number. The test expects three items, with the 7 skipped, an empty port for the third, and type
// "2" marking QUIC.
const char kUploadAnswer[] = R"({"message":"ok","state":0,"content":{"list":[)"
                             R"({"ip":"10.0.0.1","port":"1935","type":"1"},)"
                             R"({"ip":"10.0.0.2","port":"19350","type":"2"},)"
                             R"(7,{"ip":"10.0.0.3","port":1,"type":"1"}]}})";

// A low-delay play's addresses (type 1, play mode 4) as the fetcher hands
// them over on its own thread; nothing when no answer came within 60 s.
std::optional<std::pair<std::vector<ZVSAccRtmpItem>, ZVSAccRtmpResp>> FetchLowDelayAddresses() {
    auto fetcher = std::make_shared<ZVCRtmpAacAddrsFetcher>();
    std::promise<std::pair<std::vector<ZVSAccRtmpItem>, ZVSAccRtmpResp>> done;
    fetcher->fetchAacAddrs(
        kPlayUrl, 1, 4,
        [&](const std::vector<ZVSAccRtmpItem>& items, const ZVSAccRtmpResp& resp, bool) {
            done.set_value({items, resp});
        });
    auto future = done.get_future();
    if (future.wait_for(60s) != std::future_status::ready)
        return std::nullopt;
    return future.get();
}

TEST_F(Fetchers, UploadAddressesAreAskedWithTheirHeadersAndAnsweredInArrayOrder) {
    AddressService service;
    ASSERT_TRUE(service.ok());
    service.Answer("queryip", kUploadAnswer);
    const struct {
        int channelType;
        const char* requestType;
    } cases[] = {{1, "1"}, {2, "2"}, {0, "3"}};
    for (const auto& c : cases) {
        UploadResult result = FetchUpload(c.channelType);
        EXPECT_FALSE(result.quit);
        ASSERT_EQ(result.items.size(), 3u) << "a non-object element is skipped";
        EXPECT_EQ(result.items[0].url, "10.0.0.1");
        EXPECT_EQ(result.items[0].port, "1935");
        EXPECT_FALSE(result.items[0].isQuic);
        EXPECT_TRUE(result.items[1].isQuic);
        EXPECT_EQ(result.items[2].port, "") << "a port of the wrong type is skipped";
        SeenRequest r = service.Requests().back();
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.path, "/queryip");
        EXPECT_EQ(r.body, "");
        EXPECT_EQ(r.Header("forward_num"), "5");
        EXPECT_EQ(r.Header("forward_stream"), kPublishUrl);
        EXPECT_EQ(r.Header("request_type"), c.requestType);
        EXPECT_EQ(r.Header("User-Agent"), "User-Agent");
        std::vector<std::string> names;
        for (const auto& h : r.headers)
            names.push_back(h.first);
        // The fetcher sends only these five headers, in this order, so no Accept or similar header
        // is added by default.
        EXPECT_EQ(names, (std::vector<std::string>{"Host", "User-Agent", "forward_num",
                                                   "forward_stream", "request_type"}));
    }
    // Three loop passes, three requests: a good answer is never fetched again.
    EXPECT_EQ(service.Requests().size(), 3u);
}

TEST_F(Fetchers, PlayAddressesArePostedAsJsonAndKeepTheQuery) {
    AddressService service;
    ASSERT_TRUE(service.ok());
    service.Answer("getpulladdr",
                   R"({"code":0,"message":"fine","pull_addr":[)"
                   R"({"rtmp_url":"rtmp://1.2.3.4/live/1234_abc","proto":1},)"
                   R"({"rtmp_url":"rtmp://1.2.3.5/live/1234_abc","proto":0},{"proto":1}]})");
    auto answer = FetchLowDelayAddresses();
    ASSERT_TRUE(answer) << "no answer within 60 s";
    auto [items, resp] = *answer;
    // The query includes the '?', e.g. "?bizid=1234&zvSecret=…&foo=1", and is appended unchanged
    // to every returned rtmp_url.
    std::string query = kPlayUrl.substr(kPlayUrl.find('?'));
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].url, "rtmp://1.2.3.4/live/1234_abc" + query);
    EXPECT_TRUE(items[0].isQuic);
    EXPECT_EQ(items[1].url, "rtmp://1.2.3.5/live/1234_abc" + query);
    EXPECT_FALSE(items[1].isQuic);
    EXPECT_EQ(items[2].url, "") << "no rtmp_url: an empty URL";
    EXPECT_EQ(resp.code, 0);
    EXPECT_EQ(resp.message, "fine");

    auto requests = service.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const SeenRequest& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/getpulladdr");
    // bizid is posted as a number and stream_id is the path's last segment. type is the fetch
    // call's second argument, 1. foo is left out of the body.
    std::string body = R"({"bizid":1234,"stream_id":"1234_abc","zvSecret":")" + kSecret +
                       R"(","zvTime":"5F00","type":1})";
    EXPECT_EQ(r.body, body);
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=UTF-8");
    EXPECT_EQ(r.Count("Content-Length"), 1);
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(r.Count("Accept"), 0);
    EXPECT_EQ(r.Count("Expect"), 0);
    EXPECT_EQ(peers::ProgramLines().Count("uncare key=foo value=1"), 1u);
    // Exactly one logged copy of the body, with the secret replaced by ***. TearDown's check then
    // shows no unmasked copy was logged.
    EXPECT_EQ(peers::ProgramLines().Count("\"zvSecret\":\"***\""), 1u) << "json line masked";

    // Another play mode asks nothing and answers at once.
    bool answered = false;
    auto fetcher = std::make_shared<ZVCRtmpAacAddrsFetcher>();
    fetcher->fetchAacAddrs(
        kPlayUrl, 1, 3, [&](const std::vector<ZVSAccRtmpItem>& none, const ZVSAccRtmpResp&, bool) {
            answered = none.empty();
        });
    EXPECT_TRUE(answered);
    EXPECT_EQ(service.Requests().size(), 1u);
}

TEST_F(Fetchers, DeeplyNestedAnswersAreRefusedWithALogLine) {
    AddressService service;
    ASSERT_TRUE(service.ok());
    // 1 << 20 = 1048576 opening brackets, far past the 128-level limit named in the expected log
    // line.
    const std::string deep(1 << 20, '[');
    service.Answer("queryip", deep);
    service.Answer("getpulladdr", deep);

    UploadResult upload = FetchUpload(0);
    EXPECT_TRUE(upload.items.empty());
    EXPECT_FALSE(upload.quit);

    auto answer = FetchLowDelayAddresses();
    ASSERT_TRUE(answer) << "no answer within 60 s";
    EXPECT_TRUE(answer->first.empty());

    // One request per fetcher: a refused answer counts as final, not as a failed attempt to retry.
    EXPECT_EQ(service.Requests().size(), 2u) << "a refused answer is not asked again";
    EXPECT_EQ(peers::ProgramLines().Count("json refused: nested deeper than 128 levels"), 2u);
}

TEST_F(Fetchers, FailedAttemptsAreTriedFiveTimesThenAnsweredEmpty) {
    const struct {
        const char* name;
        std::vector<std::string> args;
        // The client logs all five GET attempts in every case. With a bad certificate the TLS
        // handshake fails before any request reaches the service, so it logs none.
        size_t seen;  // requests the server got
    } cases[] = {
        {"HTTP 404", {"--status", "404"}, 5},
        {"a certificate of another CA", {"--cert", "otherca"}, 0},
        {"a certificate for another host", {"--cert", "wronghost"}, 0},
    };
    for (const auto& c : cases) {
        AddressService service(c.args);
        ASSERT_TRUE(service.ok()) << c.name;
        service.Answer("queryip", kUploadAnswer);
        UploadResult result = FetchUpload(0);
        EXPECT_TRUE(result.items.empty()) << c.name;
        EXPECT_FALSE(result.quit);
        EXPECT_EQ(service.Requests().size(), c.seen) << c.name;
        EXPECT_EQ(peers::ProgramLines().Count("GET: https://localhost/queryip"), 5u) << c.name;
        // Cleared so each case counts only its own five attempt lines.
        peers::ProgramLines().Clear();
    }
}

TEST_F(Fetchers, AnEmptyServiceHostFailsAtOnce) {
    peers::TempDir dir;
    // The store has no UploadAddressHost, so the URL built has no host. URL cracking fails on each
    // of the five attempts with no service running.
    peers::WriteText(dir.File("store.reg"), "[HKEY_CURRENT_USER\\Software\\Pavok\\Brindo]\n");
    setenv("PAVOK_REGISTRY_FILE", dir.File("store.reg").c_str(), 1);
    UploadResult result = FetchUpload(0);
    unsetenv("PAVOK_REGISTRY_FILE");
    EXPECT_TRUE(result.items.empty());
    EXPECT_EQ(peers::ProgramLines().Count("WinHttpCrackUrl error"), 5u);
}

TEST_F(Fetchers, AProxyIsTheAnswerWithoutARequest) {
    AddressService service;
    ASSERT_TRUE(service.ok());
    **zvGetProxyAddress() = "192.0.2.7";
    const struct {
        int channelType;
        std::vector<bool> quic;
    } cases[] = {{0, {true, false}}, {1, {false}}, {2, {true}}};
    for (const auto& c : cases) {
        UploadResult result = FetchUpload(c.channelType);
        ASSERT_EQ(result.items.size(), c.quic.size());
        for (size_t i = 0; i < c.quic.size(); ++i) {
            EXPECT_EQ(result.items[i].url, "192.0.2.7");
            EXPECT_EQ(result.items[i].port, "10001");
            EXPECT_EQ(result.items[i].isQuic, c.quic[i]);
        }
    }
    auto fetcher = std::make_shared<ZVCRtmpAacAddrsFetcher>();
    std::vector<ZVSAccRtmpItem> items;
    ZVSAccRtmpResp resp;
    fetcher->fetchAacAddrs(
        kPlayUrl, 1, 4, [&](const std::vector<ZVSAccRtmpItem>& got, const ZVSAccRtmpResp& r, bool) {
            items = got;
            resp = r;
        });
    // Read with no wait, so the proxy play answer is also delivered inside fetchAacAddrs. Its URL
    // uses port 10002 and keeps the stream path and query.
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].url.rfind("rtmp://192.0.2.7:10002/live/1234_abc?", 0), 0u);
    EXPECT_TRUE(items[0].isQuic);
    EXPECT_FALSE(items[1].isQuic);
    EXPECT_EQ(resp.message, "play proxy 192.0.2.7");
    EXPECT_TRUE(service.Requests().empty());
}

TEST_F(Fetchers, StopAndDestructionEndARequestTheServerHolds) {
    // --hold keeps the service's reply back, so the request stays open until the client ends it.
    AddressService service({"--hold"});
    ASSERT_TRUE(service.ok());
    // A cancel ends the transfer at once: well before the 5-second receive
    // time-out, and without a completion call (it was the first attempt).
    {
        auto fetcher = std::make_shared<ZVCUploadAddrsFetcher>();
        std::atomic<int> calls{0};
        fetcher->fetchUploadAddrs(kPublishUrl, 0,
                                  [&](const std::vector<ZVSAddrItem>&, bool) { ++calls; });
        // Waiting until the service has logged the request makes cancel() hit a transfer in
        // progress, not one yet to start.
        ASSERT_TRUE(peers::WaitUntil([&] { return service.Requests().size() == 1; }, 30s));
        auto before = std::chrono::steady_clock::now();
        fetcher->cancel();
        fetcher->join();
        EXPECT_LT(std::chrono::steady_clock::now() - before, 4s);
        EXPECT_EQ(calls, 0);
    }
    // The uploader's destruction joins its fetcher the same way.
    ZVSUploadConfig config;
    config.nearestIP = 1;
    auto uploader = std::make_shared<ZVCStreamUploader>(config);
    RecordingListener listener;
    uploader->setNotifyListener(&listener);
    uploader->start(kPublishUrl);
    // nearestIP = 1 makes start() fetch addresses, which is the service's second request. stop()
    // plus the destructor must then end it within 4 s.
    ASSERT_TRUE(peers::WaitUntil([&] { return service.Requests().size() == 2; }, 30s));
    auto before = std::chrono::steady_clock::now();
    uploader->stop();
    uploader.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 4s);
    EXPECT_EQ(listener.ReadyCalls(), 0) << "nothing started after a cancelled fetch";
}

TEST_F(Fetchers, AnAnswerTrickledByteByByteEndsAtTheFetchDeadline) {
    // Five bytes a second keep every phase of the request alive; only the
    // chain's deadline (made short here) ends it.
    constexpr int kDeadlineMs = 3000;
    std::ostringstream deadline;
    // 3000 ms is written as the hex dword bb8 and added after the standard settings.
    deadline << "\"AddressFetchDeadlineMs\"=dword:" << std::hex << kDeadlineMs << "\n";
    AddressService service({"--trickle", "0.2"}, deadline.str());
    ASSERT_TRUE(service.ok());
    auto fetcher = std::make_shared<ZVCUploadAddrsFetcher>();
    std::promise<UploadResult> done;
    auto started = std::chrono::steady_clock::now();
    fetcher->fetchUploadAddrs(kPublishUrl, 0,
                              [&](const std::vector<ZVSAddrItem>& items, bool quit) {
                                  done.set_value({items, quit});
                              });
    auto future = done.get_future();
    // The deadline is the time to expect; the rest is room for a slow machine.
    ASSERT_EQ(future.wait_for(std::chrono::milliseconds(kDeadlineMs) + 30s),
              std::future_status::ready)
        << "the trickled answer is still being read";
    // The 100 ms allowance is for timer rounding. Ending much earlier would mean some other limit
    // ended the fetch.
    EXPECT_GE(std::chrono::steady_clock::now() - started,
              std::chrono::milliseconds(kDeadlineMs) - 100ms)
        << "ended before the deadline: not by it";
    UploadResult result = future.get();
    EXPECT_TRUE(result.items.empty());
    EXPECT_FALSE(result.quit);
    EXPECT_EQ(peers::ProgramLines().Count("fetch deadline of 3000 ms passed"), 1u);
    EXPECT_GE(service.Requests().size(), 1u);
    // Fewer than five attempt lines: once the deadline passed, no further retry was started.
    EXPECT_LT(peers::ProgramLines().Count("GET: https://localhost/queryip"), 5u)
        << "attempts went on after the deadline";
}

TEST_F(Fetchers, UploaderTriesFetchedAddressesQuicFirstAndRetriesTheSameAfterASendFailure) {
    AddressService service;
    ASSERT_TRUE(service.ok());
    // Array order is .1 (type 1), .2 (type 2, QUIC) and .3 (type 1). Only the expected order below
    // shows how the uploader sorts them.
    service.Answer("queryip", R"({"content":{"list":[)"
                              R"({"ip":"10.0.0.1","port":"1001","type":"1"},)"
                              R"({"ip":"10.0.0.2","port":"1002","type":"2"},)"
                              R"({"ip":"10.0.0.3","port":"1003","type":"1"}]}})");
    auto link = std::make_shared<RecordingLinkState>();
    // Three connects fail (QUIC, TCP 1, TCP 2), then two succeed; the first
    // send of the fourth connection fails.
    link->connectScript = {false, false, false, true, true};
    link->failNextSends = 1;
    ZVSUploadConfig config;
    config.nearestIP = 1;
    // A 10 ms reconnect interval keeps the five attempts well inside the 30 s wait.
    config.reconnectInterval = 0.01;
    config.modeFlags = 3;  // pure audio: audio goes out at once
    auto uploader = std::make_shared<ZVCStreamUploader>(config);
    uploader->setLinkFactoryForTesting(RecordingPublishLink::Factory(link));
    RecordingListener listener;
    uploader->setNotifyListener(&listener);
    uploader->setID("fetch-order");
    uploader->start(kPublishUrl);
    std::atomic<bool> feeding{true};
    std::thread feeder([&] {
        // Audio goes in every 5 ms, with timestamps 21 ms apart, so every connection has something
        // to send and the scripted send failure is reached.
        for (uint64_t t = 1000; feeding; t += 21) {
            uploader->sendAudioPacket(t, std::string("\x21\x10", 2));
            std::this_thread::sleep_for(5ms);
        }
    });
    bool five = peers::WaitUntil([&] { return link->AddressUrls().size() >= 5; }, 30s);
    feeding = false;
    feeder.join();
    EXPECT_EQ(uploader->getIntStatus(7016), 1) << "QUIC addresses in the list";
    // The uploader is stopped before the assert, so a failed wait still shuts it down and joins
    // its threads.
    uploader->stop();
    uploader.reset();
    ASSERT_TRUE(five);
    std::string path = "/live/1234_abc?zvSecret=" + kSecret + "&zvTime=5F00";
    // QUIC .2 first, then the TCP addresses .1 and .3 in array order. After .2 connects, its
    // failed send retries .2 again. Each URL is the push URL's path and query on the fetched
    // ip:port.
    std::vector<std::string> expected = {
        "rtmp://10.0.0.2:1002" + path, "rtmp://10.0.0.1:1001" + path, "rtmp://10.0.0.3:1003" + path,
        "rtmp://10.0.0.2:1002" + path, "rtmp://10.0.0.2:1002" + path};
    auto urls = link->AddressUrls();
    // Attempts after the fifth, if any, are dropped from the comparison.
    urls.resize(5);
    EXPECT_EQ(urls, expected);
}

}  // namespace
