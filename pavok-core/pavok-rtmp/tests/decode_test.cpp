// ffmpeg publishing H.264 and AAC to the server: every picture handed to
// the video callback must be ffmpeg's own decode of the picture with the
// same presentation time, in presentation order and none twice; pictures
// are missing only where the pacing dropped them and at the end. Sound
// frames carry the stream's times.
#include <gtest/gtest.h>

#include <map>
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

// pts -> md5 of ffmpeg's decode of the file
std::map<int64_t, std::string> reference_decode(const peers::TempDir& dir,
                                                const std::string& file) {
    peers::Process ff({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-i", file, "-map",
                       "0:v", "-fps_mode", "passthrough", "-copyts", "-enc_time_base", "-1", "-f",
                       "framemd5", dir.File("reference.txt")},
                      peers::LogTo(dir.File("reference.log")));
    EXPECT_EQ(ff.Wait(60s), 0) << peers::ReadText(dir.File("reference.log"));
    std::map<int64_t, std::string> out;
    std::istringstream in(peers::ReadText(dir.File("reference.txt")));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        long long dts, pts, duration, size;
        char md5[40];
        if (std::sscanf(line.c_str(), "0, %lld, %lld, %lld, %lld, %39s", &dts, &pts, &duration,
                        &size, md5) == 5)
            out[pts] = md5;
    }
    return out;
}

// Presentation times named by the pacing's "paced out" lines.
std::set<int64_t> paced_out(const LogCapture& log) {
    std::set<int64_t> out;
    for (const auto& e : log.entries()) {
        auto at = e.text.find("paced out picture ");
        if (at != std::string::npos)
            out.insert(std::stoll(e.text.substr(at + 18)));
    }
    return out;
}

class PhonePublishes : public ::testing::TestWithParam<bool> {};

TEST_P(PhonePublishes, PicturesAreFfmpegsOwnInPresentationOrder) {
    const bool b_frames = GetParam();
    peers::TempDir dir;
    peers::ClipOptions clip;
    clip.seconds = 5;
    const std::vector<std::string> gop =
        b_frames ? std::vector<std::string>{"-g", "50", "-bf", "2"}
                 : std::vector<std::string>{"-g", "50", "-tune", "zerolatency"};
    clip.video_codec.insert(clip.video_codec.end(), gop.begin(), gop.end());
    const std::string source = dir.File("source.flv");
    std::string errors;
    ASSERT_TRUE(peers::MakeClip(clip, source, &errors)) << errors;
    auto reference = reference_decode(dir, source);
    ASSERT_GE(reference.size(), 100u);
    std::vector<int64_t> audio_tags;
    for (const peers::FlvTag& t : peers::ReadFlvTags(source)) {
        if (t.type == RTMP_PACKET_TYPE_AUDIO && t.body.size() > 1 && t.body[1] == 1)
            audio_tags.push_back(t.timestamp);
    }

    LogCapture log;
    Received got;
    ServerUnderTest server;
    ASSERT_TRUE(server.started());
    setFlvMediaCallback(on_video, &got, on_audio, &got);
    peers::Process publish(
        {"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "warning", "-re", "-i", source, "-c", "copy",
         "-f", "flv", "rtmp://127.0.0.1:" + std::to_string(server.port()) + "/live/phone"},
        peers::LogTo(dir.File("publish.log")));
    ASSERT_EQ(publish.Wait(60s), 0) << peers::ReadText(dir.File("publish.log"));
    ASSERT_TRUE(peers::WaitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(got.mutex);
            return got.ends > 0;
        },
        10s));
    setFlvMediaCallback(nullptr, nullptr, nullptr, nullptr);

    std::lock_guard<std::mutex> lock(got.mutex);
    EXPECT_EQ(got.ends, 1);
    ASSERT_FALSE(got.pictures.empty());
    std::set<int64_t> dropped = paced_out(log);
    size_t wrong = 0, out_of_order = 0;
    int64_t last = INT64_MIN;
    std::set<int64_t> delivered;
    for (const auto& [pts, md5] : got.pictures) {
        auto ref = reference.find(pts);
        if (ref == reference.end() || ref->second != md5)
            wrong++;
        if (pts <= last)
            out_of_order++;
        last = pts;
        delivered.insert(pts);
    }
    EXPECT_EQ(wrong, 0u) << "pictures that are not ffmpeg's decode of the same time";
    EXPECT_EQ(out_of_order, 0u) << "pictures out of presentation order or twice";
    size_t missing = 0;
    for (const auto& [pts, md5] : reference) {
        if (pts < last && !delivered.count(pts) && !dropped.count(pts))
            missing++;
    }
    EXPECT_EQ(missing, 0u) << "pictures missing without a pacing drop";
    // Nothing is lost at the end either: what was queued is decoded and the
    // decoder drained (the last pictures of a stream with B-frames come out
    // only then). How many the pacing skips depends on the machine's load.
    EXPECT_EQ(delivered.size() + dropped.size(), reference.size());
    EXPECT_EQ(last, reference.rbegin()->first) << "the stream's last picture";
    EXPECT_GE(delivered.size(), reference.size() / 4);

    // sound: the stream's own times, in order, nearly all of it
    ASSERT_FALSE(got.sounds.empty());
    std::set<int64_t> tags(audio_tags.begin(), audio_tags.end());
    size_t foreign = 0;
    for (size_t i = 0; i < got.sounds.size(); i++) {
        foreign += !tags.count(got.sounds[i]);
        if (i) {
            EXPECT_GT(got.sounds[i], got.sounds[i - 1]);
        }
    }
    EXPECT_EQ(foreign, 0u) << "sound frames at times the stream has no tag for";
    EXPECT_GE(got.sounds.size() + 10, audio_tags.size());
}

INSTANTIATE_TEST_SUITE_P(BFrames, PhonePublishes, ::testing::Values(false, true),
                         [](const auto& param_info) {
                             return param_info.param ? "WithBFrames" : "NoBFrames";
                         });

}  // namespace
