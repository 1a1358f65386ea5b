// The library against real peers: ffmpeg publishing to a server built on
// it, and nginx's RTMP module pushing a stream to that server. What the
// server reads must be what the peers sent: the tags of the source FLV.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "peers/clip.h"
#include "peers/files.h"
#include "peers/flv.h"
#include "peers/nginx.h"
#include "peers/ports.h"
#include "peers/process.h"
#include "peers/wait.h"
#include "test_server.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;

// Timestamps above 0xffffff: the publisher's offset, in seconds.
constexpr int kOffsetSeconds = 16778;
constexpr uint32_t kOffsetMs = kOffsetSeconds * 1000u;
static_assert(kOffsetMs > 0xffffff, "the offset must need extended timestamps");

class RtmpPeers : public ::testing::Test {
protected:
    void SetUp() override {
        RTMP_SetLogLevel(RTMP_LOGDEBUG);
        // A short H.264 + AAC source: many video messages span several
        // chunks, audio ones fit in one.
        source_ = dir_.File("source.flv");
        peers::ClipOptions clip;
        clip.video_codec.insert(clip.video_codec.end(), {"-tune", "zerolatency", "-g", "25"});
        std::string errors;
        ASSERT_TRUE(peers::MakeClip(clip, source_, &errors)) << errors;
        for (peers::FlvTag& t : peers::ReadFlvTags(source_)) {
            if (t.type == RTMP_PACKET_TYPE_AUDIO || t.type == RTMP_PACKET_TYPE_VIDEO)
                tags_.push_back(std::move(t));
        }
        ASSERT_GT(tags_.size(), 100u);
    }

    // ffmpeg publishing the source, unchanged, with its timestamps moved
    // by the offset.
    peers::Process publish(const std::string& url, const std::string& log) {
        return peers::Process(
            {"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "warning", "-re", "-i", source_, "-c",
             "copy", "-output_ts_offset", std::to_string(kOffsetSeconds), "-f", "flv", url},
            peers::LogTo(dir_.File(log)));
    }

    static std::vector<const ReceivedMessage*> media_of(const ServedSession& s, uint8_t type) {
        std::vector<const ReceivedMessage*> out;
        for (const auto& m : s.media) {
            if (m.type == type)
                out.push_back(&m);
        }
        return out;
    }

    std::vector<const peers::FlvTag*> tags_of(uint8_t type) const {
        std::vector<const peers::FlvTag*> out;
        for (const auto& t : tags_) {
            if (t.type == type)
                out.push_back(&t);
        }
        return out;
    }

    // The decoder configuration (AVC sequence header, AAC specific config).
    static bool is_config(const Bytes& body) {
        return body.size() >= 2 && body[1] == 0 && ((body[0] & 0x0f) == 7 || (body[0] >> 4) == 10);
    }

    // Published straight: every audio and video message is the source's tag,
    // in order, body intact; timestamps moved by the offset, except the
    // configurations, which ffmpeg sends at 0.
    void expect_source_media(const ServedSession& s) {
        std::vector<const ReceivedMessage*> media;
        for (const auto& m : s.media) {
            if (m.type == RTMP_PACKET_TYPE_AUDIO || m.type == RTMP_PACKET_TYPE_VIDEO)
                media.push_back(&m);
        }
        ASSERT_EQ(media.size(), tags_.size());
        size_t bad_body = 0, bad_ts = 0;
        for (size_t i = 0; i < tags_.size(); i++) {
            const auto& m = *media[i];
            const auto& t = tags_[i];
            EXPECT_EQ(m.type, t.type) << "message " << i;
            bad_body += m.body != t.body;
            bad_ts += m.timestamp != (is_config(t.body) ? t.timestamp : t.timestamp + kOffsetMs);
        }
        EXPECT_EQ(bad_body, 0u) << "messages whose body differs from the source tag";
        EXPECT_EQ(bad_ts, 0u) << "messages whose timestamp differs from the source tag";
    }

    // Relayed by a live server: per track, the configuration first, then
    // the source's tags from some point (for video a key frame) to the end,
    // bodies intact, timestamps moved by the offset.
    void expect_relayed_media(const ServedSession& s) {
        for (uint8_t type : {RTMP_PACKET_TYPE_AUDIO, RTMP_PACKET_TYPE_VIDEO}) {
            auto got = media_of(s, type);
            auto src = tags_of(type);
            ASSERT_GE(got.size(), 2u) << "type " << int(type);
            EXPECT_EQ(got[0]->body, src[0]->body) << "configuration of type " << int(type);
            size_t k = 1;
            while (k < src.size() && src[k]->body != got[1]->body)
                k++;
            ASSERT_LT(k, src.size())
                << "first relayed message of type " << int(type) << " is none of the source's";
            if (type == RTMP_PACKET_TYPE_VIDEO) {
                EXPECT_EQ(got[1]->body[0] >> 4, 1) << "video starts at a key frame";
            }
            ASSERT_EQ(got.size() - 1, src.size() - k) << "type " << int(type);
            size_t bad_body = 0, bad_ts = 0;
            for (size_t i = 1; i < got.size(); i++) {
                const peers::FlvTag& t = *src[k + i - 1];
                bad_body += got[i]->body != t.body;
                bad_ts += got[i]->timestamp != t.timestamp + kOffsetMs;
            }
            EXPECT_EQ(bad_body, 0u) << "type " << int(type);
            EXPECT_EQ(bad_ts, 0u) << "type " << int(type);
            // well past the start of the stream
            EXPECT_GT(got.size(), src.size() / 2) << "type " << int(type);
        }
    }

    peers::TempDir dir_;
    std::string source_;
    std::vector<peers::FlvTag> tags_;
};

TEST_F(RtmpPeers, FfmpegPublishesToTheServer) {
    TestRtmpServer server;
    peers::Process ff =
        publish("rtmp://127.0.0.1:" + std::to_string(server.port()) + "/live/phone", "publish.log");
    ASSERT_EQ(ff.Wait(60s), 0) << peers::ReadText(dir_.File("publish.log"));
    ASSERT_TRUE(server.wait_sessions(1, 10s));
    ServedSession s = server.sessions()[0];

    EXPECT_TRUE(s.handshake);
    ASSERT_GE(s.commands.size(), 4u);
    EXPECT_EQ(s.commands[0], "connect");
    EXPECT_NE(std::find(s.commands.begin(), s.commands.end(), "createStream"), s.commands.end());
    EXPECT_NE(std::find(s.commands.begin(), s.commands.end(), "publish"), s.commands.end());
    EXPECT_EQ(s.app, "live");
    EXPECT_EQ(s.tc_url, "rtmp://127.0.0.1:" + std::to_string(server.port()) + "/live");
    EXPECT_EQ(s.stream, "phone");
    // the first messages above 0xffffff that spanned several chunks told
    // the reader that ffmpeg repeats the extended timestamp
    EXPECT_EQ(s.type3_ext_mode, RTMP_TYPE3_EXTTS_REPEATED);
    expect_source_media(s);
}

TEST_F(RtmpPeers, NginxPushesToTheServer) {
    TestRtmpServer server;
    peers::NginxRtmp nginx("application live { live on; record off; push rtmp://127.0.0.1:" +
                           std::to_string(server.port()) + "/phone; }");
    ASSERT_TRUE(nginx.ready()) << nginx.log();

    peers::Process ff = publish(nginx.Url("live", "cam"), "publish.log");
    ASSERT_EQ(ff.Wait(60s), 0) << peers::ReadText(dir_.File("publish.log"));
    // nginx ends the push when the publisher leaves
    bool ended = server.wait_sessions(1, 15s);
    EXPECT_EQ(nginx.Stop(), 0);
    ASSERT_TRUE(ended) << nginx.log();
    ServedSession s = server.sessions()[0];

    EXPECT_TRUE(s.handshake);
    ASSERT_GE(s.commands.size(), 3u);
    EXPECT_EQ(s.commands[0], "connect");
    EXPECT_EQ(s.app, "phone");
    EXPECT_EQ(s.stream, "cam");
    // nginx announces its chunk size and sends in chunks of it
    EXPECT_EQ(s.chunk_size_in, 4096);
    ASSERT_FALSE(s.media.empty());
    expect_relayed_media(s);
}

TEST(RtmpClientHandshake, WithNginx) {
    peers::NginxRtmp nginx("application live { live on; }");
    ASSERT_TRUE(nginx.ready()) << nginx.log();

    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(nginx.port()));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    RTMP r;
    RTMP_SetDefaults(&r);
    RTMP_AttachSocket(&r, fd);
    LogCapture log;
    EXPECT_EQ(HandShake(&r), 1);
    // nginx answers a plain C1 with a plain S2 that echoes it
    EXPECT_FALSE(log.contains("does not match"));
    RTMP_Close(&r);
    EXPECT_EQ(nginx.Stop(), 0);
}

}  // namespace
