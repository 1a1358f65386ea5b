// ffmpeg and GStreamer's rtmp2sink publishing H.264 and AAC to the server:
// every picture handed to the video callback must be ffmpeg's own decode of
// the picture with the same presentation time in what was sent, in
// presentation order and none twice; pictures are missing only where the
// pacing dropped them and at the end. Sound frames carry the stream's times.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

#include "server_support.hpp"

extern "C" {
#include <libavutil/frame.h>
}

namespace {

using namespace std::chrono_literals;

struct Received {
    std::mutex mutex;
    std::vector<std::pair<int64_t, std::string>> pictures;  // pts, md5
    std::vector<int64_t> sounds;
    int ends = 0;  // null pictures: the picture stream ended
};

void on_video(void* data, AVFrame* frame, int64_t pts) {
    auto* r = static_cast<Received*>(data);
    std::string md5 = frame ? picture_md5(frame) : "";
    std::lock_guard<std::mutex> lock(r->mutex);
    if (frame)
        r->pictures.emplace_back(pts, md5);
    else
        r->ends++;
}

void on_audio(void* data, AVFrame* frame, int64_t pts) {
    auto* r = static_cast<Received*>(data);
    std::lock_guard<std::mutex> lock(r->mutex);
    if (frame && frame->nb_samples > 0)
        r->sounds.push_back(pts);
}

// (pts, md5) of ffmpeg's decode of the file; a live publisher may give two
// pictures the same time.
std::set<std::pair<int64_t, std::string>> reference_decode(const peers::TempDir& dir,
                                                           const std::string& file) {
    peers::Process ff({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-i", file, "-map",
                       "0:v", "-fps_mode", "passthrough", "-copyts", "-enc_time_base", "-1", "-f",
                       "framemd5", dir.File("reference.txt")},
                      peers::LogTo(dir.File("reference.log")));
    EXPECT_EQ(ff.Wait(60s), 0) << peers::ReadText(dir.File("reference.log"));
    std::set<std::pair<int64_t, std::string>> out;
    std::istringstream in(peers::ReadText(dir.File("reference.txt")));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        long long dts, pts, duration, size;
        char md5[40];
        if (std::sscanf(line.c_str(), "0, %lld, %lld, %lld, %lld, %39s", &dts, &pts, &duration,
                        &size, md5) == 5)
            out.emplace(pts, md5);
    }
    return out;
}

// Presentation times named by the pacing's "paced out" lines, one for each
// picture: a live publisher that falls behind gives two pictures one time,
// and both may be paced out.
std::multiset<int64_t> paced_out(const LogCapture& log) {
    std::multiset<int64_t> out;
    for (const auto& e : log.entries()) {
        auto at = e.text.find("paced out picture ");
        if (at != std::string::npos)
            out.insert(std::stoll(e.text.substr(at + 18)));
    }
    return out;
}

// Who publishes, and how the FLV that went over the wire is kept for the
// reference decode.
enum class Publisher {
    FfmpegNoBFrames,  // ffmpeg relays a clip made beforehand
    FfmpegBFrames,
    // GStreamer's rtmp2sink, a strict publisher that waits for the publish
    // status on the message stream it published on; a tee writes what it
    // sends to a file
    GstRtmp2sink,
    // ffmpeg publishes the clip to nginx, whose RTMP module pushes it on
    NginxPush,
};

std::string publisher_name(Publisher p) {
    switch (p) {
        case Publisher::FfmpegNoBFrames:
            return "FfmpegNoBFrames";
        case Publisher::FfmpegBFrames:
            return "FfmpegBFrames";
        case Publisher::GstRtmp2sink:
            return "GstRtmp2sink";
        case Publisher::NginxPush:
            return "NginxPush";
    }
    return "";
}

// Publishes about 5 s (7 s through nginx) of H.264 and AAC to the URL at
// the pace of a camera and leaves the FLV that went over the wire at
// `source`; the publisher's exit status.
int publish(Publisher who, const peers::TempDir& dir, const std::string& url,
            const std::string& source) {
    const std::string log = dir.File("publish.log");
    if (who == Publisher::GstRtmp2sink) {
        peers::Process gst({"/usr/bin/gst-launch-1.0",
                            "-q",
                            "videotestsrc",
                            "is-live=true",
                            "pattern=ball",
                            "num-buffers=150",
                            "!",
                            "video/x-raw,width=640,height=360,framerate=30/1",
                            "!",
                            "x264enc",
                            "tune=zerolatency",
                            "key-int-max=30",
                            "!",
                            "h264parse",
                            "!",
                            "flvmux",
                            "name=m",
                            "streamable=true",
                            "!",
                            "tee",
                            "name=t",
                            "!",
                            "queue",
                            "!",
                            "rtmp2sink",
                            "location=" + url,
                            "t.",
                            "!",
                            "queue",
                            "!",
                            "filesink",
                            "location=" + source,
                            "audiotestsrc",
                            "is-live=true",
                            "num-buffers=220",
                            "!",
                            "audioconvert",
                            "!",
                            "audioresample",
                            "!",
                            "audio/x-raw,rate=44100,channels=2",
                            "!",
                            "voaacenc",
                            "!",
                            "aacparse",
                            "!",
                            "m."},
                           peers::LogTo(log));
        int status = gst.Wait(60s);
        EXPECT_EQ(status, 0) << peers::ReadText(log);
        return status;
    }
    peers::ClipOptions clip;
    // nginx sets up its push only once ffmpeg publishes, and the push takes
    // the stream up at the next key frame (every 2 s): 7 s leave at least
    // 3 s (75 pictures) for a push that is up within 4 s.
    clip.seconds = who == Publisher::NginxPush ? 7 : 5;
    const std::vector<std::string> gop =
        who == Publisher::FfmpegBFrames
            ? std::vector<std::string>{"-g", "50", "-bf", "2"}
            : std::vector<std::string>{"-g", "50", "-tune", "zerolatency"};
    clip.video_codec.insert(clip.video_codec.end(), gop.begin(), gop.end());
    std::string errors;
    if (!peers::MakeClip(clip, source, &errors)) {
        ADD_FAILURE() << errors;
        return -1;
    }
    std::unique_ptr<peers::NginxRtmp> nginx;
    std::string to = url;
    if (who == Publisher::NginxPush) {
        nginx =
            std::make_unique<peers::NginxRtmp>("application relay { live on; record off; push " +
                                               url.substr(0, url.rfind('/')) + "; }");
        if (!nginx->ready()) {
            ADD_FAILURE() << nginx->log();
            return -1;
        }
        // pushed under the same stream name
        to = nginx->Url("relay", url.substr(url.rfind('/') + 1));
    }
    peers::Process ff({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "warning", "-re", "-i", source,
                       "-c", "copy", "-f", "flv", to},
                      peers::LogTo(log));
    int status = ff.Wait(60s);
    EXPECT_EQ(status, 0) << peers::ReadText(log);
    if (nginx) {
        EXPECT_EQ(nginx->Stop(), 0) << nginx->log();
    }
    return status;
}

class PhonePublishes : public ::testing::TestWithParam<Publisher> {};

TEST_P(PhonePublishes, PicturesAreFfmpegsOwnInPresentationOrder) {
    peers::TempDir dir;
    const std::string source = dir.File("source.flv");

    LogCapture log;
    Received got;
    ServerUnderTest server;
    ASSERT_TRUE(server.started());
    setFlvMediaCallback(on_video, &got, on_audio, &got);
    ASSERT_EQ(publish(GetParam(), dir,
                      "rtmp://127.0.0.1:" + std::to_string(server.port()) + "/live/phone", source),
              0);
    // The decode thread paces pictures out at their times and may trail the
    // publisher by many seconds on a busy machine: the bound only ends a
    // stream that never ends.
    ASSERT_TRUE(peers::WaitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(got.mutex);
            return got.ends > 0;
        },
        120s));
    setFlvMediaCallback(nullptr, nullptr, nullptr, nullptr);

    auto reference = reference_decode(dir, source);
    ASSERT_GE(reference.size(), 100u);
    std::vector<int64_t> audio_tags;
    for (const peers::FlvTag& t : peers::ReadFlvTags(source)) {
        if (t.type == RTMP_PACKET_TYPE_AUDIO && t.body.size() > 1 && t.body[1] == 1)
            audio_tags.push_back(t.timestamp);
    }
    ASSERT_FALSE(audio_tags.empty());

    std::lock_guard<std::mutex> lock(got.mutex);
    EXPECT_EQ(got.ends, 1);
    ASSERT_FALSE(got.pictures.empty());
    ASSERT_FALSE(got.sounds.empty());
    if (GetParam() == Publisher::NginxPush) {
        // the relay starts at a key frame after ffmpeg's first one: what
        // was sent before it is not the server's to deliver
        const int64_t first_picture = got.pictures.front().first;
        const int64_t first_sound = got.sounds.front();
        reference.erase(reference.begin(), reference.lower_bound({first_picture, std::string()}));
        audio_tags.erase(std::remove_if(audio_tags.begin(), audio_tags.end(),
                                        [&](int64_t t) { return t < first_sound; }),
                         audio_tags.end());
        ASSERT_GE(reference.size(), 50u) << "the relay carried little of the clip";
    }
    std::multiset<int64_t> dropped = paced_out(log);
    size_t wrong = 0, out_of_order = 0;
    int64_t last = INT64_MIN;
    std::set<std::pair<int64_t, std::string>> delivered;
    for (const auto& picture : got.pictures) {
        if (!reference.count(picture))
            wrong++;
        if (picture.first < last || !delivered.insert(picture).second)
            out_of_order++;
        last = picture.first;
    }
    EXPECT_EQ(wrong, 0u) << "pictures that are not ffmpeg's decode of the same time";
    EXPECT_EQ(out_of_order, 0u) << "pictures out of presentation order or twice";
    // at each time, no more pictures missing than were paced out there
    std::map<int64_t, size_t> undelivered;
    for (const auto& picture : reference) {
        if (picture.first < last && !delivered.count(picture))
            undelivered[picture.first]++;
    }
    size_t missing = 0;
    for (const auto& [pts, count] : undelivered)
        missing += count - std::min(count, dropped.count(pts));
    EXPECT_EQ(missing, 0u) << "pictures missing without a pacing drop";
    // Nothing of what ffmpeg sent is lost at the end either: what was
    // queued is decoded and the decoder drained (the last pictures of a
    // stream with B-frames come out only then). How many the pacing skips
    // depends on the machine's load.
    const bool whole_stream =
        GetParam() == Publisher::FfmpegNoBFrames || GetParam() == Publisher::FfmpegBFrames;
    if (whole_stream) {
        EXPECT_EQ(delivered.size() + dropped.size(), reference.size());
        EXPECT_EQ(last, reference.rbegin()->first) << "the stream's last picture";
    } else {
        EXPECT_GE(delivered.size() + dropped.size() + 10, reference.size());
    }
    EXPECT_GE(delivered.size(), reference.size() / 4);
    // the decode thread's closing count says the same
    const std::string count = "pictures: " + std::to_string(got.pictures.size()) + " delivered, " +
                              std::to_string(dropped.size()) + " paced out";
    bool counted = false;
    std::string closing;
    for (const auto& e : log.entries()) {
        counted = counted || e.text.find(count) != std::string::npos;
        if (e.text.find("pictures: ") != std::string::npos)
            closing += "\n" + e.text;
    }
    EXPECT_TRUE(counted) << "no line with: " << count << "; the decode thread said:" << closing;

    // sound: the stream's own times in the stream's order (a live publisher
    // may give several tags one time), none twice, nearly all of it
    size_t next_tag = 0, foreign = 0;
    for (int64_t sound : got.sounds) {
        size_t at = next_tag;
        while (at < audio_tags.size() && audio_tags[at] != sound)
            at++;
        if (at == audio_tags.size()) {
            foreign++;
            continue;
        }
        next_tag = at + 1;
    }
    EXPECT_EQ(foreign, 0u) << "sound frames at times the stream has no tag for, or out of order";
    EXPECT_GE(got.sounds.size() + 10, audio_tags.size());
}

INSTANTIATE_TEST_SUITE_P(Publishers, PhonePublishes,
                         ::testing::Values(Publisher::FfmpegNoBFrames, Publisher::FfmpegBFrames,
                                           Publisher::GstRtmp2sink, Publisher::NginxPush),
                         [](const auto& param_info) { return publisher_name(param_info.param); });

}  // namespace
