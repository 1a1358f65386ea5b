// The RTMP library against real servers: publishing an ffmpeg clip's tags
// to nginx's RTMP module (which records them) and to ffmpeg listening as a
// one-shot server, then reading back what they wrote.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "basic/log/zvlog.h"
#include "network/RTMPUtil.h"
#include "network/librtmp/rtmp.h"
#include "network/testing/flv_publisher.h"
#include "peers/clip.h"
#include "peers/files.h"
#include "peers/flv.h"
#include "peers/nginx.h"
#include "peers/ports.h"
#include "peers/process.h"
#include "peers/tcpserve.h"
#include "peers/wait.h"

namespace {

using namespace std::chrono_literals;
using network_testing::SendTag;

struct RecordingOwner : ZVIRtmpOwner {
    std::vector<int> events;
    void onRtmpEvent(int code, const char*) override { events.push_back(code); }
};

// Audio and video frames, without the codec configurations: a recorder
// writes those again at its start, and the muxer stamps them 0.
std::vector<peers::FlvTag> Media(const std::vector<peers::FlvTag>& tags) {
    std::vector<peers::FlvTag> out;
    for (const auto& tag : tags) {
        if (tag.type != peers::kFlvAudio && tag.type != peers::kFlvVideo)
            continue;
        bool config =
            tag.body.size() >= 2 && tag.body[1] == 0 &&
            (tag.type == peers::kFlvVideo ? (tag.body[0] & 0x0F) == 7 : (tag.body[0] >> 4) == 10);
        if (!config)
            out.push_back(tag);
    }
    return out;
}

// The same media tags, time stamps taken relative to the first.
void ExpectSameMedia(const std::vector<peers::FlvTag>& sent,
                     const std::vector<peers::FlvTag>& got) {
    auto a = Media(sent), b = Media(got);
    ASSERT_GT(a.size(), 40u);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(a[i].type, b[i].type);
        EXPECT_EQ(a[i].timestamp - a[0].timestamp, b[i].timestamp - b[0].timestamp);
        ASSERT_EQ(a[i].body, b[i].body);
    }
}

// An ffmpeg clip with B-frames and AAC; `offsetSeconds` shifts its time
// stamps (past 0xFFFFFF ms for the extended field).
std::vector<peers::FlvTag> Clip(const peers::TempDir& dir, int offsetSeconds) {
    peers::ClipOptions options;
    options.seconds = 2;
    options.video_codec = {"-c:v", "libx264", "-preset",  "veryfast",
                           "-bf",  "2",       "-pix_fmt", "yuv420p"};
    if (offsetSeconds)
        options.output_options = {"-output_ts_offset", std::to_string(offsetSeconds)};
    std::string path = dir.File("clip.flv");
    std::string errors;
    EXPECT_TRUE(peers::MakeClip(options, path, &errors)) << errors;
    return peers::ReadFlvTags(path);
}

void Publish(RTMP* r, const std::vector<peers::FlvTag>& tags) {
    for (const auto& tag : tags)
        ASSERT_TRUE(SendTag(r, tag));
}

// Sends every tag as Publish does, but never more than kPlayWindow audio
// and video tags ahead of what the play took (`taken`): nginx drops the
// frames of a player that falls far behind, as one held back on a busy
// machine would. False when a send failed, or the play ended or stopped
// taking before the last tag went.
constexpr size_t kPlayWindow = 32;
bool PublishAlongThePlay(RTMP* r, const std::vector<peers::FlvTag>& tags,
                         const std::atomic<size_t>& taken, const std::atomic<bool>& playEnded) {
    size_t sent = 0;
    for (const auto& tag : tags) {
        const bool media = tag.type == peers::kFlvAudio || tag.type == peers::kFlvVideo;
        if (media &&
            !peers::WaitUntil([&] { return playEnded || sent < taken + kPlayWindow; }, 60s))
            return false;
        if (playEnded)
            return false;
        if (!SendTag(r, tag))
            return false;
        sent += media;
    }
    return true;
}

std::string DecodeErrors(const std::string& path, const peers::TempDir& dir) {
    peers::Process decoder({"/usr/bin/ffmpeg", "-v", "error", "-i", path, "-f", "null", "-"},
                           peers::LogTo(dir.File("decode.log")));
    EXPECT_EQ(decoder.Wait(60s), 0);
    return peers::ReadText(dir.File("decode.log"));
}

class RtmpPeers : public ::testing::TestWithParam<int> {};

TEST_P(RtmpPeers, PublishesAClipThatNginxRecordsTagForTag) {
    peers::TempDir dir;
    auto tags = Clip(dir, GetParam());
    ASSERT_FALSE(tags.empty());
    if (GetParam()) {
        ASSERT_GT(Media(tags).back().timestamp, 0xFFFFFFu);
    }
    peers::TempDir recordings;
    chmod(recordings.path().c_str(), 0777);
    peers::NginxRtmp nginx("application live { live on; record all; record_path " +
                           recordings.path() + "; }");
    ASSERT_TRUE(nginx.ready());

    RecordingOwner owner;
    std::string url = nginx.Url("live", "clip");
    RTMP* r = connectRtmp(url.c_str(), url.c_str(), false, true, &owner);
    ASSERT_NE(r, nullptr) << nginx.log();
    EXPECT_EQ(owner.events, std::vector<int>{11001});
    Publish(r, tags);
    RTMP_Close(r);
    RTMP_Free(r);
    EXPECT_EQ(nginx.Stop(), 0);

    std::string recording = recordings.File("clip.flv");
    ExpectSameMedia(tags, peers::ReadFlvTags(recording));
    EXPECT_EQ(DecodeErrors(recording, dir), "");
}

TEST_P(RtmpPeers, PublishesAClipThatFfmpegListeningRecordsTagForTag) {
    peers::TempDir dir;
    auto tags = Clip(dir, GetParam());
    ASSERT_FALSE(tags.empty());
    int port = peers::FreeTcpPort();
    std::string url = "rtmp://127.0.0.1:" + std::to_string(port) + "/live/x";
    std::string out = dir.File("out.flv");
    peers::Process server({"/usr/bin/ffmpeg", "-v", "error", "-listen", "1", "-timeout", "15", "-i",
                           url, "-c", "copy", out},
                          peers::LogTo(dir.File("server.log")));
    RecordingOwner owner;
    RTMP* r = nullptr;
    // ffmpeg listens a moment after it starts.
    peers::WaitUntil(
        [&] {
            r = connectRtmp(url.c_str(), url.c_str(), false, true, &owner);
            return r != nullptr;
        },
        10s);
    ASSERT_NE(r, nullptr) << peers::ReadText(dir.File("server.log"));
    Publish(r, tags);
    RTMP_Close(r);
    RTMP_Free(r);
    EXPECT_EQ(server.Wait(30s), 0) << peers::ReadText(dir.File("server.log"));
    ExpectSameMedia(tags, peers::ReadFlvTags(out));
    EXPECT_EQ(DecodeErrors(out, dir), "");
}

TEST(RtmpPlay, ReceivesWhatNginxRecordsAcknowledgesAndEndsAtTheReceiveTimeOut) {
    peers::TempDir dir;
    // Lossless pictures, so that the play reads well past half the peer
    // bandwidth nginx announces (5,000,000).
    peers::ClipOptions options;
    options.seconds = 4;
    options.video = "testsrc=size=320x240:rate=25,noise=alls=60:allf=t";
    options.video_codec = {"-c:v", "libx264", "-preset",  "ultrafast",
                           "-qp",  "0",       "-pix_fmt", "yuv420p"};
    std::string clip = dir.File("cam.flv");
    std::string errors;
    ASSERT_TRUE(peers::MakeClip(options, clip, &errors)) << errors;
    auto tags = peers::ReadFlvTags(clip);
    ASSERT_GT(Media(tags).size(), 40u);

    peers::TempDir recordings;
    chmod(recordings.path().c_str(), 0777);
    peers::NginxRtmp nginx("application live { live on; record all; record_path " +
                           recordings.path() + "; }");
    ASSERT_TRUE(nginx.ready());
    std::string url = nginx.Url("live", "cam");

    // The publisher is live at nginx before the play starts and sends from
    // this process, so the play's first tag never waits on a program being
    // started: the play reads every tag, and its read bound is met until
    // the stream ends.
    RecordingOwner publisherOwner;
    RTMP* publisher = connectRtmp(url.c_str(), url.c_str(), false, true, &publisherOwner);
    ASSERT_NE(publisher, nullptr) << nginx.log();
    RecordingOwner owner;
    RTMP* r = connectRtmp(url.c_str(), url.c_str(), false, false, &owner);
    ASSERT_NE(r, nullptr) << nginx.log();

    std::atomic<size_t> taken{0};
    std::atomic<bool> playEnded{false};
    std::atomic<bool> published{false};
    std::thread publishing([&] {
        published = PublishAlongThePlay(publisher, tags, taken, playEnded);
        // nginx tells the play the stream ended (event 0).
        RTMP_Close(publisher);
    });

    std::vector<peers::FlvTag> received;
    int64_t acknowledged = 0, read = 0;
    RTMPPacket packet = {};
    for (;;) {
        int result = RTMP_ReadMediaPacket(r, &packet);
        if (r->bytesInAcked > acknowledged)
            acknowledged = r->bytesInAcked;
        if (r->bytesIn > read)
            read = r->bytesIn;
        if (result != 1) {
            RTMPPacket_Free(&packet);
            if (result == 0)
                break;
            continue;
        }
        if (packet.packetType == RTMP_PACKET_TYPE_AUDIO ||
            packet.packetType == RTMP_PACKET_TYPE_VIDEO) {
            peers::FlvTag tag;
            tag.type = packet.packetType;
            tag.timestamp = packet.timeStamp;
            tag.body.assign((const uint8_t*)packet.body,
                            (const uint8_t*)packet.body + packet.bodySize);
            received.push_back(std::move(tag));
            ++taken;
        }
        RTMPPacket_Free(&packet);
    }
    playEnded = true;
    publishing.join();
    RTMP_Free(publisher);
    EXPECT_TRUE(published);
    EXPECT_FALSE(RTMP_IsConnected(r));
    RTMP_Free(r);
    ASSERT_GT(read, 5000000) << "the play did not read enough to test acknowledgements";
    EXPECT_GT(acknowledged, 2500000);
    ASSERT_GE(owner.events.size(), 4u);
    EXPECT_EQ(owner.events[0], 12001);
    EXPECT_EQ(owner.events[1], 12008);
    // Stream EOF, then the read that fails at the receive time-out.
    EXPECT_EQ(owner.events[owner.events.size() - 2], 0);
    EXPECT_EQ(owner.events.back(), 12013);
    EXPECT_EQ(nginx.Stop(), 0);
    ExpectSameMedia(peers::ReadFlvTags(recordings.File("cam.flv")), received);
}

TEST(RtmpTunnel, PublishesThroughTheHttpTunnelToNginx) {
    peers::TempDir dir;
    auto tags = Clip(dir, 0);
    peers::TempDir recordings;
    chmod(recordings.path().c_str(), 0777);
    peers::NginxRtmp nginx("application live { live on; record all; record_path " +
                           recordings.path() + "; }");
    ASSERT_TRUE(nginx.ready());
    peers::TcpServe tunnel("rtmpt", {"--target", std::to_string(nginx.port())});
    ASSERT_TRUE(tunnel.ok());

    RecordingOwner owner;
    std::string url = "rtmpt://127.0.0.1:" + std::to_string(tunnel.port()) + "/live/tun";
    RTMP* r = connectRtmp(url.c_str(), url.c_str(), false, true, &owner);
    ASSERT_NE(r, nullptr) << nginx.log();
    Publish(r, tags);
    // The tunnel relays behind the client: its close would cut posts that
    // wait unread, so let the recording take every media tag first. (Its
    // size is no stand-in: each tag carries 15 bytes of framing, so the file
    // outgrows the bodies' sum tags before the last one lands.)
    const size_t sent = Media(tags).size();
    std::string recording = recordings.File("tun.flv");
    EXPECT_TRUE(
        peers::WaitUntil([&] { return Media(peers::ReadFlvTags(recording)).size() >= sent; }, 20s));
    RTMP_Close(r);
    RTMP_Free(r);
    EXPECT_EQ(nginx.Stop(), 0);

    ExpectSameMedia(tags, peers::ReadFlvTags(recording));
    EXPECT_EQ(DecodeErrors(recording, dir), "");
}

INSTANTIATE_TEST_SUITE_P(TimeStamps, RtmpPeers, ::testing::Values(0, 16800),
                         [](const ::testing::TestParamInfo<int>& param) {
                             return param.param ? std::string("PastTheExtendedField")
                                                : std::string("FromZero");
                         });

}  // namespace
