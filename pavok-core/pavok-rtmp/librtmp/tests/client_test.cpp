// The client side without a server: URL parsing and play-path
// normalisation, options and their AMF values, the secure-token
// decryption, and a connect through a QUIC handle that cannot connect.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "test_support.hpp"

namespace {

// Turns an AMFText into a std::string; a length of zero or less gives an empty string, so the
// value pointer is not read then.
std::string str(const AMFText& t) {
    return t.length > 0 ? std::string(t.value, t.length) : std::string();
}

// The AMFText points straight at `s` without copying, so `s` must outlive it; the const_cast only
// fits the non-const value field.
AMFText text(const char* s) {
    return AMFText{const_cast<char*>(s), static_cast<int32_t>(std::strlen(s))};
}

// Each row gives the expected result, protocol number, host, port, app and play path. Port 0 means
// the URL named none, and anything past the app is the play path after normalisation, e.g.
// "clip.f4v?token=1" becomes "mp4:clip?token=1".
TEST(ClientUrl, Parsing) {
    const struct {
        const char* url;
        int ok;
        int protocol;
        const char* host;
        unsigned port;
        const char* app;
        const char* playpath;
    } table[] = {
        {"rtmp://example.com/live/stream", 1, 0, "example.com", 0, "live", "stream"},
        {"RTMPE://h:1935/app/x", 1, 2, "h", 1935, "app", "x"},
        {"rtmpt://h:8080/app/inst/x", 1, 1, "h", 8080, "app/inst", "x"},
        // at most three path segments make the app
        {"rtmp://h/a/b/c/d/e", 1, 0, "h", 0, "a/b/c", "d/e"},
        {"rtmps://h/app", 1, 4, "h", 0, "app", ""},
        {"rtmpte://h/app/x", 1, 3, "h", 0, "app", "x"},
        {"rtmpts://h/app/x", 1, 5, "h", 0, "app", "x"},
        {"rtmfp://h/app/x", 1, 8, "h", 0, "app", "x"},
        {"rtmp://h/ondemand/file.mp4", 1, 0, "h", 0, "ondemand", "mp4:file"},
        // play paths: extensions, prefixes, escapes
        {"rtmp://h/vod/clip.flv", 1, 0, "h", 0, "vod", "clip"},
        {"rtmp://h/vod/clip.f4v?token=1", 1, 0, "h", 0, "vod", "mp4:clip?token=1"},
        {"rtmp://h/vod/mp4:clip.mp4", 1, 0, "h", 0, "vod", "mp4:clip.mp4"},
        {"rtmp://h/vod/song.mp3", 1, 0, "h", 0, "vod", "mp3:song"},
        {"rtmp://h/vod/a%20b%zz", 1, 0, "h", 0, "vod", "a b%zz"},
        {"rtmp://h/app?slist=mp4:a.mp4&x=1", 1, 0, "h", 0, "app?slist=mp4:a.mp4&x=1", "mp4:a.mp4"},
        {"rtmp://h/app?slist=a.flv", 1, 0, "h", 0, "app?slist=a.flv", "a.flv"},
        // ports: only 0 to 65535
        {"rtmp://h:99999/app/x", 1, 0, "h", 0, "app", "x"},
        {"rtmp://h", 1, 0, "h", 0, "", ""},
        {"http://h/app/x", 1, 0, "h", 0, "app", "x"},  // unknown scheme: rtmp
        {"rtmp://", 0, 0, "", 0, "", ""},
        {"h/app/x", 0, 0, "", 0, "", ""},
    };
    for (const auto& row : table) {
        // Protocol and port start at values no row expects, so each check shows the parser wrote
        // them, e.g. port 7 must become 0 for a URL without a port.
        int protocol = -1;
        unsigned port = 7;
        AMFText host, playpath, app;
        EXPECT_EQ(RTMP_ParseURL(row.url, &protocol, &host, &port, &playpath, &app), row.ok)
            << row.url;
        if (row.ok) {
            EXPECT_EQ(protocol, row.protocol) << row.url;
            EXPECT_EQ(str(host), row.host) << row.url;
            EXPECT_EQ(port, row.port) << row.url;
            EXPECT_EQ(str(app), row.app) << row.url;
            EXPECT_EQ(str(playpath), row.playpath) << row.url;
        }
        // The play path is released with free after every row.
        free(playpath.value);
    }
    // a host name longer than 255 characters is left empty
    std::string longurl = "rtmp://" + std::string(256, 'h') + "/app/x";
    int protocol;
    unsigned port;
    AMFText host, playpath, app;
    // The parse still succeeds and still finds the app; only the host is dropped.
    EXPECT_EQ(RTMP_ParseURL(longurl.c_str(), &protocol, &host, &port, &playpath, &app), 1);
    EXPECT_EQ(host.length, 0);
    EXPECT_EQ(str(app), "app");
    free(playpath.value);
}

// Sets up an RTMP by value from a URL. The URL stays in `text` for the object's lifetime and is
// passed as a writable buffer. RTMP_Close runs in the destructor body, before any member is
// destroyed.
struct Configured {
    explicit Configured(const std::string& url) : text(url) {
        RTMP_SetDefaults(&r);
        ok = RTMP_ConfigureFromURL(&r, text.data());
    }
    ~Configured() { RTMP_Close(&r); }
    RTMP r;
    std::string text;
    int ok;
};

// Default ports follow the scheme: 1935, 80 or 443. The tcUrl is the URL up to the app unless an
// option sets it. When `app=` replaces the app, the tcUrl is rebuilt with the port written out. A
// backslash escape is two hex digits, so "\20" is a space. A cut-short escape or an unknown option
// fails the whole configuration.
TEST(ClientUrl, ConfigureWithOptions) {
    const struct {
        const char* url;
        int ok;
        const char* tc_url;
        unsigned port;
        const char* app;
        const char* playpath;
    } table[] = {
        {"rtmp://h/live/key", 1, "rtmp://h/live", 1935, "live", "key"},
        {"rtmpt://h/live/key", 1, "rtmpt://h/live", 80, "live", "key"},
        {"rtmps://h/live/key", 1, "rtmps://h/live", 443, "live", "key"},
        {"rtmp://h:1940/live/key tcUrl=rtmp://other/app", 1, "rtmp://other/app", 1940, "live",
         "key"},
        // an app from the options: the tcUrl is built
        {"rtmp://h/live/key app=other", 1, "rtmp://h:1935/other", 1935, "other", "key"},
        {"rtmp://h/app/x playpath=a\\20b", 1, "rtmp://h/app", 1935, "app", "a b"},
        {"rtmp://h/app/x playpath=a\\2", 0, "", 0, "", ""},
        {"rtmp://h/app/x bogus=1", 0, "", 0, "", ""},
    };
    for (const auto& row : table) {
        Configured c(row.url);
        EXPECT_EQ(c.ok, row.ok) << row.url;
        // Refused rows have no link fields worth checking.
        if (!row.ok)
            continue;
        EXPECT_EQ(str(c.r.m_link.tcUrl), row.tc_url) << row.url;
        EXPECT_EQ(c.r.m_link.port, row.port) << row.url;
        EXPECT_EQ(str(c.r.m_link.app), row.app) << row.url;
        EXPECT_EQ(str(c.r.m_link.playpath), row.playpath) << row.url;
    }
}

TEST(ClientUrl, OptionKinds) {
    Configured c(
        "rtmp://h/app/x live=1 playlist=yes swfVfy=no buffer=5000 timeout=10 start=0x10 "
        "swfAge=010 stop=2000 flashver=LNX\\209 subscribe=sub token=key jtv=usher "
        "pubUser=u pubPasswd=p pageUrl=page swfUrl=swf socks=proxy:1081");
    ASSERT_EQ(c.ok, 1);
    const RTMPLink& l = c.r.m_link;
    // Only the three flag bits are compared: live=1 and playlist=yes must set theirs, and
    // swfVfy=no must leave its bit clear.
    EXPECT_EQ(l.lFlags & (RTMP_LF_LIVE | RTMP_LF_PLST | RTMP_LF_SWFV), RTMP_LF_LIVE | RTMP_LF_PLST);
    EXPECT_EQ(c.r.m_nBufferTimeMS, 5000);
    EXPECT_EQ(l.timeout, 10);
    EXPECT_EQ(l.seekTime, 16);  // hex
    EXPECT_EQ(l.swfAge, 8);     // octal
    EXPECT_EQ(l.stopTime, 2000);
    EXPECT_EQ(str(l.flashVer), "LNX 9");
    EXPECT_EQ(str(l.subscribepath), "sub");
    EXPECT_EQ(str(l.token), "key");
    EXPECT_EQ(str(l.usherToken), "usher");
    EXPECT_EQ(str(l.pubUser), "u");
    EXPECT_EQ(str(l.pubPasswd), "p");
    EXPECT_EQ(str(l.pageUrl), "page");
    EXPECT_EQ(str(l.swfUrl), "swf");
    // The socks option is split at the colon into host "proxy" and port 1081.
    EXPECT_EQ(str(l.sockshost), "proxy");
    EXPECT_EQ(l.socksport, 1081);
}

// Connect values become AMF extras in order. O:1 opens an object and O:0 closes it, and the
// N-prefixed named entries land inside the open object. The eight entries therefore give four
// top-level values: boolean, string, object with three members, null.
TEST(ClientUrl, ConnectValues) {
    Configured c(
        "rtmp://h/app/x conn=B:1 conn=S:hi conn=O:1 conn=NN:n:3.5 conn=NS:s:x conn=NB:b:0 "
        "conn=O:0 conn=Z:");
    ASSERT_EQ(c.ok, 1);
    const AMFPropList& e = c.r.m_link.extras;
    ASSERT_EQ(e.count, 4);
    EXPECT_EQ(e.props[0].type, AMF_BOOLEAN);
    EXPECT_EQ(e.props[0].value.number, 1.0);
    EXPECT_EQ(e.props[1].type, AMF_STRING);
    EXPECT_EQ(str(e.props[1].value.text), "hi");
    ASSERT_EQ(e.props[2].type, AMF_OBJECT);
    const AMFPropList& o = e.props[2].value.list;
    ASSERT_EQ(o.count, 3);
    EXPECT_EQ(str(o.props[0].name), "n");
    EXPECT_EQ(o.props[0].value.number, 3.5);
    EXPECT_EQ(str(o.props[1].name), "s");
    EXPECT_EQ(str(o.props[1].value.text), "x");
    EXPECT_EQ(str(o.props[2].name), "b");
    EXPECT_EQ(o.props[2].value.number, 0.0);
    EXPECT_EQ(e.props[3].type, AMF_NULL);

    // Each entry alone must fail: an unknown type, a named value outside an object, a close with
    // no open object, an empty value and an object flag other than 0 or 1.
    for (const char* bad : {"conn=X:1", "conn=NB:b:1", "conn=O:0", "conn=N:", "conn=O:2"}) {
        Configured refused(std::string("rtmp://h/app/x ") + bad);
        EXPECT_EQ(refused.ok, 0) << bad;
    }
}

// XXTEA encryption, to check the decryption against.
void xxtea_encrypt(uint32_t* v, int n, const uint32_t* k) {
    const uint32_t delta = 0x9E3779B9;
    uint32_t z = v[n - 1], y, sum = 0;
    // The round count shrinks as the block grows: for the 8 words used below it is 6 + 52/8 = 12
    // rounds.
    for (int rounds = 6 + 52 / n; rounds > 0; rounds--) {
        sum += delta;
        // Each round picks a different pairing of the four key words from `sum`.
        uint32_t e = (sum >> 2) & 3;
        for (int p = 0; p < n; p++) {
            // `y` is the next word, wrapping to v[0] after the last, and `z` is the word just
            // updated, so every word mixes with both neighbours.
            y = v[(p + 1) % n];
            z = v[p] += (((z >> 5) ^ (y << 2)) + ((y >> 3) ^ (z << 4))) ^
                        ((sum ^ y) + (k[(p & 3) ^ e] ^ z));
        }
    }
}

// Encrypts 32 known bytes under the first 16 bytes of the token and hex-encodes the result. The
// decoder then has to turn the 64 hex digits back into the same 32 bytes in place.
TEST(ClientSecureToken, DecryptsWithTheConfiguredToken) {
    const std::string plain = "the server's secret token text!!";  // 32 bytes, 8 words
    const std::string token = "0123456789abcdefXYZ";               // first 16 bytes are the key
    uint32_t v[8], k[4];
    std::memcpy(v, plain.data(), 32);  // little-endian words on this machine
    std::memcpy(k, token.data(), 16);
    xxtea_encrypt(v, 8, k);
    std::string hexed =
        to_hex(Bytes(reinterpret_cast<uint8_t*>(v), reinterpret_cast<uint8_t*>(v) + 32));
    // to_hex separates bytes with spaces; dropping them leaves the 64 contiguous digits the token
    // field carries.
    hexed.erase(std::remove(hexed.begin(), hexed.end(), ' '), hexed.end());

    RTMP r;
    RTMP_SetDefaults(&r);
    r.m_link.token = text(token.c_str());
    AMFText t = {hexed.data(), static_cast<int32_t>(hexed.size())};
    // The decoder rewrites `t` in place, so its length goes from 64 hex digits to 32 plain bytes.
    DecodeSecureToken(&r, &t);
    EXPECT_EQ(t.length, 32);
    EXPECT_EQ(std::string(t.value, t.length), plain);
}

// Port 1 on the loopback has nothing listening, so the QUIC wrapper (kind 1) must fail. The
// connect must return 0, leave the RTMP unconnected and log the wrapper's failure text.
TEST(ClientConnect, QuicHandleReportsItsFailure) {
    Configured c("rtmp://127.0.0.1:1/app/x");
    ASSERT_EQ(c.ok, 1);
    c.r.m_bUseClientWrapper = 1;
    c.r.m_nClientWrapperKind = 1;
    LogCapture log;
    EXPECT_EQ(RTMP_ConnectClient(&c.r, nullptr), 0);
    EXPECT_FALSE(RTMP_Connected(&c.r));
    EXPECT_TRUE(log.contains("failed to connect socket. -1 (Q通道连接失败 返回码["));
    // TLS is not offered
    Configured tls("rtmps://127.0.0.1:1/app/x");
    // Only the first connect stage is tried: an rtmps URL stops there with a logged refusal
    // instead of opening a socket.
    EXPECT_EQ(RTMP_Connect1(&tls.r, nullptr), 0);
    EXPECT_TRUE(log.contains("no SSL/TLS support"));
    EXPECT_EQ(RTMP_Version(), 0x020300);
}

}  // namespace
