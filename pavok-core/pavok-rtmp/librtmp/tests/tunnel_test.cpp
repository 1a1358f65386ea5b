// The HTTP tunnel of a client record against a scripted HTTP server on a
// socket pair: the posts' exact bytes, answers taken apart (polling byte,
// data, header names in any case), a message of many chunks in one post,
// wrong answers and tunnel ids, the receive time-out over empty answers,
// and a publisher that never reads.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;

Bytes bytes_of(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// The answer body is a polling byte followed by data. Content-Length counts them exactly.
std::string answer(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/x-fcs\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// This is the exact head expected on each post. Received posts are compared with it byte for byte,
// so any change in header order, case or spacing on the record's side fails the tests.
std::string request_head(const std::string& path, size_t length) {
    return "POST " + path +
           " HTTP/1.1\r\nHost: example.test:8080\r\nAccept: */*\r\nUser-Agent: Shockwave "
           "Flash\r\nConnection: Keep-Alive\r\nCache-Control: no-cache\r\nContent-type: "
           "application/x-fcs\r\nContent-length: " +
           std::to_string(length) + "\r\n\r\n";
}

// A record on a socket pair that speaks through the tunnel to the test.
struct TunnelLink : PeerLink {
    // The host name is 12 characters, matching the Host header in request_head.
    TunnelLink() {
        RTMP* r = rtmp();
        r->m_link.protocol = RTMP_FEATURE_HTTP;
        r->m_link.hostname = AMFText{const_cast<char*>(host), 12};
        r->m_link.port = 8080;
    }
    // Opens the tunnel with the id the server gives ("abc12").
    bool open(const std::string& id = "abc12") {
        // The answer to the open post is queued before RTMPT_Open, so no server thread is needed.
        // The open post is sequence 1 with a one-byte zero body.
        send(bytes_of(answer(id + "\n")));
        if (!RTMPT_Open(rtmp()))
            return false;
        Bytes post = receive(request_head("/open/1", 1).size() + 1);
        return post == concat({bytes_of(request_head("/open/1", 1)), Bytes{0}});
    }
    static constexpr const char* host = "example.test";
};

TEST(RtmptTunnel, PostsCarryTheCommandTunnelIdAndSequence) {
    TunnelLink link;
    RTMP* r = link.rtmp();
    ASSERT_TRUE(link.open());
    // The id comes back with a leading slash, ready to join paths such as "/send/abc12/2".
    EXPECT_STREQ(r->m_httpClientId, "/abc12");

    // The first write after the open is sequence 2. It carries the five bytes as its body and
    // leaves one post unanswered.
    ASSERT_EQ(WriteN(r, "hello", 5), 1);
    EXPECT_EQ(link.receive(request_head("/send/abc12/2", 5).size() + 5),
              bytes_of(request_head("/send/abc12/2", 5) + "hello"));
    EXPECT_EQ(r->m_nHttpUnacked, 1);

    // The answer to the send: polling byte 5 and three bytes of data; the
    // header's name in any case.
    link.send(bytes_of("HTTP/1.1 200 OK\r\ncontent-LENGTH:4\r\n\r\n\x05xyz"));
    char got[4] = {0};
    ASSERT_EQ(ReadN(r, got, 3), 3);
    EXPECT_STREQ(got, "xyz");
    // The polling byte sets the poll delay, and taking the answer in clears the unanswered count.
    EXPECT_EQ(r->m_nHttpPollDelay, 5);
    EXPECT_EQ(r->m_nHttpUnacked, 0);

    // Nothing unanswered and nothing left: the next read polls.
    link.send(bytes_of(answer(std::string("\x01", 1) + "12")));
    ASSERT_EQ(ReadN(r, got, 2), 2);
    EXPECT_EQ(std::string(got, 2), "12");
    // The idle post is sequence 3, with a one-byte zero body. m_nBytesIn counts only data: 3 bytes
    // plus 2 makes 5.
    EXPECT_EQ(link.receive(request_head("/idle/abc12/3", 1).size() + 1),
              concat({bytes_of(request_head("/idle/abc12/3", 1)), Bytes{0}}));
    // only RTMP data counts as read, never the HTTP around it
    EXPECT_EQ(r->m_nBytesIn, 5);

    // The answer to the close post is queued before RTMP_Close sends it as sequence 4. Closing
    // clears the client id.
    link.send(bytes_of(answer(std::string("\0", 1))));
    RTMP_Close(r);
    EXPECT_EQ(link.receive(request_head("/close/abc12/4", 1).size() + 1),
              concat({bytes_of(request_head("/close/abc12/4", 1)), Bytes{0}}));
    EXPECT_EQ(r->m_httpClientId, nullptr);
}

TEST(RtmptTunnel, AnswerSplitAnywhereIsTakenApart) {
    // The same answers as one stream of bytes, cut at every place.
    const std::string stream = answer(std::string("\x02", 1) + "abcd") +
                               answer(std::string("\x03", 1)) +
                               answer(std::string("\x04", 1) + "ef");
    // Each cut uses a new link, and the peer writes the stream in two sends split at that byte.
    // The cut may fall in a head, on a polling byte or in data. The three answers carry 4, 0 and 2
    // data bytes, 6 in all, and all three posts end answered.
    for (size_t cut = 1; cut < stream.size(); cut++) {
        TunnelLink link;
        RTMP* r = link.rtmp();
        ASSERT_TRUE(link.open());
        // three posts wait for their answers
        for (int i = 0; i < 3; i++)
            ASSERT_EQ(WriteN(r, "x", 1), 1);
        std::thread peer([&] {
            link.send(bytes_of(stream.substr(0, cut)));
            std::this_thread::yield();
            link.send(bytes_of(stream.substr(cut)));
        });
        char got[7] = {0};
        EXPECT_EQ(ReadN(r, got, 6), 6) << "cut at " << cut;
        EXPECT_STREQ(got, "abcdef") << "cut at " << cut;
        EXPECT_EQ(r->m_nHttpUnacked, 0) << "cut at " << cut;
        peer.join();
        link.close_theirs();
    }
}

TEST(RtmptTunnel, MessageOfManyChunksGoesInOnePost) {
    TunnelLink link;
    RTMP* r = link.rtmp();
    ASSERT_TRUE(link.open());
    RTMPPacket p{};
    ASSERT_TRUE(RTMPPacket_Alloc(&p, 300));
    Bytes body = pattern(300);
    std::memcpy(p.m_body, body.data(), body.size());
    p.m_nBodySize = 300;
    p.m_nChannel = 4;
    p.m_headerType = RTMP_PACKET_SIZE_LARGE;
    p.m_packetType = RTMP_PACKET_TYPE_VIDEO;
    p.m_nInfoField2 = 1;
    ASSERT_EQ(RTMP_SendPacket(r, &p, 0), 1);
    RTMPPacket_Release(&p);

    // With 128-byte chunks, 300 bytes split as 128, 128 and 44. The first chunk has a 12-byte
    // type-0 header and the other two a one-byte type-3 header, so 314 bytes go in one post.
    const size_t chunked = 12 + 128 + 1 + 128 + 1 + 44;
    const std::string head = request_head("/send/abc12/2", chunked);
    Bytes post = link.receive(head.size() + chunked);
    ASSERT_EQ(Bytes(post.begin(), post.begin() + static_cast<long>(head.size())), bytes_of(head));
    Bytes chunks(post.begin() + static_cast<long>(head.size()), post.end());
    // 0x04 is type 0 on channel 4. 0xc4, which is 3 << 6 | 4, is type 3 on that channel, at
    // offsets 140 and 269.
    EXPECT_EQ(chunks[0], 0x04);
    EXPECT_EQ(chunks[12 + 128], 0xc4);
    EXPECT_EQ(chunks[12 + 128 + 1 + 128], 0xc4);
    EXPECT_EQ(Bytes(chunks.end() - 44, chunks.end()), Bytes(body.end() - 44, body.end()));
    // Silence for 50 ms shows that the whole message went in the one post.
    EXPECT_TRUE(link.receive_available(50ms).empty()) << "a second post";
    link.close_theirs();
}

TEST(RtmptTunnel, WrongAnswerClosesTheConnection) {
    const std::string long_head = "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(5000, 'p');
    const std::vector<std::string> wrong = {
        "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
        "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n\x01x",
        "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\n\r\n\x01x",
        "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n\x01x",
        "HTTP/1.1 200 OK\r\nContent-Length: 2x\r\n\r\n\x01x",
        "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n\x01x",
        long_head,
    };
    // The wrong answers are a non-200 status, HTTP/1.0, a missing length, a negative, non-numeric
    // or huge length, and a 5000-byte head with no end.
    for (const std::string& bad : wrong) {
        TunnelLink link;
        RTMP* r = link.rtmp();
        ASSERT_TRUE(link.open());
        ASSERT_EQ(WriteN(r, "x", 1), 1);
        link.send(bytes_of(bad));
        // The capture starts after the answer is queued, so only what ReadN logs is checked.
        LogCapture capture;
        char got[1];
        EXPECT_EQ(ReadN(r, got, 1), 0) << bad.substr(0, 40);
        EXPECT_TRUE(capture.contains("No valid HTTP response found")) << bad.substr(0, 40);
        // A wrong answer drops the connection and is not reported as a time-out.
        EXPECT_FALSE(RTMP_Connected(r)) << bad.substr(0, 40);
        EXPECT_FALSE(RTMP_TimedOut(r)) << bad.substr(0, 40);
    }
}

TEST(RtmptTunnel, UnusableTunnelIdFailsTheOpen) {
    // The id goes into every request line.
    const std::vector<std::string> ids = {"",           "ab cd",   "ab/cd",
                                          "ab\r\nX: y", "ab%2fcd", std::string(65, 'a')};
    for (const std::string& id : ids) {
        TunnelLink link;
        RTMP* r = link.rtmp();
        link.send(bytes_of(answer(id + "\n")));
        LogCapture capture;
        EXPECT_EQ(RTMPT_Open(r), 0) << id;
        EXPECT_TRUE(capture.contains("no usable tunnel id")) << id;
        EXPECT_FALSE(RTMP_Connected(r)) << id;
    }
    TunnelLink longest;
    ASSERT_TRUE(longest.open(std::string(64, 'a')));
    longest.close_theirs();
}

// A server that answers every post on its own thread; the record's side
// is driven by the test.
class ScriptedServer {
public:
    // Members are built in declaration order and thread_ is declared last, so fd_, reply_, stop_
    // and mutex_ exist before run starts.
    ScriptedServer(int fd, std::function<std::string(const std::string& path)> reply)
        : fd_(fd), reply_(std::move(reply)), thread_([this] { run(); }) {}
    // run checks stop_ at least every 20 ms of polling, so the join does not hang on a quiet
    // socket.
    ~ScriptedServer() {
        stop_ = true;
        thread_.join();
    }
    std::vector<std::string> paths() {
        std::lock_guard<std::mutex> lock(mutex_);
        return paths_;
    }

private:
    // Bytes are buffered until a whole post is in: the head up to the blank line, then a body
    // whose size is read from the header in the exact case "Content-length: ". The path is the
    // text after "POST " (5 characters) up to the next space. Buffered posts are answered before
    // more is read, and a recv of 0 or an error ends the thread.
    void run() {
        std::string pending;
        while (!stop_) {
            size_t end = pending.find("\r\n\r\n");
            if (end != std::string::npos) {
                size_t at = pending.find("Content-length: ");
                size_t length = std::stoul(pending.substr(at + 16));
                // For example, a blank line found at 196 with a length of 1 needs 196 + 4 + 1 =
                // 201 bytes before the post is taken.
                if (pending.size() >= end + 4 + length) {
                    std::string path = pending.substr(5, pending.find(' ', 5) - 5);
                    pending.erase(0, end + 4 + length);
                    {
                        std::lock_guard<std::mutex> lock(mutex_);
                        paths_.push_back(path);
                    }
                    // The reply is built outside mutex_, so paths() is not held up by it.
                    std::string out = reply_(path);
                    ::send(fd_, out.data(), out.size(), MSG_NOSIGNAL);
                    continue;
                }
            }
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            char buf[65536];
            ssize_t n = recv(fd_, buf, sizeof(buf), 0);
            if (n <= 0)
                return;
            pending.append(buf, static_cast<size_t>(n));
        }
    }

    int fd_;
    std::function<std::string(const std::string&)> reply_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> paths_;
    std::thread thread_;
};

// With a 300 ms time-out and 10 ms between idles, between 2 and 300/10 + 2 = 32 posts are allowed.
// Every post must be an idle, numbered on from sequence 2 with no gap.
TEST(RtmptTunnel, EmptyAnswersEndInATimeOutAfterPolling) {
    TunnelLink link;
    RTMP* r = link.rtmp();
    ASSERT_TRUE(link.open());
    RTMP_SetRecvTimeout(r, 300);
    {
        // polling byte 1: each idle after an empty answer waits 10 ms
        ScriptedServer server(link.theirs(),
                              [](const std::string&) { return answer(std::string("\x01", 1)); });
        char got[1];
        EXPECT_EQ(ReadN(r, got, 1), 0);
        EXPECT_TRUE(RTMP_TimedOut(r));
        EXPECT_TRUE(RTMP_Connected(r)) << "a time-out keeps the connection";
        auto paths = server.paths();
        ASSERT_GE(paths.size(), 2u);
        EXPECT_LE(paths.size(), 300u / 10 + 2);
        for (size_t i = 0; i < paths.size(); i++)
            EXPECT_EQ(paths[i], "/idle/abc12/" + std::to_string(i + 2));
        RTMP_Close(r);
    }
}

// Writes 0–99 go in posts 2–101, and each answer's data byte is its post's sequence. The reads
// must therefore give 2, 3, … 101 in order. m_nHttpUnacked is sampled after every write, and its
// peak must stay within RTMPT_MAX_UNANSWERED.
TEST(RtmptTunnel, PublisherThatNeverReadsKeepsFewPostsUnanswered) {
    TunnelLink link;
    RTMP* r = link.rtmp();
    ASSERT_TRUE(link.open());
    // every answer carries one byte of data: its post's number
    ScriptedServer server(link.theirs(), [](const std::string& path) {
        // The sequence is the number after the last slash. Here it runs only from 2 to 101, so the
        // char cast keeps it exact.
        int seq = std::stoi(path.substr(path.rfind('/') + 1));
        return answer(std::string("\x01", 1) + static_cast<char>(seq));
    });
    int most = 0;
    for (int i = 0; i < 100; i++) {
        ASSERT_EQ(WriteN(r, "0123456789", 10), 1) << i;
        most = std::max(most, static_cast<int>(r->m_nHttpUnacked));
    }
    EXPECT_LE(most, RTMPT_MAX_UNANSWERED);
    // the data of the answers taken in meanwhile is all there, in order
    char got[100];
    ASSERT_EQ(ReadN(r, got, 100), 100);
    for (int i = 0; i < 100; i++)
        EXPECT_EQ(static_cast<uint8_t>(got[i]), i + 2) << i;
    RTMP_Close(r);
}

}  // namespace
