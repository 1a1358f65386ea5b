// The HTTPS layer's URL splitting, the requests it refuses before any
// connection, and addresses given for the host dialled without resolving
// it; requests over the network are tested through the SDK's address
// fetchers against a TLS server with a test CA.
#include <gtest/gtest.h>

#include <string>

#include "peers/netns.h"
#include "winhttp/winhttp.h"

namespace {

TEST(WinHttp, CrackUrlTable) {
    struct Case {
        const char* url;
        bool ok;
        const char* host;
        int port;
        const char* path;
        const char* extra;
    } cases[] = {
        {"https://svc.example/queryip", true, "svc.example", 0, "/queryip", ""},
        {"https://svc.example:8443/a/b?x=1&y=2", true, "svc.example", 8443, "/a/b", "?x=1&y=2"},
        {"https://svc.example", true, "svc.example", 0, "/", ""},
        {"https://svc.example?q", true, "svc.example", 0, "/", "?q"},
        {"https:///path", false, "", 0, "", ""},
        {"https://host:port/", false, "", 0, "", ""},
        {"https://host:123456/", false, "", 0, "", ""},
        {"no scheme", false, "", 0, "", ""},
    };
    for (const auto& c : cases) {
        winhttp::UrlParts parts;
        ASSERT_EQ(winhttp::CrackUrl(c.url, &parts), c.ok) << c.url;
        if (!c.ok)
            continue;
        EXPECT_EQ(parts.scheme, "https");
        EXPECT_EQ(parts.host, c.host) << c.url;
        EXPECT_EQ(parts.port, c.port) << c.url;
        EXPECT_EQ(parts.path, c.path) << c.url;
        EXPECT_EQ(parts.extra, c.extra) << c.url;
    }
}

TEST(WinHttp, RequestsThatCouldSmuggleLinesOrNameNoHostAreRefused) {
    std::atomic<bool> cancel{false};
    winhttp::Response response;
    winhttp::Request empty;
    EXPECT_EQ(winhttp::Perform(empty, &cancel, &response), winhttp::Result::kBadRequest);
    winhttp::Request header;
    header.host = "127.0.0.1";
    header.headers = {{"a", "b\r\nInjected: 1"}};
    EXPECT_EQ(winhttp::Perform(header, &cancel, &response), winhttp::Result::kBadRequest);
    winhttp::Request verb;
    verb.host = "127.0.0.1";
    verb.verb = "GET /x HTTP/1.1\r\n";
    EXPECT_EQ(winhttp::Perform(verb, &cancel, &response), winhttp::Result::kBadRequest);
    winhttp::Request address;
    address.host = "127.0.0.1";
    address.addresses = {"127.0.0.1,10.0.0.1"};
    EXPECT_EQ(winhttp::Perform(address, &cancel, &response), winhttp::Result::kBadRequest);
    address.addresses = {"127.0.0.1\r\n"};
    EXPECT_EQ(winhttp::Perform(address, &cancel, &response), winhttp::Result::kBadRequest);
    winhttp::Request cancelled;
    cancelled.host = "127.0.0.1";
    cancel = true;
    EXPECT_EQ(winhttp::Perform(cancelled, &cancel, &response), winhttp::Result::kCancelled);
}

// In a network namespace of the test's own, where no name server can be
// reached: a host with addresses given is dialled there without a lookup
// (nothing listens: the connection is refused), one without fails at the
// lookup.
TEST(WinHttp, AddressesGivenForTheHostAreDialledWithoutALookup) {
    std::atomic<bool> cancel{false};
    winhttp::Response given, looked_up;
    winhttp::Result given_result = winhttp::Result::kOk, looked_up_result = winhttp::Result::kOk;
    ASSERT_TRUE(peers::RunInPrivateNetwork([&] {
        winhttp::Request request;
        request.host = "address-service.invalid";
        request.port = 4443;
        request.addresses = {"::1", "127.0.0.1"};
        given_result = winhttp::Perform(request, &cancel, &given);
        request.addresses.clear();
        looked_up_result = winhttp::Perform(request, &cancel, &looked_up);
    })) << "network namespaces need root";
    EXPECT_EQ(given_result, winhttp::Result::kNetwork);
    EXPECT_EQ(given.error, "Couldn't connect to server");
    EXPECT_EQ(looked_up_result, winhttp::Result::kNetwork);
    EXPECT_EQ(looked_up.error, "Couldn't resolve host name");
}

}  // namespace
