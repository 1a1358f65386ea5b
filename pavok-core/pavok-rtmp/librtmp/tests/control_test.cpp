// Handshake and control messages.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "test_support.hpp"

namespace {

// Size of each handshake block (C1, S1, C2, S2) the tests send and expect; S0 is the single
// version byte that comes before S1.
constexpr size_t kSig = 1536;

// Big-endian four bytes, most significant first: for example, 12345 = 0x3039 gives 00 00 30 39.
Bytes u32be(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

// Builds an RTMPPacket as if a whole message on chunk stream 2 had just been read. The packet
// points into `body`, so a copy of an InMessage would keep pointing at the original's bytes.
struct InMessage {
    explicit InMessage(uint8_t type, const Bytes& b) : body(b) {
        packet.m_packetType = type;
        packet.m_nChannel = 2;
        packet.m_nBodySize = static_cast<uint32_t>(body.size());
        // Bytes read equal to the body size marks the message as complete.
        packet.m_nBytesRead = packet.m_nBodySize;
        // An empty body gets a null pointer, not the data() of an empty vector.
        packet.m_body = body.empty() ? nullptr : reinterpret_cast<char*>(body.data());
    }
    Bytes body;
    RTMPPacket packet{};
};

// The server handshake against a client doing the plain handshake, run twice: once with a C2 that
// echoes S1 and once with a C2 that does not. A mismatching C2 is only logged; the handshake still
// succeeds.
TEST(Handshake, ServerWithAPlainClient) {
    // C1 carries a digest-style version field, as ffmpeg's does; the server
    // echoes it unchanged and does not look into it
    const struct {
        const char* what;
        bool echo_s1;
    } table[] = {{"client echoes S1", true}, {"client sends another C2", false}};
    for (const auto& row : table) {
        LogCapture log;
        PeerLink link;
        // C1 holds the uptime 12345, then the version bytes 80 00 07 02, then filler. The log
        // prints the first version byte as signed, hence -128.0.7.2.
        Bytes c1 = concat({u32be(12345), hex("80 00 07 02"), pattern(kSig - 8, 3)});
        link.send(concat({hex("03"), c1}));

        int result = -1;
        // The server runs on its own thread because it blocks for C2, which the test sends only
        // after it has read S0S1 and S2.
        std::thread server([&] { result = RTMP_ServerHandshake(link.rtmp()); });
        Bytes s0s1 = link.receive(1 + kSig);
        ASSERT_EQ(s0s1.size(), 1 + kSig);
        EXPECT_EQ(s0s1[0], 0x03);
        // Bytes 5 to 8 of S0S1 are S1's second field, after S0's one byte and S1's four-byte time.
        EXPECT_EQ(to_hex(Bytes(s0s1.begin() + 5, s0s1.begin() + 9)), "00 00 00 00");
        Bytes s2 = link.receive(kSig);
        EXPECT_EQ(s2, c1) << row.what;
        Bytes s1(s0s1.begin() + 1, s0s1.end());
        // The second row answers with filler that differs from S1, which is what triggers the
        // mismatch log line.
        link.send(row.echo_s1 ? s1 : pattern(kSig, 99));
        server.join();

        EXPECT_EQ(result, 1) << row.what;
        EXPECT_EQ(log.contains("client signature does not match!"), !row.echo_s1) << row.what;
        EXPECT_TRUE(log.contains("Client Uptime : 12345"));
        EXPECT_TRUE(log.contains("Player Version: -128.0.7.2"));
        EXPECT_TRUE(RTMP_Connected(link.rtmp()));
    }
}

// A first byte other than 03, or a C1 shorter than kSig, makes the server handshake return 0.
TEST(Handshake, ServerRefusesOtherVersionsAndShortInput) {
    const struct {
        const char* what;
        Bytes input;
        const char* message;
    } table[] = {
        {"encrypted handshake", hex("06"), "Type unknown: client sent 06"},
        {"version 0", hex("00"), "Type unknown: client sent 00"},
        {"C1 cut short", concat({hex("03"), pattern(100)}), nullptr},
    };
    for (const auto& row : table) {
        LogCapture log;
        PeerLink link;
        link.send(row.input);
        // For the short C1 the server would wait for the rest of it. Closing the far end makes
        // that read fail instead of blocking.
        std::thread peer([&] {
            // take what the server sends, then hang up
            link.receive_available(std::chrono::milliseconds(300));
            link.close_theirs();
        });
        EXPECT_EQ(RTMP_ServerHandshake(link.rtmp()), 0) << row.what;
        peer.join();
        // The short-C1 row checks only the result, not a log message.
        if (row.message) {
            EXPECT_EQ(log.level_of(row.message), LOG_ERROR) << row.what;
        }
    }
}

// Both ends of the handshake come from this library over a RecordPair. The server side runs on a
// thread because each side blocks until the other answers.
TEST(Handshake, ClientAndServerOfThisLibrary) {
    RecordPair pair;
    LogCapture log;
    int server_result = -1;
    std::thread t([&] { server_result = RTMP_ServerHandshake(&pair.second); });
    EXPECT_EQ(HandShake(&pair.first), 1);
    t.join();
    EXPECT_EQ(server_result, 1);
    EXPECT_FALSE(log.contains("does not match"));
}

// The user control event 6 carries the value 1234 (0x04d2). The 14 bytes expected back are an
// 8-byte header (0x42 is header type 1 on chunk stream 2, message length 6, type 04) plus a 6-byte
// body.
TEST(Control, PingIsAnswered) {
    PeerLink link;
    InMessage ping(RTMP_PACKET_TYPE_CONTROL, hex("00 06 00 00 04 d2"));
    HandleCtrl(link.rtmp(), &ping.packet);
    // user control 7 with the same value, on chunk stream 2
    EXPECT_EQ(to_hex(link.receive(14)), to_hex(hex("42 00 00 00 00 00 06 04 00 07 00 00 04 d2")));
}

// Each row is either too short to carry its value, an event number not handled, or an event
// needing no answer. None of them writes a byte, and every one is still logged.
TEST(Control, ShortOrUnknownControlMessagesAreHarmless) {
    const struct {
        const char* what;
        uint8_t type;
        const char* body;
    } table[] = {
        {"ping of 4 bytes", RTMP_PACKET_TYPE_CONTROL, "00 06 00 00"},
        {"empty control", RTMP_PACKET_TYPE_CONTROL, ""},
        {"stream begin", RTMP_PACKET_TYPE_CONTROL, "00 00 00 00 00 01"},
        {"unknown event", RTMP_PACKET_TYPE_CONTROL, "00 63 00 00 00 01"},
        {"SWF verification", RTMP_PACKET_TYPE_CONTROL, "00 1a 02"},
    };
    for (const auto& row : table) {
        LogCapture log;
        PeerLink link;
        InMessage m(row.type, hex(row.body));
        HandleCtrl(link.rtmp(), &m.packet);
        EXPECT_TRUE(link.receive_available(std::chrono::milliseconds(50)).empty()) << row.what;
        EXPECT_TRUE(log.contains("received ctrl. type")) << row.what;
    }
}

// One record carries state across all rows, so each row's expected values include what earlier
// rows set. For example, the 3-byte window row keeps 65536 from the row before, and "00 00 10 00"
// sets the chunk size to 0x1000 = 4096. Rows too short to hold their value leave the fields
// unchanged.
TEST(Control, BandwidthAndChunkSizeMessages) {
    RTMP r;
    RTMP_SetDefaults(&r);
    const struct {
        const char* what;
        uint8_t type;
        const char* body;
        int32_t window, bw, limit, chunk;
    } table[] = {
        {"window ack size", RTMP_PACKET_TYPE_SERVER_BW, "00 01 00 00", 65536, 2500000, 2, 128},
        {"window ack, short", RTMP_PACKET_TYPE_SERVER_BW, "00 02 00", 65536, 2500000, 2, 128},
        {"peer bandwidth", RTMP_PACKET_TYPE_CLIENT_BW, "00 00 10 00 01", 65536, 4096, 1, 128},
        {"peer bandwidth, no type", RTMP_PACKET_TYPE_CLIENT_BW, "00 00 20 00", 65536, 8192, 0xff,
         128},
        {"peer bandwidth, short", RTMP_PACKET_TYPE_CLIENT_BW, "00 00 30", 65536, 8192, 0xff, 128},
        {"chunk size, 3 bytes", RTMP_PACKET_TYPE_CHUNK_SIZE, "00 10 00", 65536, 8192, 0xff, 128},
        {"chunk size", RTMP_PACKET_TYPE_CHUNK_SIZE, "00 00 10 00", 65536, 8192, 0xff, 4096},
    };
    for (const auto& row : table) {
        InMessage m(row.type, hex(row.body));
        if (row.type == RTMP_PACKET_TYPE_SERVER_BW)
            HandleServerBW(&r, &m.packet);
        else if (row.type == RTMP_PACKET_TYPE_CLIENT_BW)
            HandleClientBW(&r, &m.packet);
        else
            HandleChangeChunkSize(&r, &m.packet);
        EXPECT_EQ(r.m_nServerWindow, row.window) << row.what;
        EXPECT_EQ(r.m_nClientBW, row.bw) << row.what;
        EXPECT_EQ(r.m_nClientBWLimitType, row.limit) << row.what;
        EXPECT_EQ(r.m_nChunkSizeIn, row.chunk) << row.what;
    }
}

// The expected bytes below follow from these fields. 2500000 = 0x002625a0 is the window ack size,
// and 5000000 = 0x004c4b40 plus limit 02 is the peer bandwidth, each after a 12-byte type-0
// header.
TEST(Control, SentControlMessages) {
    PeerLink link;
    RTMP* r = link.rtmp();
    r->m_nServerWindow = 2500000;
    r->m_nClientBW = 5000000;
    r->m_nClientBWLimitType = 2;

    // each on chunk stream 2, message stream 0, timestamp 0; the second and
    // later messages on the stream may go with a compressed header
    ASSERT_EQ(RTMP_SendCtrl(r, RTMP_CTRL_STREAM_BEGIN, 1, 0), 1);
    EXPECT_EQ(to_hex(link.receive(14)), to_hex(hex("42 00 00 00 00 00 06 04 00 00 00 00 00 01")));
    ASSERT_EQ(RTMP_SendCtrl(r, RTMP_CTRL_SET_BUFFER_LENGTH, 1, 3000), 1);
    // Event 3 with stream 1 and a buffer of 3000 ms (0x0bb8) makes a 10-byte body.
    EXPECT_EQ(to_hex(link.receive(18)),
              to_hex(hex("42 00 00 00 00 00 0a 04 00 03 00 00 00 01 00 00 0b b8")));
    ASSERT_EQ(RTMP_SendCtrl(r, RTMP_CTRL_SWF_VERIFY_REQUEST, 0x1234, 0), 1);
    // Only one byte, 0x34, follows the event number 0x1a in this 3-byte body.
    EXPECT_EQ(to_hex(link.receive(11)), to_hex(hex("42 00 00 00 00 00 03 04 00 1a 34")));
    ASSERT_EQ(RTMP_SendWindowAckSize(r), 1);
    EXPECT_EQ(to_hex(link.receive(16)),
              to_hex(hex("02 00 00 00 00 00 04 05 00 00 00 00 00 26 25 a0")));
    ASSERT_EQ(RTMP_SendPeerBandwidth(r), 1);
    EXPECT_EQ(to_hex(link.receive(17)),
              to_hex(hex("02 00 00 00 00 00 05 06 00 00 00 00 00 4c 4b 40 02")));
}

// The commands a record sent, as the peer reads them: method and values.
std::vector<std::vector<std::string>> read_commands(int fd, size_t n) {
    // A second record is attached to the test's end of the socket so it can read what the record
    // under test sent.
    RTMP peer;
    RTMP_SetDefaults(&peer);
    RTMP_AttachSocket(&peer, fd);
    std::vector<std::vector<std::string>> out;
    for (size_t i = 0; i < n; i++) {
        RTMPPacket p{};
        // A failed read stops early, so the result may hold fewer than n entries. Callers check
        // the size.
        if (!read_message(&peer, &p, 1))
            break;
        AMFPropList list;
        std::vector<std::string> values;
        // If decoding fails, an empty list is still added for that message.
        if (AMF_Decode(&list, p.m_body, static_cast<int>(p.m_nBodySize), 0) > 0) {
            for (int k = 0; k < list.count; k++) {
                const AMFProp& v = list.props[k];
                if (v.type == AMF_STRING)
                    values.push_back(std::string(v.value.text.value, v.value.text.length));
                else if (v.type == AMF_NULL)
                    values.push_back("null");
                else
                    values.push_back(std::to_string(static_cast<long>(AMFProp_Number(&v))));
            }
        }
        AMF_Clear(&list);
        RTMPPacket_Release(&p);
        out.push_back(values);
    }
    peer.m_sockBuf.sb_socket = -1;  // owned by the caller
    RTMP_Close(&peer);
    return out;
}

TEST(Control, BufferEmptyTogglesPauseWhenAsked) {
    PeerLink link;
    RTMP* r = link.rtmp();
    InMessage empty(RTMP_PACKET_TYPE_CONTROL, hex("00 1f 00 00 00 01"));
    InMessage eof(RTMP_PACKET_TYPE_CONTROL, hex("00 01 00 00 00 01"));

    // without the link's flag: nothing
    HandleCtrl(r, &empty.packet);
    EXPECT_EQ(r->m_nPauseState, 0);
    EXPECT_TRUE(link.receive_available(std::chrono::milliseconds(50)).empty());

    // with it: pause at the media stream's last timestamp, then, once the
    // stream ran dry, resume from there
    r->m_link.lFlags |= RTMP_LF_BUFX;
    r->m_nMediaChannel = 4;
    // A video message at 7000 ms on the media chunk stream 4 gives the record the last timestamp,
    // which the pause below uses.
    link.send(concat({chunk_header(0, 4, 7000, 1, RTMP_PACKET_TYPE_VIDEO, 1), hex("17")}));
    RTMPPacket media{};
    ASSERT_TRUE(read_message(r, &media, 1));
    RTMPPacket_Release(&media);

    // The pause state goes 0 to 1 on the first "buffer empty", 1 to 2 on "stream end", and 2 to 3
    // on the second "buffer empty".
    HandleCtrl(r, &empty.packet);
    EXPECT_EQ(r->m_nPauseState, 1);
    EXPECT_EQ(r->m_nPauseStamp, 7000u);
    HandleCtrl(r, &eof.packet);
    EXPECT_EQ(r->m_nPauseState, 2);
    HandleCtrl(r, &empty.packet);
    EXPECT_EQ(r->m_nPauseState, 3);

    // This is read only after both pause commands were written, so both are already waiting on the
    // socket.
    auto commands = read_commands(link.theirs(), 2);
    ASSERT_EQ(commands.size(), 2u);
    // The pause commands go out as pause with transaction 1 and true, then pause with transaction
    // 2 and false, both at 7000.
    EXPECT_EQ(commands[0], (std::vector<std::string>{"pause", "1", "null", "1", "7000"}));
    EXPECT_EQ(commands[1], (std::vector<std::string>{"pause", "2", "null", "0", "7000"}));
    // both await their result
    EXPECT_EQ(r->m_nPendingCalls, 2);
}

// Closing with stream id 3 set first sends deleteStream (transaction 1, null, 3). It then
// disconnects and resets the stream id to -1.
TEST(Control, ClosingAnOpenStreamDeletesIt) {
    PeerLink link;
    RTMP* r = link.rtmp();
    r->m_nStreamId = 3;
    RTMP_Close(r);
    EXPECT_FALSE(RTMP_Connected(r));
    EXPECT_EQ(r->m_nStreamId, -1);
    auto commands = read_commands(link.theirs(), 1);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0], (std::vector<std::string>{"deleteStream", "1", "null", "3"}));
}

}  // namespace
