// Publishing end to end through the exported ZVLivePusher: the synthetic
// camera (or the screen of a private X server), the audio engine
// stand-in's tone, the encoders and the uploader, to nginx's RTMP module,
// which records; ffprobe and ffmpeg read the recording back. The program
// runs in a network namespace of its own, where the quality-report server
// listens on its fixed ports.
#include "ZVLiveCommon.h"
#include "ZVLiveHostGate.h"
#include "ZVLivePlayer.h"
#include "ZVLivePusher.h"
#include "audio/ZVAudioEngine/core/AudioEffect/quor/ZVCQuorAudioEngine.h"
#include "push_test_host.h"

#include "basic/log/testing/captured_log.h"
#include "peers/audio.h"
#include "peers/brindo.h"
#include "peers/files.h"
#include "peers/flv.h"
#include "peers/gate.h"
#include "peers/netns.h"
#include "peers/nginx.h"
#include "peers/process.h"
#include "peers/report.h"
#include "peers/smalldisk.h"
#include "peers/wait.h"
#include "peers/xscreen.h"
#include "peers/xvfb.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

namespace {

// The camera kit's picture: eight vertical bars of saturated colours
// (white, yellow, cyan, green, magenta, red, blue, black), moved sideways
// from picture to picture. Samples the middle of each bar's span on the
// middle row; a shift puts at most two bar edges near the samples.
bool ShowsCameraBars(const std::vector<uint8_t>& bgra, int width, int height) {
    if (width <= 0 || height <= 0 || bgra.size() < static_cast<size_t>(width) * height * 4)
        return false;
    const int bar = width / 8;
    int saturated_bars = 0;
    for (int i = 0; i < 8; ++i) {
        const uint8_t* px =
            &bgra[(static_cast<size_t>(height / 2) * width + i * bar + bar / 2) * 4];
        bool saturated = true;
        for (int c = 0; c < 3; ++c)
            saturated = saturated && (px[c] < 48 || px[c] > 207);
        saturated_bars += saturated;
    }
    return saturated_bars >= 6;
}

// ffprobe's "codec,width,height,sample_rate,channels" lines of a file.
std::string ProbeStreams(const std::string& path) {
    peers::Process probe(
        {"/usr/bin/ffprobe", "-v", "error", "-show_entries",
         "stream=codec_name,width,height,sample_rate,channels", "-of", "csv=p=0", path},
        peers::Collect());
    probe.Wait(60s);
    return probe.output();
}

// The stamps of the AAC frames (not of their configuration) an FLV
// recording holds so far.
std::vector<uint32_t> AacStamps(const std::string& path) {
    std::vector<uint32_t> stamps;
    for (const peers::FlvTag& tag : peers::ReadFlvTags(path))
        if (tag.type == 8 && tag.body.size() > 1 && tag.body[1] == 1)
            stamps.push_back(tag.timestamp);
    return stamps;
}

// The longest time between two pictures of an FLV recording, as the stamps
// of the picture before it and of the one after it.
std::pair<uint32_t, uint32_t> LongestPictureGap(const std::vector<peers::FlvTag>& tags) {
    uint32_t gap_start = 0, gap_end = 0, last_video = 0;
    bool seen_video = false;
    for (const peers::FlvTag& tag : tags) {
        if (tag.type != 9)
            continue;
        if (seen_video && tag.timestamp - last_video > gap_end - gap_start) {
            gap_start = last_video;
            gap_end = tag.timestamp;
        }
        last_video = tag.timestamp;
        seen_video = true;
    }
    return {gap_start, gap_end};
}

// The stamp of the last tag of a type (audio 8, video 9) in FLV tags, 0
// without one.
uint32_t LastStamp(const std::vector<peers::FlvTag>& tags, int type) {
    uint32_t last = 0;
    for (const peers::FlvTag& tag : tags)
        if (tag.type == type)
            last = std::max(last, tag.timestamp);
    return last;
}

// Whether a fragmented MP4 is whole: its muxer writes the fragments' index
// (an "mfra" box, closed by an "mfro" that repeats the index's size) last,
// at the file's close. Its streams show from the first bytes on (the index
// up front is empty), so a probe's answer says nothing of the fragments.
bool EndsWithItsIndex(const std::string& path) {
    const peers::Bytes file = peers::ReadFile(path);
    if (file.size() < 16)
        return false;
    const auto word = [&](size_t at) {
        return static_cast<size_t>(file[at]) << 24 | static_cast<size_t>(file[at + 1]) << 16 |
               static_cast<size_t>(file[at + 2]) << 8 | file[at + 3];
    };
    const size_t mfro = file.size() - 16;
    if (word(mfro) != 16 || std::memcmp(&file[mfro + 4], "mfro", 4) != 0)
        return false;
    const size_t index = word(mfro + 12);
    if (index < 16 || index > file.size())
        return false;
    return std::memcmp(&file[file.size() - index + 4], "mfra", 4) == 0;
}

// One decoded picture of a file, `seconds` in, as 4 bytes a pixel.
std::vector<uint8_t> DecodePicture(const std::string& path, double seconds, int width, int height) {
    const std::string raw = path + ".bgra";
    peers::Process decode({"/usr/bin/ffmpeg", "-v", "error", "-y", "-ss", std::to_string(seconds),
                           "-i", path, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "bgra", "-s",
                           std::to_string(width) + "x" + std::to_string(height), raw},
                          peers::Collect());
    if (decode.Wait(60s) != 0)
        return {};
    const std::string bytes = peers::ReadText(raw);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

const RecordingHost::Event* FindEvent(const std::vector<RecordingHost::Event>& events, int id,
                                      size_t from = 0) {
    for (size_t i = from; i < events.size(); ++i)
        if (events[i].id == id)
            return &events[i];
    return nullptr;
}

class PusherPublish : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(peers::EnterPrivateNetwork()) << "needs root";
        chmod(recordings_.path().c_str(), 0777);
        // Started inside the namespace, where the SDK connects.
        nginx_ = std::make_unique<peers::NginxRtmp>(
            "application live { live on; record all; record_path " + recordings_.path() + "; }");
        ASSERT_TRUE(nginx_->ready()) << nginx_->log();
        ASSERT_TRUE(standins_.Cameras({{200, "640x480"}}));
        // The mix goes to a file: no sound device is opened. Microphones
        // named 1, 511, 512 and 600 bytes long: the engine's record holds a
        // name of 512 bytes or more without its terminator.
        ASSERT_TRUE(standins_.AudioEngine(
            "mic tone=1000\nplayout wav=" + folder_.File("playout.wav") +
                "\ndevice dir=mic name=m\ndevice dir=mic name=" + std::string(511, 'm') +
                "\ndevice dir=mic name=" + std::string(512, 'm') +
                "\ndevice dir=mic name=" + std::string(600, 'm') + "\n",
            true));
        // The session's threads, and those they start, are made inside the
        // namespace too: a thread keeps the namespace it was created in.
        pusher_ = std::make_unique<ZVLivePusher>();
    }
    void TearDown() override {
        if (!pusher_)
            return;
        pusher_->stopPush();
        pusher_->stopAudioCapture();
        pusher_->stopPreview();
        pusher_.reset();
    }
    std::string Url() const { return nginx_->Url("live", "x"); }
    std::string Recording() const { return recordings_.File("x.flv"); }
    // Waits for a status report with the server's address in it.
    bool WaitForStatus(RecordingHost::Event* status) {
        const bool found = peers::WaitUntil(
            [&] {
                for (const auto& event : host_.Events())
                    if (event.id == ZVE_PUSH_EVT_STATUS && event.params.count("SERVER_IP") &&
                        !event.params.at("SERVER_IP").empty()) {
                        *status = event;
                        return true;
                    }
                return false;
            },
            15s);
        if (!found) {
            std::string ids;
            for (int id : host_.Ids())
                ids += std::to_string(id) + " ";
            ADD_FAILURE() << "no status report; events: " << ids << "pictures " << host_.Pictures()
                          << ", sound blocks " << host_.SoundBlocks();
        }
        return found;
    }
    // The camera preview, the microphone and a push, as a host starts them.
    void StartCameraPush() {
        pusher_->setCallback(&host_, &host_);
        pusher_->setNearestIP(false);
        pusher_->setVideoQualityParamPreset(ZVE_VIDEO_QUALITY_PRESET_STANDARD,
                                            ZVE_VIDEO_RATIO_16_9);
        RECT rect = {0, 0, 640, 360};
        ASSERT_TRUE(pusher_->startPreview(0, rect, 0));
        pusher_->startAudioCapture(ZVE_AUDIO_CAPTURE_SRC_MIC);
        ASSERT_TRUE(pusher_->startPush(Url().c_str()));
    }

    peers::TempDir folder_{"pusher-publish"};
    peers::TempDir recordings_{"pusher-recordings"};
    std::unique_ptr<peers::NginxRtmp> nginx_;
    peers::BrindoStandIns standins_{folder_.path(), QUOR_LIBRARY};
    RecordingHost host_;
    std::unique_ptr<ZVLivePusher> pusher_;
};

TEST_F(PusherPublish, CameraAndToneReachTheHostTheServerAndTheReportService) {
    peers::ReportServer reports;
    ASSERT_TRUE(reports.Start());
    ZVLiveCommon::getInstance()->setReportProxy("127.0.0.1", 10003);
    StartCameraPush();

    RecordingHost::Event status;
    ASSERT_TRUE(WaitForStatus(&status)) << nginx_->log();
    ExpectStatus(status, nginx_->port(), 640, 360, 3);
    // Connected and publishing before the first report.
    const auto events = host_.Events();
    const auto position = [&](int id) {
        const RecordingHost::Event* found = FindEvent(events, id);
        return found ? found - events.data() : -1;
    };
    EXPECT_GE(position(1001), 0);
    EXPECT_GT(position(1002), position(1001));
    EXPECT_GT(position(ZVE_PUSH_EVT_STATUS), position(1002));

    // The quality reports: the push's begin, then statistics every fourth
    // second; the daily-user report of the push beside them.
    ASSERT_TRUE(peers::WaitUntil(
        [&] {
            for (const auto& packet : reports.Packets())
                if (packet.Head(9) == "40000")
                    return true;
            return false;
        },
        20s))
        << reports.output();

    int width = 0, height = 0;
    const std::vector<uint8_t> picture = host_.Picture(&width, &height);
    EXPECT_EQ(width, 640);
    EXPECT_EQ(height, 480);
    EXPECT_TRUE(ShowsCameraBars(picture, width, height));
    int rate = 0, channels = 0;
    const std::vector<int16_t> sound = host_.Samples(&rate, &channels);
    EXPECT_EQ(rate, 48000);
    EXPECT_EQ(channels, 1);
    ASSERT_GE(sound.size(), 48000u);
    EXPECT_GT(peers::ToneShare(sound, 48000, 1000.0), 0.9);

    pusher_->stopPush();
    ASSERT_TRUE(peers::WaitUntil(
        [&] {
            for (const auto& packet : reports.Packets())
                if (packet.Head(9) == "40002")
                    return true;
            return false;
        },
        20s))
        << reports.output();
    std::vector<std::string> report_events;
    for (const auto& packet : reports.Packets())
        report_events.push_back(packet.Head(9));
    for (const char* id : {"49999", "40001", "40000", "40002"})
        EXPECT_NE(std::find(report_events.begin(), report_events.end(), id), report_events.end())
            << id << " missing from " << reports.output();

    ASSERT_EQ(nginx_->Stop(), 0);
    const std::string streams = ProbeStreams(Recording());
    EXPECT_NE(streams.find("h264,640,360"), std::string::npos) << streams;
    EXPECT_NE(streams.find("aac,48000,1"), std::string::npos) << streams;
    EXPECT_TRUE(ShowsCameraBars(DecodePicture(Recording(), 1.0, 640, 360), 640, 360));
    const std::vector<int16_t> published = peers::DecodeAudio(Recording(), 48000);
    ASSERT_GE(published.size(), 48000u);
    EXPECT_GT(peers::ToneShare(published, 48000, 1000.0), 0.9);
}

}  // namespace

namespace {

int CountFrom(const std::vector<RecordingHost::Event>& events, size_t from, int id) {
    int count = 0;
    for (size_t i = from; i < events.size(); ++i)
        count += events[i].id == id;
    return count;
}

std::wstring Wide(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}

TEST_F(PusherPublish, ServerGoneForGoodEndsThePushAfterFiveReconnectsAndVideoComesBackAfter) {
    StartCameraPush();
    RecordingHost::Event status;
    ASSERT_TRUE(WaitForStatus(&status)) << nginx_->log();
    const size_t before = host_.Events().size();
    ASSERT_EQ(nginx_->Stop(), 0);
    ASSERT_TRUE(
        peers::WaitUntil([&] { return CountFrom(host_.Events(), before, -1307) > 0; }, 30s));
    const auto events = host_.Events();
    EXPECT_EQ(CountFrom(events, before, 1102), 5);
    EXPECT_EQ(CountFrom(events, before, 3002), 5);

    // The preview ran on through the reconnects: a new push carries video
    // again, and a snapshot of it is taken.
    ASSERT_TRUE(nginx_->Restart());
    host_.ClearEvents();
    ASSERT_TRUE(pusher_->startPush(Url().c_str()));
    ASSERT_TRUE(WaitForStatus(&status)) << nginx_->log();
    EXPECT_EQ(status.params["VIDEO_WIDTH"], "640");
    const std::string snapshot = folder_.File("after-reconnect.jpg");
    const std::wstring path = Wide(snapshot);
    EXPECT_EQ(pusher_->captureVideoSnapShot(path.c_str(), static_cast<unsigned>(path.size())), 0);
    ASSERT_TRUE(peers::WaitUntil([&] { return host_.Count(1012) > 0; }, 10s));
    peers::Process decode({"/usr/bin/djpeg", "-pnm", snapshot}, peers::Collect());
    ASSERT_EQ(decode.Wait(30s), 0);
    EXPECT_EQ(decode.output().substr(0, 11), "P6\n640 360\n");
    // An existing file is refused even while pushing.
    EXPECT_EQ(pusher_->captureVideoSnapShot(path.c_str(), static_cast<unsigned>(path.size())), -3);
    pusher_->stopPush();
    ASSERT_EQ(nginx_->Stop(), 0);
    EXPECT_NE(ProbeStreams(Recording()).find("h264,640,360"), std::string::npos);
}

TEST_F(PusherPublish, ServerBackInTimeReconnectsAndPublishesAgain) {
    StartCameraPush();
    RecordingHost::Event status;
    ASSERT_TRUE(WaitForStatus(&status)) << nginx_->log();
    const size_t before = host_.Events().size();
    ASSERT_EQ(nginx_->Stop(), 0);
    ASSERT_TRUE(peers::WaitUntil([&] { return CountFrom(host_.Events(), before, 1102) > 0; }, 10s));
    ASSERT_TRUE(nginx_->Restart());
    ASSERT_TRUE(peers::WaitUntil([&] { return CountFrom(host_.Events(), before, 1002) > 0; }, 15s))
        << nginx_->log();
    const auto events = host_.Events();
    EXPECT_EQ(CountFrom(events, before, -1307), 0);
    // The reconnect comes first, then the connection and the publish.
    size_t reconnect = events.size(), connected = events.size(), began = events.size();
    for (size_t i = before; i < events.size(); ++i) {
        if (events[i].id == 1102 && reconnect == events.size())
            reconnect = i;
        if (events[i].id == 1001 && connected == events.size())
            connected = i;
        if (events[i].id == 1002 && began == events.size())
            began = i;
    }
    EXPECT_LT(reconnect, connected);
    EXPECT_LT(connected, began);
}

}  // namespace

namespace {

// Waits for a caught log line holding `part`.
bool WaitForLine(const std::string& part) {
    return peers::WaitUntil([&] { return CapturedLog::Contains(part); }, 10s);
}

TEST_F(PusherPublish, LocalRecordingWithoutAPushWritesAFileThatDecodes) {
    pusher_->setCallback(&host_, &host_);
    pusher_->setVideoQualityParamPreset(ZVE_VIDEO_QUALITY_PRESET_STANDARD, ZVE_VIDEO_RATIO_16_9);
    RECT rect = {0, 0, 640, 360};
    ASSERT_TRUE(pusher_->startPreview(0, rect, 0));
    pusher_->startAudioCapture(ZVE_AUDIO_CAPTURE_SRC_MIC);
    EXPECT_EQ(pusher_->startLocalRecord(nullptr, 0), -1);
    const std::string base = folder_.File("a.mp4");
    ASSERT_EQ(pusher_->startLocalRecord(base.c_str(), 0), 0);
    ASSERT_TRUE(
        peers::WaitUntil([&] { return pusher_->startLocalRecord(base.c_str(), 0) == -2; }, 10s));
    const int pictures = host_.Pictures();
    ASSERT_TRUE(peers::WaitUntil([&] { return host_.Pictures() >= pictures + 45; }, 20s));
    EXPECT_EQ(pusher_->stopLocalRecord(), 0);
    // The stop task ends the recording state; a new one may begin.
    const std::string next = folder_.File("b.mp4");
    ASSERT_TRUE(
        peers::WaitUntil([&] { return pusher_->startLocalRecord(next.c_str(), 0) == 0; }, 10s));
    EXPECT_EQ(pusher_->stopLocalRecord(), 0);

    // The stop task lets a new recording start before it closes the file.
    const std::string file = folder_.File("a_1.mp4");
    ASSERT_TRUE(peers::WaitUntil([&] { return EndsWithItsIndex(file); }, 10s));
    const std::string streams = ProbeStreams(file);
    EXPECT_NE(streams.find("h264,640,360"), std::string::npos) << streams;
    EXPECT_NE(streams.find("aac,48000,1"), std::string::npos) << streams;
    EXPECT_TRUE(ShowsCameraBars(DecodePicture(file, 1.0, 640, 360), 640, 360));
    const std::vector<int16_t> sound = peers::DecodeAudio(file, 48000);
    ASSERT_GE(sound.size(), 48000u);
    EXPECT_GT(peers::ToneShare(sound, 48000, 1000.0), 0.9);
}

TEST_F(PusherPublish, StoppingThePushEndsTheFileButNotTheRecordingState) {
    StartCameraPush();
    RecordingHost::Event status;
    ASSERT_TRUE(WaitForStatus(&status)) << nginx_->log();
    const std::string base = folder_.File("during-push.mp4");
    ASSERT_EQ(pusher_->startLocalRecord(base.c_str(), 0), 0);
    const int pictures = host_.Pictures();
    ASSERT_TRUE(peers::WaitUntil([&] { return host_.Pictures() >= pictures + 30; }, 20s));
    pusher_->stopPush();
    // The file is whole once the push stopped; the state stays until
    // stopLocalRecord.
    const std::string file = folder_.File("during-push_1.mp4");
    ASSERT_TRUE(peers::WaitUntil(
        [&] { return ProbeStreams(file).find("h264,640,360") != std::string::npos; }, 10s));
    EXPECT_EQ(pusher_->startLocalRecord(base.c_str(), 0), -2);
    EXPECT_EQ(pusher_->stopLocalRecord(), 0);
    const std::string next = folder_.File("after.mp4");
    EXPECT_TRUE(
        peers::WaitUntil([&] { return pusher_->startLocalRecord(next.c_str(), 0) == 0; }, 10s));
    pusher_->stopLocalRecord();
}

// A file the recorder cannot make: the call is queued (0), the host hears
// why from the event, and no recording runs, so another may start.
TEST_F(PusherPublish, LocalRecordingThatCannotMakeItsFileTellsTheHost) {
    pusher_->setCallback(&host_, &host_);
    // Not regular files where the first file goes: a FIFO without a reader
    // (an open that waited would hold the session's loop for good) and a
    // link to a device that takes no byte.
    ASSERT_EQ(mkfifo(folder_.File("fifo_1.mp4").c_str(), 0600), 0);
    ASSERT_EQ(symlink("/dev/full", folder_.File("full_1.mp4").c_str()), 0);
    for (const std::string name :
         {"a.mkv", "a.MP4", "a", "missing/a.mp4", "fifo.mp4", "full.mp4"}) {
        SCOPED_TRACE(name);
        const std::string path = folder_.File(name);
        ASSERT_EQ(pusher_->startLocalRecord(path.c_str(), 0), 0);
        ASSERT_TRUE(peers::WaitUntil(
            [&] {
                const auto events = host_.Events();
                const auto* refused = FindEvent(events, ZVE_PUSH_ERR_RECORD_OPEN_FAIL);
                return refused != nullptr && refused->params.count("EVT_PARAM1") &&
                       refused->params.at("EVT_PARAM1") == path;
            },
            10s));
        EXPECT_EQ(pusher_->stopLocalRecord(), 0);
        host_.ClearEvents();
    }
    EXPECT_EQ(pusher_->startLocalRecord(folder_.File("a").c_str(), 0), 0) << "none runs";
    EXPECT_TRUE(peers::WaitUntil(
        [&] { return FindEvent(host_.Events(), ZVE_PUSH_ERR_RECORD_OPEN_FAIL) != nullptr; }, 10s));
    char target[64] = {};
    EXPECT_GT(readlink(folder_.File("full_1.mp4").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "/dev/full") << "the link is left as it was";
}

// A disk already full when the recording starts: the file is made, but its
// header cannot be written at the first key frame. The recording does not
// start (the host hears so once, as for a file that cannot be made, and
// may start another at once), leaves no empty file, and does not begin
// later when room comes back.
TEST_F(PusherPublish, LocalRecordingOntoADiskFullFromTheStartDoesNotStartAndTellsTheHost) {
    peers::SmallDisk disk(256 * 1024);
    if (!disk.ready())
        GTEST_SKIP() << "no small disk: " << disk.error();
    ASSERT_GT(disk.Fill(), 0u);
    // The session's threads open the file: they must be born where the
    // small disk is mounted.
    pusher_ = std::make_unique<ZVLivePusher>();
    pusher_->setCallback(&host_, &host_);
    pusher_->setVideoQualityParamPreset(ZVE_VIDEO_QUALITY_PRESET_STANDARD, ZVE_VIDEO_RATIO_16_9);
    RECT rect = {0, 0, 640, 360};
    ASSERT_TRUE(pusher_->startPreview(0, rect, 0));
    pusher_->startAudioCapture(ZVE_AUDIO_CAPTURE_SRC_MIC);
    const std::string path = disk.File("full.mp4");
    ASSERT_EQ(pusher_->startLocalRecord(path.c_str(), 0), 0);
    ASSERT_TRUE(peers::WaitUntil(
        [&] { return FindEvent(host_.Events(), ZVE_PUSH_ERR_RECORD_OPEN_FAIL) != nullptr; }, 60s))
        << "the recording was not refused";
    EXPECT_EQ(FindEvent(host_.Events(), ZVE_PUSH_ERR_RECORD_OPEN_FAIL)->params.at("EVT_PARAM1"),
              path);
    EXPECT_EQ(access(disk.File("full_1.mp4").c_str(), F_OK), -1) << "no empty file is left";

    // Room comes back; the refused recording stays over, and a new one,
    // started at once, records.
    ASSERT_EQ(unlink(disk.File("filler").c_str()), 0);
    const std::string next = disk.File("again.mp4");
    EXPECT_EQ(pusher_->startLocalRecord(next.c_str(), 0), 0) << "no recording runs";
    const std::string file = disk.File("again_1.mp4");
    ASSERT_TRUE(peers::WaitUntil(
        [&] { return ProbeStreams(file).find("h264,640,360") != std::string::npos; }, 20s));
    EXPECT_EQ(pusher_->stopLocalRecord(), 0);
    pusher_->stopAudioCapture();
    pusher_->stopPreview();
    pusher_.reset();
    EXPECT_EQ(access(disk.File("full_1.mp4").c_str(), F_OK), -1)
        << "the refused recording began when room came back";
    const auto all = host_.Events();
    for (int id : {ZVE_PUSH_ERR_RECORD_OPEN_FAIL, ZVE_PUSH_ERR_RECORD_WRITE_FAIL})
        EXPECT_EQ(std::count_if(all.begin(), all.end(),
                                [id](const RecordingHost::Event& event) { return event.id == id; }),
                  id == ZVE_PUSH_ERR_RECORD_OPEN_FAIL ? 1 : 0)
            << id;
}

// A disk that fills while recording: the host hears of it with the file's
// path, and the file keeps what was written before, whole and decodable.
TEST_F(PusherPublish, LocalRecordingOntoAFullDiskTellsTheHostAndKeepsAFileThatDecodes) {
    peers::SmallDisk disk(384 * 1024);
    if (!disk.ready())
        GTEST_SKIP() << "no small disk: " << disk.error();
    // The session's threads open the file: they must be born where the
    // small disk is mounted.
    pusher_ = std::make_unique<ZVLivePusher>();
    pusher_->setCallback(&host_, &host_);
    pusher_->setVideoQualityParamPreset(ZVE_VIDEO_QUALITY_PRESET_STANDARD, ZVE_VIDEO_RATIO_16_9);
    RECT rect = {0, 0, 640, 360};
    ASSERT_TRUE(pusher_->startPreview(0, rect, 0));
    pusher_->startAudioCapture(ZVE_AUDIO_CAPTURE_SRC_MIC);
    ASSERT_EQ(pusher_->startLocalRecord(disk.File("full.mp4").c_str(), 0), 0);
    ASSERT_TRUE(peers::WaitUntil(
        [&] { return FindEvent(host_.Events(), ZVE_PUSH_ERR_RECORD_WRITE_FAIL) != nullptr; }, 60s))
        << "the disk never filled";
    const auto events = host_.Events();
    const RecordingHost::Event* failed = FindEvent(events, ZVE_PUSH_ERR_RECORD_WRITE_FAIL);
    const std::string file = disk.File("full_1.mp4");
    EXPECT_EQ(failed->params.at("EVT_PARAM1"), file);
    EXPECT_EQ(pusher_->stopLocalRecord(), 0);
    pusher_->stopAudioCapture();
    pusher_->stopPreview();
    pusher_.reset();
    const auto all = host_.Events();
    EXPECT_EQ(std::count_if(all.begin(), all.end(),
                            [](const RecordingHost::Event& event) {
                                return event.id == ZVE_PUSH_ERR_RECORD_WRITE_FAIL;
                            }),
              1)
        << "told once";

    // Read back off the small disk, which has no room for what the checks
    // write.
    const std::string kept = folder_.File("kept.mp4");
    ASSERT_TRUE(peers::CopyFile(file, kept));
    const std::string streams = ProbeStreams(kept);
    EXPECT_NE(streams.find("h264,640,360"), std::string::npos) << streams;
    EXPECT_NE(streams.find("aac,48000,1"), std::string::npos) << streams;
    // Every frame decoded, without a word on a cut box or a broken unit.
    peers::Process decode({"/usr/bin/ffprobe", "-v", "error", "-count_frames", "-show_entries",
                           "stream=codec_name,nb_read_frames", "-of", "csv=p=0", kept},
                          peers::Collect());
    ASSERT_EQ(decode.Wait(60s), 0);
    int pictures = 0;
    int sound_frames = 0;
    EXPECT_EQ(sscanf(decode.output().c_str(), "h264,%d\naac,%d\n", &pictures, &sound_frames), 2)
        << decode.output();
    EXPECT_GT(pictures, 15);
    EXPECT_GT(sound_frames, 47);
    EXPECT_EQ(decode.output(),
              "h264," + std::to_string(pictures) + "\naac," + std::to_string(sound_frames) + "\n");
    EXPECT_TRUE(ShowsCameraBars(DecodePicture(kept, 1.0, 640, 360), 640, 360));
}

// The engine's clock thread stalls now and then and makes up for it with a
// burst of frames, as on a busy machine: the server still records audio
// whose stamps go up by one frame's samples (21 or 22 ms) at least.
TEST_F(PusherPublish, AudioStampsFollowTheSamplesThroughEngineStalls) {
    using StallFn = int (*)(int, int);
    void* engine_library = dlopen(QUOR_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    StartCameraPush();
    RecordingHost::Event status;
    ASSERT_TRUE(WaitForStatus(&status)) << nginx_->log();
    if (engine_library == nullptr)
        engine_library = dlopen(QUOR_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(engine_library, nullptr) << "the engine stand-in is loaded";
    auto stall = reinterpret_cast<StallFn>(dlsym(engine_library, "quor_standin_stall"));
    ASSERT_NE(stall, nullptr);
    ASSERT_EQ(stall(400, 150), 1);
    const int blocks = host_.SoundBlocks();
    ASSERT_TRUE(peers::WaitUntil([&] { return host_.SoundBlocks() >= blocks + 200; }, 30s));
    // The host's blocks are counted before they are coded and sent, and
    // the stop drops what the send queue still holds.
    EXPECT_TRUE(peers::WaitUntil([&] { return AacStamps(Recording()).size() > 200; }, 30s));
    stall(0, 0);
    dlclose(engine_library);
    pusher_->stopPush();
    ASSERT_EQ(nginx_->Stop(), 0);

    const std::vector<uint32_t> stamps = AacStamps(Recording());
    ASSERT_GT(stamps.size(), 200u);
    for (size_t i = 1; i < stamps.size(); ++i)
        EXPECT_GE(stamps[i], stamps[i - 1] + 21) << "frame " << i;
}

TEST_F(PusherPublish, StoppedPreviewLeavesThePushItsSoundUntilANewPreview) {
    StartCameraPush();
    RecordingHost::Event status;
    ASSERT_TRUE(WaitForStatus(&status)) << nginx_->log();
    pusher_->stopPreview();
    // Without a preview there is nothing to snapshot. The stop is queued, so
    // a call made before it runs may still take a picture: each try names a
    // new file, or that picture would answer every later try with -3.
    int tries = 0;
    ASSERT_TRUE(peers::WaitUntil(
        [&] {
            const std::wstring path =
                Wide(folder_.File("none-" + std::to_string(++tries) + ".jpg"));
            return pusher_->captureVideoSnapShot(path.c_str(),
                                                 static_cast<unsigned>(path.size())) == -4;
        },
        10s));
    const int blocks = host_.SoundBlocks();
    ASSERT_TRUE(peers::WaitUntil([&] { return host_.SoundBlocks() >= blocks + 100; }, 20s));
    RECT rect = {0, 0, 640, 360};
    ASSERT_TRUE(pusher_->startPreview(0, rect, 0));
    const int pictures = host_.Pictures();
    ASSERT_TRUE(peers::WaitUntil([&] { return host_.Pictures() >= pictures + 30; }, 20s));
    // The host sees the new preview's pictures before they are coded and
    // sent, and the stop drops what the send queue still holds: the hole
    // shows once a picture after it is recorded.
    EXPECT_TRUE(peers::WaitUntil(
        [&] {
            const auto gap = LongestPictureGap(peers::ReadFlvTags(Recording()));
            return gap.second - gap.first > 1500;
        },
        20s));
    pusher_->stopPush();
    ASSERT_EQ(nginx_->Stop(), 0);

    // The recording has a hole in its pictures, and sound all through it.
    const std::vector<peers::FlvTag> tags = peers::ReadFlvTags(Recording());
    const auto [gap_start, gap_end] = LongestPictureGap(tags);
    ASSERT_GT(gap_end - gap_start, 1500u);
    int audio_in_gap = 0;
    for (const peers::FlvTag& tag : tags)
        audio_in_gap += tag.type == 8 && tag.timestamp > gap_start && tag.timestamp < gap_end;
    // 48 kHz AAC frames of 1,024 samples: about 47 a second.
    EXPECT_GT(audio_in_gap, static_cast<int>((gap_end - gap_start) / 1000 * 40));
}

// The guide's host where the camera kit cannot read its script, so no
// camera exists: the host hears -1301 for camera 0, and the push publishes
// its sound alone.
TEST_F(PusherPublish, PushWithoutACameraSaysSoAndPublishesItsSound) {
    pusher_.reset();
    const std::string broken = folder_.File("no-cameras.txt");
    ASSERT_TRUE(peers::WriteText(broken, "nonsense here\n"));
    setenv("PAVOK_CAMERA_SCRIPT", broken.c_str(), 1);
    pusher_ = std::make_unique<ZVLivePusher>();
    EXPECT_EQ(ZVLivePusher::enumCameras(nullptr, 0), 0);
    StartCameraPush();
    ASSERT_TRUE(peers::WaitUntil(
        [&] {
            return host_.Count(ZVE_PUSH_ERR_CAMERA_OPEN_FAIL) > 0 &&
                   host_.Count(ZVE_PUSH_EVT_PUSH_BEGIN) > 0;
        },
        20s))
        << nginx_->log();
    const auto events = host_.Events();
    const RecordingHost::Event* failed = FindEvent(events, ZVE_PUSH_ERR_CAMERA_OPEN_FAIL);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->params.at("EVT_PARAM1"), "0");
    // Nothing is previewed, so there is nothing to snapshot.
    const std::wstring path = Wide(folder_.File("none.jpg"));
    EXPECT_EQ(pusher_->captureVideoSnapShot(path.c_str(), static_cast<unsigned>(path.size())),
              ZVE_PUSH_SNAPSHOT_NOT_LIVE);
    const int blocks = host_.SoundBlocks();
    ASSERT_TRUE(peers::WaitUntil([&] { return host_.SoundBlocks() >= blocks + 100; }, 20s));
    // The second of sound decoded below is to be recorded before the stop,
    // which drops what the send queue still holds: 48 frames of 1,024.
    EXPECT_TRUE(peers::WaitUntil([&] { return AacStamps(Recording()).size() >= 48; }, 20s));
    pusher_->stopPush();
    ASSERT_EQ(nginx_->Stop(), 0);

    const std::string streams = ProbeStreams(Recording());
    EXPECT_NE(streams.find("aac,48000,1"), std::string::npos) << streams;
    EXPECT_EQ(streams.find("h264"), std::string::npos) << streams;
    const std::vector<int16_t> published = peers::DecodeAudio(Recording(), 48000);
    ASSERT_GE(published.size(), 48000u);
    EXPECT_GT(peers::ToneShare(published, 48000, 1000.0), 0.9);
}

// A running push whose preview moves to a camera that does not exist hears
// -1301 for that index and goes on with its sound, as without a preview,
// instead of holding it back for pictures that never come.
TEST_F(PusherPublish, PreviewOfAMissingCameraDuringAPushLeavesThePushItsSound) {
    StartCameraPush();
    RecordingHost::Event status;
    ASSERT_TRUE(WaitForStatus(&status)) << nginx_->log();
    RECT rect = {0, 0, 640, 360};
    ASSERT_TRUE(pusher_->startPreview(0, rect, 3));
    ASSERT_TRUE(
        peers::WaitUntil([&] { return host_.Count(ZVE_PUSH_ERR_CAMERA_OPEN_FAIL) > 0; }, 10s));
    const auto events = host_.Events();
    EXPECT_EQ(FindEvent(events, ZVE_PUSH_ERR_CAMERA_OPEN_FAIL)->params.at("EVT_PARAM1"), "3");
    const std::wstring path = Wide(folder_.File("none.jpg"));
    EXPECT_EQ(pusher_->captureVideoSnapShot(path.c_str(), static_cast<unsigned>(path.size())),
              ZVE_PUSH_SNAPSHOT_NOT_LIVE);
    const int blocks = host_.SoundBlocks();
    ASSERT_TRUE(peers::WaitUntil([&] { return host_.SoundBlocks() >= blocks + 150; }, 20s));
    // The host's blocks are counted before they are coded and sent, and the
    // stop drops what the send queue still holds.
    EXPECT_TRUE(peers::WaitUntil(
        [&] {
            const std::vector<peers::FlvTag> tags = peers::ReadFlvTags(Recording());
            return LastStamp(tags, peers::kFlvAudio) > LastStamp(tags, peers::kFlvVideo) + 1500;
        },
        20s));
    pusher_->stopPush();
    ASSERT_EQ(nginx_->Stop(), 0);

    // Sound goes on past the last picture.
    const std::vector<peers::FlvTag> tags = peers::ReadFlvTags(Recording());
    const uint32_t last_video = LastStamp(tags, peers::kFlvVideo);
    ASSERT_GT(last_video, 0u);
    const uint32_t last_audio = LastStamp(tags, peers::kFlvAudio);
    EXPECT_GT(last_audio, last_video + 1500) << "last picture at " << last_video << " ms";
}

TEST_F(PusherPublish, MediaControlsBoundTheirValuesBeforeTheEngineAndTheEncoder) {
    CapturedLog log;
    pusher_->setCallback(&host_, &host_);
    pusher_->startAudioCapture(ZVE_AUDIO_CAPTURE_SRC_MIC);
    ASSERT_TRUE(peers::WaitUntil([&] { return host_.SoundBlocks() > 0; }, 10s));

    pusher_->setVideoFPS(60);
    EXPECT_EQ(CapturedLog::Count("Input fps: 60, actualFps: 25"), 1);
    pusher_->setMicVolume(100000);
    ASSERT_TRUE(peers::WaitUntil([&] { return !standins_.Calls("mic_set_volume").empty(); }, 5s));
    EXPECT_NE(standins_.Calls("mic_set_volume").back().find(" 65535"), std::string::npos)
        << standins_.Calls("mic_set_volume").back();

    // A name answers only when it fits the host's 512 bytes with its
    // terminator; a refused one leaves the buffer alone.
    EXPECT_EQ(pusher_->micDeviceCount(), 4);
    struct NameCase {
        unsigned index;
        size_t length;  // 0: refused
    };
    for (const NameCase& c :
         {NameCase{0, 1}, NameCase{1, 511}, NameCase{2, 0}, NameCase{3, 0}, NameCase{5, 0}}) {
        SCOPED_TRACE(c.index);
        char name[512] = "untouched";
        EXPECT_EQ(pusher_->micDeviceName(c.index, name), c.length > 0);
        if (c.length > 0) {
            EXPECT_EQ(std::strlen(name), c.length);
        } else {
            EXPECT_STREQ(name, "untouched");
        }
    }

    // A second start stops the running capture first.
    pusher_->startAudioCapture(ZVE_AUDIO_CAPTURE_SRC_MIC);
    ASSERT_TRUE(WaitForLine("srcType: 1, sampleRate: 48000, channel: 1, bits: 16"));
    ASSERT_TRUE(peers::WaitUntil(
        [&] { return CapturedLog::Count("srcType: 1, sampleRate: 48000") == 2; }, 10s));
    std::vector<std::string> steps;
    for (const std::string& line : CapturedLog::All()) {
        if (line.find("Stop audio capture") != std::string::npos)
            steps.push_back("stop");
        if (line.find("srcType: 1, sampleRate: 48000") != std::string::npos)
            steps.push_back("start");
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"stop", "start", "stop", "start"}));

    // Out-of-range system-voice volumes post nothing; 0 turns it off.
    pusher_->setSystemVoiceInputVolume(50);
    ASSERT_TRUE(peers::WaitUntil(
        [] { return ZVCQuorAudioEngine::GetInstance()->SystemVoiceRequestedForTesting(); }, 10s));
    pusher_->setSystemVoiceInputVolume(-1);
    pusher_->setSystemVoiceInputVolume(101);
    pusher_->setSystemVoiceInputVolume(0);
    ASSERT_TRUE(WaitForLine("setSystemVoiceInputVolume:: value: 0"));
    EXPECT_FALSE(ZVCQuorAudioEngine::GetInstance()->SystemVoiceRequestedForTesting());
    EXPECT_EQ(CapturedLog::Count("setSystemVoiceInputVolume:: value: "), 2);
}

}  // namespace

namespace {

// Means of square blocks of a picture's grey levels, rows top-first.
std::vector<double> BlockMeans(const uint8_t* pixels, int bytes_per_pixel, int width, int height,
                               int block) {
    std::vector<double> means;
    for (int by = 0; by + block <= height; by += block)
        for (int bx = 0; bx + block <= width; bx += block) {
            double sum = 0;
            for (int y = by; y < by + block; ++y)
                for (int x = bx; x < bx + block; ++x) {
                    const uint8_t* px =
                        pixels + (static_cast<size_t>(y) * width + x) * bytes_per_pixel;
                    sum += (px[0] + px[1] + px[2]) / 3.0;
                }
            means.push_back(sum / (block * block));
        }
    return means;
}

double MeanDifference(const std::vector<double>& a, const std::vector<double>& b) {
    double sum = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        sum += std::abs(a[i] - b[i]);
    return a.empty() ? 255 : sum / static_cast<double>(a.size());
}

class PusherPublishScreen : public PusherPublish {
protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb_.ok());
        setenv("DISPLAY", xvfb_.display().c_str(), 1);
        PusherPublish::SetUp();
    }
    void TearDown() override {
        PusherPublish::TearDown();
        unsetenv("DISPLAY");
    }
    static constexpr int kWidth = 320;
    static constexpr int kHeight = 240;
    peers::Xvfb xvfb_{kWidth, kHeight};
};

TEST_F(PusherPublishScreen, PublishedPicturesShowTheScreen) {
    peers::XScreen screen(xvfb_.display());
    ASSERT_TRUE(screen.ok());
    screen.DrawTestPicture();
    screen.Sync();
    // What the screen shows, read by another program before the push.
    const std::vector<uint8_t> grabbed = peers::GrabScreenBgr(xvfb_.display(), kWidth, kHeight);
    ASSERT_EQ(grabbed.size(), static_cast<size_t>(kWidth) * kHeight * 3);
    pusher_->setCallback(&host_, &host_);
    pusher_->setNearestIP(false);
    RECT everything = {0, 0, 0, 0};
    pusher_->setScreenCaptureParam(0, everything, false, true);
    ASSERT_TRUE(pusher_->startPreview(ZVE_VIDEO_CAPTURE_SRC_SCREEN, 0, everything,
                                      ZVE_VIDEO_USER_DATA_FORMAT_DEFAULT));
    pusher_->startAudioCapture(ZVE_AUDIO_CAPTURE_SRC_MIC);
    ASSERT_TRUE(pusher_->startPush(Url().c_str()));
    RecordingHost::Event status;
    ASSERT_TRUE(WaitForStatus(&status)) << nginx_->log();
    // The screen decides the encode size; its change stays inside.
    EXPECT_EQ(status.params["VIDEO_WIDTH"], std::to_string(kWidth));
    EXPECT_EQ(status.params["VIDEO_HEIGHT"], std::to_string(kHeight));
    EXPECT_EQ(host_.Count(1005), 0);
    const int statuses = host_.Count(ZVE_PUSH_EVT_STATUS);
    ASSERT_TRUE(
        peers::WaitUntil([&] { return host_.Count(ZVE_PUSH_EVT_STATUS) >= statuses + 2; }, 10s));
    pusher_->stopPush();
    ASSERT_EQ(nginx_->Stop(), 0);

    EXPECT_NE(ProbeStreams(Recording()).find("h264,320,240"), std::string::npos);
    const std::vector<uint8_t> published = DecodePicture(Recording(), 1.5, kWidth, kHeight);
    ASSERT_EQ(published.size(), static_cast<size_t>(kWidth) * kHeight * 4);
    constexpr int kBlock = 16;
    const auto published_means = BlockMeans(published.data(), 4, kWidth, kHeight, kBlock);
    const auto screen_means = BlockMeans(grabbed.data(), 3, kWidth, kHeight, kBlock);
    // The blocks differ from each other far more than the published
    // picture differs from the screen.
    // The published picture is nearer the screen than the screen is to
    // itself moved by one block: it shows this screen, in place.
    const std::vector<double> moved(screen_means.begin() + 1, screen_means.end());
    const double published_difference = MeanDifference(published_means, screen_means);
    const double moved_difference = MeanDifference(moved, screen_means);
    ASSERT_GT(moved_difference, 0.0) << "the grabbed screen is uniform";
    EXPECT_LT(published_difference * 3, moved_difference) << published_difference;
}

}  // namespace

namespace {

TEST_F(PusherPublish, AudioOnlyPushSendsNoStatus) {
    pusher_->setCallback(&host_, &host_);
    pusher_->setNearestIP(false);
    pusher_->startAudioCapture(ZVE_AUDIO_CAPTURE_SRC_MIC);
    ASSERT_TRUE(pusher_->startPush(Url().c_str()));
    ASSERT_TRUE(peers::WaitUntil([&] { return host_.Count(1002) > 0; }, 10s)) << nginx_->log();
    const int blocks = host_.SoundBlocks();
    ASSERT_TRUE(peers::WaitUntil([&] { return host_.SoundBlocks() >= blocks + 150; }, 20s));
    EXPECT_EQ(host_.Count(ZVE_PUSH_EVT_STATUS), 0);
    pusher_->stopPush();
    ASSERT_EQ(nginx_->Stop(), 0);
    const std::string streams = ProbeStreams(Recording());
    EXPECT_NE(streams.find("aac,48000,1"), std::string::npos) << streams;
    EXPECT_EQ(streams.find("h264"), std::string::npos) << streams;
}

// brindo_host, built against the public headers alone, publishes as a
// host and says what it heard.
TEST_F(PusherPublish, HostProgramPublishesAndReportsWhatItHeard) {
    peers::Process host(
        {BRINDO_HOST, "push", "--url", Url(), "--seconds", "4", "--preset", "2", "--ratio", "1"},
        peers::Collect());
    ASSERT_EQ(host.Wait(60s), 0) << host.output();
    const std::string output = host.output();
    for (const std::string& line : std::vector<std::string>{
             "ready\n", "event 1001 ", "event 1002 ", "video 640x480 1\n", "audio 48000 1 1\n",
             "VIDEO_WIDTH=640 VIDEO_HEIGHT=360 VIDEO_GOP=3\n",
             "SERVER_IP=127.0.0.1:" + std::to_string(nginx_->port()), "summary events="})
        EXPECT_NE(output.find(line), std::string::npos) << line << " not in\n" << output;
    ASSERT_EQ(nginx_->Stop(), 0);
    EXPECT_NE(ProbeStreams(Recording()).find("h264,640,360"), std::string::npos);
}

}  // namespace

namespace {

// The camera's preview drawn into a window of the host's, taller than the
// picture is wide: fit leaves black bars above and below it, fill covers
// the window with the middle of the picture.
class PusherPreviewWindow : public PusherPublish {
protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb_.ok());
        setenv("DISPLAY", xvfb_.display().c_str(), 1);
        screen_ = std::make_unique<peers::XScreen>(xvfb_.display());
        ASSERT_TRUE(screen_->ok());
        window_ = screen_->CreateWindow(0, 0, kWidth, kHeight, 0x808080, "preview");
        screen_->Map(window_);
        PusherPublish::SetUp();
    }
    void TearDown() override {
        PusherPublish::TearDown();
        screen_.reset();
        unsetenv("DISPLAY");
    }
    // What the band at the top of the window shows once it settles on
    // `wanted`; the last look when it never does.
    peers::BandLook WaitForTopBand(peers::BandLook wanted) {
        peers::BandLook look = peers::BandLook::Other;
        peers::WaitUntil(
            [&] {
                look = peers::LookOfBand(screen_->ReadWindow(window_, 0, 0, kWidth, kBand), kWidth);
                return look == wanted;
            },
            30s);
        return look;
    }

    static constexpr int kWidth = 320;
    static constexpr int kHeight = 400;
    // Above the picture fitted in: 640 x 480 becomes 320 x 240 at row 80.
    static constexpr int kBand = 60;
    peers::Xvfb xvfb_{640, 480};
    std::unique_ptr<peers::XScreen> screen_;
    uint64_t window_ = 0;
};

TEST_F(PusherPreviewWindow, FitDrawsBarsAndFillCoversTheWindow) {
    pusher_->setCallback(&host_, &host_);
    RECT rect = {0, 0, kWidth, kHeight};
    ASSERT_TRUE(pusher_->startPreview(static_cast<HWND>(window_), rect, 0));
    struct Case {
        ZVERenderMode mode;
        peers::BandLook top;
    };
    // Fill first: fit is also where a preview starts.
    for (const Case& c : {Case{ZVE_RENDER_MODE_FILL, peers::BandLook::Stripes},
                          Case{ZVE_RENDER_MODE_FIT, peers::BandLook::Black}}) {
        SCOPED_TRACE(c.mode);
        pusher_->setRenderMode(c.mode);
        EXPECT_EQ(static_cast<int>(WaitForTopBand(c.top)), static_cast<int>(c.top))
            << "0 black, 1 stripes, 2 other";
        // The camera's bars are in the window's middle either way.
        EXPECT_EQ(peers::LookOfBand(screen_->ReadWindow(window_, 0, 150, kWidth, 100), kWidth),
                  peers::BandLook::Stripes);
    }
}

}  // namespace

namespace {

// A host whose next preview picture, sound block or event, and any other
// of that kind meanwhile, stays inside it until the test releases it; or
// that acts once from inside its next call of a kind.
class HoldingHost : public ZVLivePusherCallback {
public:
    enum class Call { Picture, Sound, Event };

    void onEventCallback(int, int, const char**, const char**, void* userData) override {
        Enter(Call::Event, userData);
    }
    int onVideoDataCallback(const unsigned char*, int, int, int, void* userData) override {
        Enter(Call::Picture, userData);
        return 0;
    }
    int onAudioDataCallback(const unsigned char*, int, int, int, int, int,
                            void* userData) override {
        Enter(Call::Sound, userData);
        return 0;
    }

    void HoldNext(Call kind) {
        held_ = kind;
        holding_ = true;
        gate_.Hold();
    }
    bool WaitUntilHeld(std::chrono::seconds timeout) { return gate_.WaitForWaiting(1, timeout); }
    void Release() { gate_.Release(); }
    // One act of each kind may wait at once.
    void ActInsideNext(Call kind, std::function<void()> act) {
        std::lock_guard<std::mutex> lock(mutex_);
        acts_[static_cast<size_t>(kind)] = std::move(act);
    }
    // Calls that come from now on are late: the host has let go.
    void MarkGone() { gone_ = true; }
    int lateCalls() const { return late_.load(); }
    int calls(Call kind) { return calls_[static_cast<size_t>(kind)].load(); }

private:
    void Enter(Call kind, void* userData) {
        EXPECT_EQ(userData, this);
        if (gone_)
            late_.fetch_add(1);
        std::function<void()> act;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            act = std::exchange(acts_[static_cast<size_t>(kind)], nullptr);
        }
        if (act)
            act();
        if (holding_ && held_ == kind)
            gate_.Pass();
        // Written after the hold: a call that outlives the host writes
        // freed memory, which the address sanitizer reports.
        calls_[static_cast<size_t>(kind)].fetch_add(1);
    }

    peers::Gate gate_;
    std::atomic<bool> holding_{false};
    std::atomic<Call> held_{Call::Picture};
    std::atomic<int> calls_[3] = {};
    std::atomic<bool> gone_{false};
    std::atomic<int> late_{0};
    std::mutex mutex_;
    std::function<void()> acts_[3];
};

const char* NameOf(HoldingHost::Call call) {
    switch (call) {
        case HoldingHost::Call::Picture:
            return "Picture";
        case HoldingHost::Call::Sound:
            return "Sound";
        case HoldingHost::Call::Event:
            return "Event";
    }
    return "?";
}

void PrintTo(HoldingHost::Call call, std::ostream* out) {
    *out << NameOf(call);
}

class PusherLetGo : public PusherPublish,
                    public ::testing::WithParamInterface<HoldingHost::Call> {};

// A host may free its callback object once setCallback(nullptr) returned:
// it waits for the picture or sound call under way on the capture thread,
// and the session goes on with the next host.
TEST_P(PusherLetGo, ClearingTheCallbackWaitsForTheCallUnderWay) {
    const HoldingHost::Call call = GetParam();
    auto host = std::make_unique<HoldingHost>();
    pusher_->setCallback(host.get(), host.get());
    RECT rect = {0, 0, 640, 360};
    if (call == HoldingHost::Call::Picture)
        ASSERT_TRUE(pusher_->startPreview(0, rect, 0));
    else
        pusher_->startAudioCapture(ZVE_AUDIO_CAPTURE_SRC_MIC);
    host->HoldNext(call);
    ASSERT_TRUE(host->WaitUntilHeld(30s));

    std::atomic<bool> calling{false};
    std::atomic<bool> returned{false};
    std::thread clear([&] {
        calling = true;
        pusher_->setCallback(nullptr, nullptr);
        returned = true;
    });
    ASSERT_TRUE(peers::WaitUntil([&] { return calling.load(); }, 30s));
    // A setCallback that does not wait returns long before this; one that
    // waits cannot while the call is held, however long.
    EXPECT_FALSE(peers::WaitUntil([&] { return returned.load(); }, 1s));
    host->Release();
    clear.join();
    host.reset();

    HoldingHost next;
    pusher_->setCallback(&next, &next);
    EXPECT_TRUE(peers::WaitUntil([&] { return next.calls(call) >= 2; }, 30s));
    // The session ends before the next host goes.
    pusher_.reset();
}

INSTANTIATE_TEST_SUITE_P(Calls, PusherLetGo,
                         ::testing::Values(HoldingHost::Call::Picture, HoldingHost::Call::Sound),
                         [](const ::testing::TestParamInfo<HoldingHost::Call>& info) {
                             return std::string(NameOf(info.param));
                         });

class PusherLetGoInside : public PusherLetGo {};

// A host may destroy its last handle from inside a call, on a capture
// thread or the session's own: the session ends beside, once that call
// returned (the ending joins those very threads), and no call follows.
TEST_P(PusherLetGoInside, TheLastHandleDestroyedFromInsideACall) {
    const HoldingHost::Call call = GetParam();
    auto host = std::make_unique<HoldingHost>();
    pusher_->setCallback(host.get(), host.get());
    pusher_->setNearestIP(false);
    RECT rect = {0, 0, 640, 360};
    ASSERT_TRUE(pusher_->startPreview(0, rect, 0));
    pusher_->startAudioCapture(ZVE_AUDIO_CAPTURE_SRC_MIC);
    // events: the push's own, and its status once a second
    if (call == HoldingHost::Call::Event)
        ASSERT_TRUE(pusher_->startPush(Url().c_str()));

    // The call that destroyed stays in the host a while: no other
    // thread's call comes meanwhile.
    peers::Gate stay;
    stay.Hold();
    HoldingHost* inside = host.get();
    std::atomic<bool> returned{false};
    int counted_before = 0;
    inside->ActInsideNext(call, [&] {
        counted_before = inside->calls(call);
        pusher_.reset();
        returned = true;
        inside->MarkGone();
        stay.Pass();
    });
    ASSERT_TRUE(stay.WaitForWaiting(1, 30s));
    EXPECT_TRUE(returned.load());
    EXPECT_FALSE(peers::WaitUntil([&] { return host->lateCalls() > 0; }, 1s));
    stay.Release();
    // The ending beside is over once its thread is.
    EXPECT_TRUE(peers::WaitUntil(
        [] {
            const auto names = peers::ThreadNames();
            return std::find(names.begin(), names.end(), "pusher_ending") == names.end();
        },
        30s));
    EXPECT_EQ(host->lateCalls(), 0);
    // The thread list shows the ending over, an order ThreadSanitizer
    // does not see; reading the destroying call's last write shows it
    // that the write came before the free.
    EXPECT_TRUE(peers::WaitUntil([&] { return host->calls(call) == counted_before + 1; }, 30s));
    host.reset();
}

INSTANTIATE_TEST_SUITE_P(Calls, PusherLetGoInside,
                         ::testing::Values(HoldingHost::Call::Picture, HoldingHost::Call::Sound,
                                           HoldingHost::Call::Event),
                         [](const ::testing::TestParamInfo<HoldingHost::Call>& info) {
                             return std::string(NameOf(info.param));
                         });

// A let-go made from inside a call does not wait for a call whose thread
// is letting go from inside a call too at that moment: each would wait for
// the other. These return at once; the bound leaves a busy machine room.
constexpr auto kLetGoInsideBound = 20s;

class PusherLetGoFromInside : public PusherPublish {};

// The preview-picture call sets a second host while the sound call clears
// the callback, at the same moment: both return, the session goes on, and
// a destroy from outside every call still waits for every call.
TEST_F(PusherLetGoFromInside, PictureCallSetsAHostWhileSoundCallClearsIt) {
    auto first = std::make_unique<HoldingHost>();
    auto second = std::make_unique<HoldingHost>();
    pusher_->setCallback(first.get(), first.get());
    RECT rect = {0, 0, 640, 360};
    ASSERT_TRUE(pusher_->startPreview(0, rect, 0));
    pusher_->startAudioCapture(ZVE_AUDIO_CAPTURE_SRC_MIC);

    peers::Gate meet;
    meet.Hold();
    std::atomic<bool> set{false};
    std::atomic<bool> cleared{false};
    first->ActInsideNext(HoldingHost::Call::Picture, [&] {
        meet.Pass(60s);
        pusher_->setCallback(second.get(), second.get());
        set = true;
    });
    first->ActInsideNext(HoldingHost::Call::Sound, [&] {
        meet.Pass(60s);
        pusher_->setCallback(nullptr, nullptr);
        cleared = true;
    });
    ASSERT_TRUE(meet.WaitForWaiting(2, 30s));
    meet.Release();
    ASSERT_TRUE(peers::WaitUntil([&] { return set && cleared; }, kLetGoInsideBound))
        << "a setCallback made from inside a call did not return";
    // Whichever came last holds; the session goes on with the second host.
    pusher_->setCallback(second.get(), second.get());
    EXPECT_TRUE(peers::WaitUntil(
        [&] {
            return second->calls(HoldingHost::Call::Picture) >= 2 &&
                   second->calls(HoldingHost::Call::Sound) >= 2;
        },
        30s));
    // Freed at once: a call from now on writes freed memory, which the
    // address sanitizer reports.
    pusher_.reset();
    first.reset();
    second.reset();
}

// Who clears the callback first, while the preview-picture call is inside
// the host: a plain thread of the host's, or the session's sound call.
enum class FirstClearer { PlainThread, SoundCall };

// A host that clears its callback twice (its user-interface thread and an
// event handler both) while the preview-picture call (B) is inside it: the
// first clear waits for B; the second, from outside every call, sets what
// is set already and still waits for B, and then frees the host at once,
// which nothing touches afterwards.
void ClearTwiceWhileAPictureCallRuns(ZVLivePusher* pusher, FirstClearer first) {
    auto host = std::make_unique<HoldingHost>();
    pusher->setCallback(host.get(), host.get());
    RECT rect = {0, 0, 640, 360};
    ASSERT_TRUE(pusher->startPreview(0, rect, 0));
    pusher->startAudioCapture(ZVE_AUDIO_CAPTURE_SRC_MIC);
    ASSERT_TRUE(peers::WaitUntil([&] { return host->calls(HoldingHost::Call::Sound) >= 1; }, 30s));

    // B, held by a gate of the test's: the host it is in goes.
    peers::Gate inside;
    inside.Hold();
    host->ActInsideNext(HoldingHost::Call::Picture, [&] { inside.Pass(60s); });
    ASSERT_TRUE(inside.WaitForWaiting(1, 30s));

    std::atomic<bool> firstReturned{false};
    auto clear = [&] {
        pusher->setCallback(nullptr, nullptr);
        firstReturned = true;
    };
    std::thread firstThread;
    if (first == FirstClearer::PlainThread)
        firstThread = std::thread(clear);
    else
        host->ActInsideNext(HoldingHost::Call::Sound, clear);
    // Checked without leaving: the threads started must be joined.
    EXPECT_TRUE(peers::WaitUntil([] { return ZVCHostCalls::WaitingForTesting() == 1; }, 30s));
    EXPECT_FALSE(firstReturned);

    std::atomic<bool> secondReturned{false};
    std::thread second([&] {
        pusher->setCallback(nullptr, nullptr);
        // Freed at once: B's call writes freed memory if it is still there,
        // which the address sanitizer reports.
        host.reset();
        secondReturned = true;
    });
    EXPECT_TRUE(peers::WaitUntil(
        [&] { return secondReturned || ZVCHostCalls::WaitingForTesting() == 2; }, 30s));
    EXPECT_FALSE(secondReturned) << "the second clear returned while B was inside the host";
    inside.Release();
    second.join();
    if (firstThread.joinable())
        firstThread.join();
    EXPECT_TRUE(peers::WaitUntil([&] { return firstReturned.load(); }, kLetGoInsideBound));

    // The session goes on, to the next host.
    HoldingHost next;
    pusher->setCallback(&next, &next);
    EXPECT_TRUE(peers::WaitUntil(
        [&] {
            return next.calls(HoldingHost::Call::Picture) >= 2 &&
                   next.calls(HoldingHost::Call::Sound) >= 2;
        },
        30s));
    pusher->setCallback(nullptr, nullptr);
}

TEST_F(PusherLetGoFromInside, ASecondClearOfTheSameCallbackWaitsLikeTheFirstFromAPlainThread) {
    ClearTwiceWhileAPictureCallRuns(pusher_.get(), FirstClearer::PlainThread);
}

TEST_F(PusherLetGoFromInside, ASecondClearOfTheSameCallbackWaitsLikeTheFirstFromTheSoundCall) {
    ClearTwiceWhileAPictureCallRuns(pusher_.get(), FirstClearer::SoundCall);
}

// A host that tears its sessions down when the network fails, from
// whichever event call tells it, the other session first and its own last.
// Here the pusher's and the player's calls tell it at the same moment (the
// server went away), each tearing down the session the other call is in.
class TearDownOnFailure {
public:
    enum Side { kPush, kPlay };

    TearDownOnFailure(std::unique_ptr<ZVLivePusher> pusher, std::unique_ptr<ZVLivePlayer> player)
        : pusher_(std::move(pusher)), player_(std::move(player)) {
        pusher_->setCallback(&pushSide_, this);
        player_->setCallback(&playSide_, this);
        meet_.Hold();
    }
    ZVLivePusher* pusher() { return pusher_.get(); }
    ZVLivePlayer* player() { return player_.get(); }
    int pictures() const { return pictures_.load(); }
    // Both failure calls are inside the host, held until TearDownNow.
    bool WaitForBothFailures() { return meet_.WaitForWaiting(2, 60s); }
    void TearDownNow() { meet_.Release(); }
    bool BothReturned() const { return returned_[kPush] && returned_[kPlay]; }
    // Calls that came once the side's session was destroyed. Read under
    // the host's lock, as every call counts: once the sessions' endings
    // are over (an order the thread sanitizer does not see), it shows the
    // sanitizer that the last call came before the host goes.
    int lateCalls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return late_;
    }

private:
    struct PushSide : ZVLivePusherCallback {
        void onEventCallback(int eventId, int, const char**, const char**,
                             void* userData) override {
            auto* host = static_cast<TearDownOnFailure*>(userData);
            host->Enter(kPush);
            if (eventId == 1102 || eventId == ZVE_PUSH_WARNING_SERVER_DISCONNECT ||
                eventId == ZVE_PUSH_ERR_NET_DISCONNECT)
                host->TearDown(kPush);
        }
        int onVideoDataCallback(const unsigned char*, int, int, int, void* userData) override {
            static_cast<TearDownOnFailure*>(userData)->Enter(kPush);
            return 0;
        }
        int onAudioDataCallback(const unsigned char*, int, int, int, int, int,
                                void* userData) override {
            static_cast<TearDownOnFailure*>(userData)->Enter(kPush);
            return 0;
        }
    };
    struct PlaySide : ZVLivePlayerCallback {
        void onEventCallback(int eventId, int, const char**, const char**,
                             void* userData) override {
            auto* host = static_cast<TearDownOnFailure*>(userData);
            host->Enter(kPlay);
            if (eventId == ZVE_PLAY_WARNING_RECONNECT ||
                eventId == ZVE_PLAY_WARNING_SERVER_DISCONNECT ||
                eventId == ZVE_PLAY_ERR_NET_DISCONNECT)
                host->TearDown(kPlay);
        }
        bool onVideoDataCallback(const unsigned char*, int, int, int, int,
                                 void* userData) override {
            auto* host = static_cast<TearDownOnFailure*>(userData);
            host->Enter(kPlay);
            host->pictures_.fetch_add(1);
            return true;
        }
        bool onAudioDataCallback(const unsigned char*, int, int, int, int, int,
                                 void* userData) override {
            static_cast<TearDownOnFailure*>(userData)->Enter(kPlay);
            return true;
        }
        bool onAudioPlayDataCallback(const unsigned char*, int, int, int, int, int,
                                     void* userData) override {
            static_cast<TearDownOnFailure*>(userData)->Enter(kPlay);
            return true;
        }
    };

    void Enter(Side side) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (gone_[side])
            ++late_;
    }
    // Destroys the handle the slot holds, if it still holds one.
    template <typename Handle>
    bool Destroy(std::unique_ptr<Handle>& slot) {
        std::unique_ptr<Handle> taken;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            taken = std::move(slot);
        }
        if (!taken)
            return false;
        taken.reset();
        return true;
    }
    void TearDown(Side from) {
        if (tearing_[from].exchange(true))
            return;
        meet_.Pass(60s);
        for (Side side : {from == kPush ? kPlay : kPush, from})
            if (side == kPush ? Destroy(pusher_) : Destroy(player_))
                gone_[side] = true;
        returned_[from] = true;
    }

    PushSide pushSide_;
    PlaySide playSide_;
    peers::Gate meet_;
    std::mutex mutex_;
    std::unique_ptr<ZVLivePusher> pusher_;
    std::unique_ptr<ZVLivePlayer> player_;
    std::atomic<bool> tearing_[2] = {};
    std::atomic<bool> gone_[2] = {};
    std::atomic<bool> returned_[2] = {};
    int late_ = 0;
    std::atomic<int> pictures_{0};
};

TEST_F(PusherLetGoFromInside, BothSessionsTornDownFromTheirEventCallsWhenTheServerGoes) {
    auto host =
        std::make_unique<TearDownOnFailure>(std::move(pusher_), std::make_unique<ZVLivePlayer>());
    host->pusher()->setNearestIP(false);
    RECT rect = {0, 0, 640, 360};
    ASSERT_TRUE(host->pusher()->startPreview(0, rect, 0));
    host->pusher()->startAudioCapture(ZVE_AUDIO_CAPTURE_SRC_MIC);
    ASSERT_TRUE(host->pusher()->startPush(Url().c_str()));
    host->player()->startPlay(Url().c_str(), ZVE_PLAY_TYPE_NORMAL);
    ASSERT_TRUE(peers::WaitUntil([&] { return host->pictures() >= 1; }, 60s)) << nginx_->log();

    // The network fails for both at once.
    nginx_.reset();
    ASSERT_TRUE(host->WaitForBothFailures());
    host->TearDownNow();
    ASSERT_TRUE(peers::WaitUntil([&] { return host->BothReturned(); }, kLetGoInsideBound))
        << "a destroy made from inside an event call did not return";
    // Both sessions end beside; once their threads are gone nothing of
    // either can call.
    EXPECT_TRUE(peers::WaitUntil(
        [] {
            const auto names = peers::ThreadNames();
            return std::count(names.begin(), names.end(), "pusher_ending") +
                       std::count(names.begin(), names.end(), "player_ending") ==
                   0;
        },
        30s));
    EXPECT_EQ(host->lateCalls(), 0);
    host.reset();
}

}  // namespace
