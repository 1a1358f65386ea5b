// The recorder against what reads its files: ffprobe's packets and streams,
// ffmpeg decoding without complaint, and the side log, with frames from x264
// and FFmpeg's AAC encoder and a clock the test moves.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peers/audio.h"
#include "peers/clip.h"
#include "peers/files.h"
#include "peers/h264.h"
#include "peers/process.h"
#include "peers/smalldisk.h"
#include "recorder/MP4Encoder.h"
#include "recorder/ZVCMuxer.h"

// Results print as their numbers.
void PrintTo(MP4Encoder::WriteResult result, std::ostream* out) {
    *out << static_cast<int>(result);
}

namespace {

using namespace std::chrono_literals;
using Result = MP4Encoder::WriteResult;
using Failure = MP4Encoder::Failure;

bool Exists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

// x264 pictures (no B-frames, SPS and PPS before every key frame, one key
// frame every `gop` pictures).
std::vector<peers::H264AccessUnit> MakePictures(const peers::TempDir& dir, const std::string& size,
                                                int frames, int gop, int slices = 1) {
    peers::ClipOptions options;
    options.video = "testsrc=size=" + size + ":rate=15";
    options.audio.clear();
    options.frames = frames;
    options.video_codec = {"-c:v",         "libx264",
                           "-preset",      "veryfast",
                           "-pix_fmt",     "yuv420p",
                           "-bf",          "0",
                           "-g",           std::to_string(gop),
                           "-x264-params", "repeat-headers=1:slices=" + std::to_string(slices)};
    options.format = "h264";
    std::string file = dir.File("v_" + size + "_" + std::to_string(slices) + ".h264");
    std::string errors;
    if (!peers::MakeClip(options, file, &errors)) {
        ADD_FAILURE() << errors;
        return {};
    }
    return peers::SplitH264AccessUnits(peers::ReadFile(file));
}

// Raw AAC-LC frames, 48000 Hz mono, from FFmpeg's encoder.
std::vector<peers::Bytes> MakeAacFrames(const peers::TempDir& dir, double seconds) {
    peers::ClipOptions options;
    options.video.clear();
    options.audio = "sine=frequency=1000:sample_rate=48000";
    options.seconds = seconds;
    options.audio_codec = {"-c:a", "aac", "-ac", "1", "-ar", "48000"};
    options.format = "adts";
    std::string file = dir.File("a.aac");
    std::string errors;
    if (!peers::MakeClip(options, file, &errors)) {
        ADD_FAILURE() << errors;
        return {};
    }
    return peers::SplitAdts(peers::ReadFile(file));
}

std::string RunCollect(const std::vector<std::string>& argv) {
    peers::Process process(argv, peers::Collect());
    if (process.Wait(120s) < 0)
        return "<timed out>";
    return process.output();
}

struct Packet {
    int stream;
    long long dts;
    long long duration;
    bool key;
};

// A sample's duration is what a player gives it: the time to the next
// sample of its stream (the last keeps the duration ffprobe reports). The
// fragments' own duration fields are not what ffprobe reports per packet.
std::vector<Packet> ProbePackets(const std::string& file) {
    std::string text =
        RunCollect({"ffprobe", "-v", "error", "-show_entries",
                    "packet=stream_index,dts,duration,flags", "-of", "csv=p=0", file});
    std::vector<Packet> packets;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        Packet packet{};
        char flags[16] = {};
        if (sscanf(line.c_str(), "%d,%lld,%lld,%15s", &packet.stream, &packet.dts, &packet.duration,
                   flags) >= 3) {
            packet.key = flags[0] == 'K';
            packets.push_back(packet);
        }
    }
    for (size_t i = 0; i < packets.size(); ++i) {
        for (size_t j = i + 1; j < packets.size(); ++j) {
            if (packets[j].stream == packets[i].stream) {
                packets[i].duration = packets[j].dts - packets[i].dts;
                break;
            }
        }
    }
    return packets;
}

std::vector<Packet> OfStream(const std::vector<Packet>& packets, int stream) {
    std::vector<Packet> out;
    for (const auto& packet : packets)
        if (packet.stream == stream)
            out.push_back(packet);
    return out;
}

std::string Streams(const std::string& file) {
    return RunCollect({"ffprobe", "-v", "error", "-show_entries",
                       "stream=codec_name,width,height,sample_rate,channels", "-of", "csv=p=0",
                       file});
}

double Duration(const std::string& file, const char* stream) {
    std::string text = RunCollect({"ffprobe", "-v", "error", "-select_streams", stream,
                                   "-show_entries", "stream=duration", "-of", "csv=p=0", file});
    return atof(text.c_str());
}

// What ffmpeg says while decoding the whole file: nothing for a sound one.
std::string DecodeComplaints(const std::string& file) {
    return RunCollect({"ffmpeg", "-nostdin", "-v", "error", "-i", file, "-f", "null", "-"});
}

// A test clock in milliseconds, moved by the test.
struct TestClock {
    uint64_t now = 1000000;
    MP4Encoder::Clock Get() {
        return [this] { return now; };
    }
};

TEST(MP4Recorder, OpenTakesOnlyMp4PathsAndNumbersItsFiles) {
    peers::TempDir dir;
    struct Case {
        const char* name;
        bool accepted;
    } cases[] = {
        {"a.mp4", true}, {"a.MP4", false}, {"a.mov", false}, {"a", false}, {"x.mp4/a", false}};
    for (const auto& c : cases) {
        MP4Encoder encoder;
        std::string path = dir.File(c.name);
        EXPECT_EQ(encoder.open(path.c_str(), 600), c.accepted) << c.name;
        if (c.accepted) {
            EXPECT_EQ(encoder.currentPath(), dir.File("a_1.mp4"));
            EXPECT_FALSE(encoder.open(path.c_str(), 600)) << "a file is open";
        }
        encoder.close();
    }
    MP4Encoder encoder;
    EXPECT_FALSE(encoder.open(nullptr, 600));
    // Backslashes separate folders as slashes do.
    std::string windows_style = dir.path() + "\\b.mp4";
    ASSERT_TRUE(encoder.open(windows_style.c_str(), 0));
    EXPECT_EQ(encoder.currentPath(), dir.File("b_1.mp4"));
    encoder.close();
    EXPECT_TRUE(Exists(dir.File("b_1.mp4")));
}

// Frames `count` pictures at 15 fps from the clock's time on, the clip
// looped (its length a whole number of key-frame intervals).
void WritePictures(MP4Encoder& encoder, TestClock& clock,
                   const std::vector<peers::H264AccessUnit>& pictures, int count, int64_t* pts_ms,
                   std::vector<Result>* results = nullptr) {
    for (int i = 0; i < count; ++i) {
        const auto& picture = pictures[static_cast<size_t>(i) % pictures.size()];
        Result result = encoder.writeH264Nalu(
            picture.bytes.data(), static_cast<int>(picture.bytes.size()), picture.idr, *pts_ms);
        if (results != nullptr)
            results->push_back(result);
        *pts_ms += (i % 3 == 2) ? 66 : 67;
        clock.now += (i % 3 == 2) ? 66 : 67;
    }
}

TEST(MP4Recorder, LimitOutsideItsRangeMeansOneUnlimitedFile) {
    peers::TempDir dir;
    auto pictures = MakePictures(dir, "160x120", 30, 15);
    ASSERT_EQ(pictures.size(), 30u);
    TestClock clock;
    MP4Encoder encoder(clock.Get());
    ASSERT_TRUE(encoder.open(dir.File("a.mp4").c_str(), 30));
    int64_t pts = 5000;
    WritePictures(encoder, clock, pictures, 15 * 70, &pts);
    encoder.close();
    EXPECT_TRUE(Exists(dir.File("a_1.mp4")));
    EXPECT_FALSE(Exists(dir.File("a_2.mp4")));
    EXPECT_NEAR(Duration(dir.File("a_1.mp4"), "v"), 70, 1);
}

TEST(MP4Recorder, SplitsIntoNumberedFilesAtTheLimitDroppingTheCrossingUnit) {
    peers::TempDir dir;
    auto pictures = MakePictures(dir, "160x120", 30, 15);
    ASSERT_EQ(pictures.size(), 30u);
    TestClock clock;
    MP4Encoder encoder(clock.Get());
    ASSERT_TRUE(encoder.open(dir.File("a.mp4").c_str(), 600));
    int64_t pts = 5000;
    std::vector<Result> results;
    WritePictures(encoder, clock, pictures, 15 * 1250, &pts, &results);
    encoder.close();
    for (const char* name : {"a_1.mp4", "a_2.mp4"}) {
        SCOPED_TRACE(name);
        EXPECT_NEAR(Duration(dir.File(name), "v"), 600, 1);
        EXPECT_EQ(DecodeComplaints(dir.File(name)), "");
    }
    EXPECT_TRUE(Exists(dir.File("a_3.mp4")));
    EXPECT_FALSE(Exists(dir.File("a_4.mp4")));
    // After each split the pictures up to the next key frame are dropped.
    int dropped = 0;
    for (Result result : results)
        dropped += result == Result::kBeforeVideoTrack;
    EXPECT_GT(dropped, 0);
    EXPECT_LT(dropped, 2 * 15);
}

TEST(MP4Recorder, TracksSamplesDurationsAndSideLog) {
    peers::TempDir dir;
    ASSERT_TRUE(peers::MakeFolders(dir.File("log")));
    auto pictures = MakePictures(dir, "640x360", 45, 15);
    ASSERT_EQ(pictures.size(), 45u);
    auto audio = MakeAacFrames(dir, 3);
    ASSERT_GT(audio.size(), 100u);
    // x264's first picture carries SPS, PPS, SEI and the IDR slice.
    ASSERT_EQ(pictures[0].types, (std::vector<int>{7, 8, 6, 5}));

    TestClock clock;
    ZVCMuxer muxer(clock.Get());
    muxer.setVideoSize(640, 360);
    ASSERT_EQ(muxer.start(dir.File("a.mp4").c_str()), 1);
    // A picture before any key frame, and audio before the video track.
    EXPECT_EQ(muxer.writeVideo(pictures[1].bytes.data(), static_cast<int>(pictures[1].bytes.size()),
                               false, 4000),
              Result::kBeforeVideoTrack);
    EXPECT_EQ(muxer.writeAudio(audio[0].data(), static_cast<int>(audio[0].size()), 4000),
              Result::kBeforeVideoTrack);
    EXPECT_EQ(muxer.writeVideo(nullptr, 10, true, 4000), Result::kNoFile);
    EXPECT_EQ(muxer.writeAudio(nullptr, 10, 4000), Result::kNoFile);

    int64_t pts = 5000;
    int64_t audio_ms = 5000;
    size_t next_audio = 0;
    for (size_t i = 0; i < pictures.size(); ++i) {
        ASSERT_EQ(
            muxer.writeVideo(pictures[i].bytes.data(), static_cast<int>(pictures[i].bytes.size()),
                             pictures[i].idr, pts),
            Result::kWritten)
            << i;
        pts += 67;
        while (next_audio < audio.size() && audio_ms < pts) {
            ASSERT_EQ(muxer.writeAudio(audio[next_audio].data(),
                                       static_cast<int>(audio[next_audio].size()), audio_ms),
                      Result::kWritten);
            ++next_audio;
            audio_ms = 5000 + static_cast<int64_t>(next_audio) * 1024 * 1000 / 48000;
        }
    }
    muxer.stop();

    std::string file = dir.File("a_1.mp4");
    EXPECT_EQ(Streams(file), "h264,640,360\naac,48000,1\n");
    auto packets = ProbePackets(file);
    auto video = OfStream(packets, 0);
    auto sound = OfStream(packets, 1);
    ASSERT_EQ(video.size(), pictures.size()) << "one sample per picture";
    EXPECT_EQ(video[0].duration, 5940);
    EXPECT_EQ(video[1].duration, 6030);
    for (size_t i = 0; i < video.size(); ++i)
        EXPECT_EQ(video[i].key, pictures[i].idr) << i;
    ASSERT_EQ(sound.size(), next_audio);
    EXPECT_EQ(sound[0].duration, 30720);
    EXPECT_EQ(sound[1].duration, 1024);
    EXPECT_EQ(DecodeComplaints(file), "");

    std::string log = peers::ReadText(dir.File("log/a.log"));
    EXPECT_NE(log.find("output_sysn_info delete nalu packet \n"), std::string::npos);
    EXPECT_NE(log.find("output_sysn_info [writeH264Nalu]- curDuration[5940], size["),
              std::string::npos);
    EXPECT_NE(log.find("output_sysn_info [writeAACSample]- curDuration[30720], size["),
              std::string::npos);
    EXPECT_NE(log.find("output_sysn_info [writeAACSample]- curDuration[1024], size["),
              std::string::npos);
}

// A window that closes with audio ahead of or behind its stamps: the
// following samples are shortened or lengthened by 10 ticks until the 480 ms
// are made up.
TEST(MP4Recorder, ClosedWindowStretchesOrShrinksTheFollowingAudio) {
    peers::TempDir dir;
    auto pictures = MakePictures(dir, "160x120", 1, 15);
    ASSERT_EQ(pictures.size(), 1u);
    auto audio = MakeAacFrames(dir, 1);
    ASSERT_GT(audio.size(), 10u);
    struct Case {
        int64_t unsync;
        int64_t corrected;
    } cases[] = {{480, 1014}, {-480, 1034}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.unsync);
        std::string path = dir.File("w" + std::to_string(c.corrected) + ".mp4");
        TestClock clock;
        MP4Encoder encoder(clock.Get());
        ASSERT_TRUE(encoder.open(path.c_str(), 0));
        ASSERT_EQ(encoder.writeH264Nalu(pictures[0].bytes.data(),
                                        static_cast<int>(pictures[0].bytes.size()), true, 1000),
                  Result::kWritten);
        const int64_t start = 1000;
        const int before = 600;
        auto write = [&](int index, int64_t stamp) {
            const auto& frame = audio[static_cast<size_t>(index) % audio.size()];
            return encoder.writeAACSample(frame.data(), static_cast<int>(frame.size()), stamp);
        };
        for (int k = 0; k < before; ++k)
            ASSERT_EQ(write(k, start + k * 10), Result::kWritten);
        int64_t window_ticks = 30720 + 1024 * (before - 1);
        int64_t close_at = start + window_ticks * 1000 / 48000 + c.unsync;
        ASSERT_EQ(write(before, close_at), Result::kWritten);
        for (int k = 1; k <= 60; ++k)
            ASSERT_EQ(write(before + k, close_at + k * 21), Result::kWritten);
        encoder.close();

        auto sound =
            OfStream(ProbePackets(dir.File("w" + std::to_string(c.corrected) + "_1.mp4")), 1);
        ASSERT_EQ(sound.size(), static_cast<size_t>(before + 61));
        for (int k = 1; k < before; ++k)
            ASSERT_EQ(sound[k].duration, 1024) << k;
        for (int k = before; k < before + 48; ++k)
            EXPECT_EQ(sound[k].duration, c.corrected) << k;
        for (int k = before + 48; k < before + 60; ++k)
            EXPECT_EQ(sound[k].duration, 1024) << k;
    }
}

// An encoder restarted at another size brings new parameter sets: the
// recording moves on to the next file, which that key frame opens.
TEST(MP4Recorder, NewParameterSetsStartTheNextFileAndBothDecode) {
    peers::TempDir dir;
    auto small = MakePictures(dir, "320x240", 30, 15);
    auto large = MakePictures(dir, "640x360", 30, 15);
    ASSERT_EQ(small.size(), 30u);
    ASSERT_EQ(large.size(), 30u);
    TestClock clock;
    MP4Encoder encoder(clock.Get());
    ASSERT_TRUE(encoder.open(dir.File("r.mp4").c_str(), 600));
    int64_t pts = 5000;
    WritePictures(encoder, clock, small, 30, &pts);
    std::vector<Result> results;
    WritePictures(encoder, clock, large, 30, &pts, &results);
    encoder.close();
    EXPECT_EQ(results, std::vector<Result>(30, Result::kWritten))
        << "the restart's key frame is kept";
    for (const char* name : {"r_1.mp4", "r_2.mp4"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(OfStream(ProbePackets(dir.File(name)), 0).size(), 30u);
        EXPECT_EQ(DecodeComplaints(dir.File(name)), "");
    }
    EXPECT_FALSE(Exists(dir.File("r_3.mp4")));
}

// Pictures of several slices are still one sample each, of one picture's
// duration.
TEST(MP4Recorder, MultiSlicePicturesAreOneSampleEach) {
    peers::TempDir dir;
    auto pictures = MakePictures(dir, "320x240", 30, 15, 4);
    ASSERT_EQ(pictures.size(), 30u);
    TestClock clock;
    MP4Encoder encoder(clock.Get());
    ASSERT_TRUE(encoder.open(dir.File("s.mp4").c_str(), 0));
    int64_t pts = 5000;
    WritePictures(encoder, clock, pictures, 30, &pts);
    encoder.close();
    auto video = OfStream(ProbePackets(dir.File("s_1.mp4")), 0);
    ASSERT_EQ(video.size(), 30u);
    EXPECT_EQ(video[1].duration, 6030);
    EXPECT_NEAR(Duration(dir.File("s_1.mp4"), "v"), 2.0, 0.1);
    EXPECT_EQ(DecodeComplaints(dir.File("s_1.mp4")), "");
}

// Pictures at 15 fps with their sound, from `*picture` on, until a write
// fails or `count` pictures went in; the pictures accepted.
int WriteWithSound(MP4Encoder& encoder, TestClock& clock,
                   const std::vector<peers::H264AccessUnit>& pictures,
                   const std::vector<peers::Bytes>& sound, int count, int* picture,
                   int64_t* audio_frames) {
    int accepted = 0;
    for (int i = 0; i < count; ++i, ++*picture) {
        const auto& unit = pictures[static_cast<size_t>(*picture) % pictures.size()];
        const int64_t pts = 5000 + static_cast<int64_t>(*picture) * 1000 / 15;
        if (encoder.writeH264Nalu(unit.bytes.data(), static_cast<int>(unit.bytes.size()), unit.idr,
                                  pts) != Result::kWritten)
            return accepted;
        ++accepted;
        clock.now = 1000000 + static_cast<uint64_t>(pts);
        for (;;) {
            const int64_t stamp = 5000 + *audio_frames * 1024 * 1000 / 48000;
            if (stamp >= pts)
                break;
            const auto& frame = sound[static_cast<size_t>(*audio_frames) % sound.size()];
            if (encoder.writeAACSample(frame.data(), static_cast<int>(frame.size()), stamp) !=
                Result::kWritten)
                return accepted;
            ++*audio_frames;
        }
    }
    return accepted;
}

// A file still being written (or never closed: a crash) plays up to its
// last whole fragment: the index travels with the samples.
TEST(MP4Recorder, FileNeverClosedPlaysUpToItsLastFragment) {
    peers::TempDir dir;
    auto pictures = MakePictures(dir, "160x120", 30, 15);
    auto sound = MakeAacFrames(dir, 2);
    ASSERT_EQ(pictures.size(), 30u);
    ASSERT_FALSE(sound.empty());
    TestClock clock;
    MP4Encoder encoder(clock.Get());
    ASSERT_TRUE(encoder.open(dir.File("open.mp4").c_str(), 0));
    int picture = 0;
    int64_t audio_frames = 0;
    ASSERT_EQ(WriteWithSound(encoder, clock, pictures, sound, 100, &picture, &audio_frames), 100);
    ASSERT_TRUE(peers::CopyFile(dir.File("open_1.mp4"), dir.File("copy.mp4")));
    encoder.close();

    const std::string copy = dir.File("copy.mp4");
    EXPECT_EQ(Streams(copy), "h264,160,120\naac,48000,1\n");
    auto packets = ProbePackets(copy);
    // A fragment ends at every key frame (one a second here).
    EXPECT_GE(OfStream(packets, 0).size(), 100u - 16);
    EXPECT_GT(OfStream(packets, 1).size(), 0u);
    EXPECT_EQ(DecodeComplaints(copy), "");
}

// A disk that fills: the write that fails ends the file, which is cut back
// to its last whole fragment and decodes; the listener hears of it once;
// later writes are refused without a word.
TEST(MP4Recorder, FullDiskEndsTheFileAtItsLastWholeFragmentAndTellsOnce) {
    peers::TempDir dir;
    auto pictures = MakePictures(dir, "320x240", 30, 15);
    auto sound = MakeAacFrames(dir, 2);
    ASSERT_EQ(pictures.size(), 30u);
    ASSERT_FALSE(sound.empty());
    std::string skipped;
    std::vector<std::string> failures;
    int accepted = 0;
    Result after_failure = Result::kWritten;
    std::string kept = dir.File("kept.mp4");
    // The small disk's namespace belongs to this thread and goes with it.
    std::thread([&] {
        peers::SmallDisk disk(192 * 1024);
        if (!disk.ready()) {
            skipped = disk.error();
            return;
        }
        TestClock clock;
        MP4Encoder encoder(clock.Get());
        encoder.setFailureListener([&](Failure failure, const std::string& path) {
            EXPECT_EQ(failure, Failure::kWriteFailed);
            failures.push_back(path);
        });
        ASSERT_TRUE(encoder.open(disk.File("full.mp4").c_str(), 0));
        int picture = 0;
        int64_t audio_frames = 0;
        accepted =
            WriteWithSound(encoder, clock, pictures, sound, 15 * 600, &picture, &audio_frames);
        ASSERT_LT(accepted, 15 * 600) << "the disk never filled";
        ASSERT_EQ(failures, std::vector<std::string>{disk.File("full_1.mp4")});
        const auto& unit = pictures[0];
        after_failure = encoder.writeH264Nalu(unit.bytes.data(),
                                              static_cast<int>(unit.bytes.size()), true, 999999);
        encoder.close();
        EXPECT_EQ(failures.size(), 1u);
        ASSERT_TRUE(peers::CopyFile(disk.File("full_1.mp4"), kept));
    }).join();
    if (!skipped.empty())
        GTEST_SKIP() << "no small disk: " << skipped;
    ASSERT_GT(accepted, 0);
    EXPECT_EQ(after_failure, Result::kNoFile) << "no file once a write failed";

    EXPECT_EQ(Streams(kept), "h264,320,240\naac,48000,1\n");
    auto video = OfStream(ProbePackets(kept), 0);
    // Everything up to the fragment that could not be written.
    EXPECT_GE(static_cast<int>(video.size()), accepted - 16);
    EXPECT_LE(static_cast<int>(video.size()), accepted);
    EXPECT_EQ(DecodeComplaints(kept), "");
}

// What is not a regular file at a recording's path is refused at once: a
// FIFO (with or without a reader) would hold the opening thread or take the
// recording, a link (to a device or a file) would be followed to where the
// recording does not belong. The side log is opened alike: a FIFO there
// neither blocks the writing nor takes the log.
TEST(MP4Recorder, OpenRefusesWhatIsNotARegularFileWithoutWaiting) {
    peers::TempDir dir;
    const std::string kept = dir.File("kept.txt");
    ASSERT_TRUE(peers::WriteText(kept, "kept"));
    ASSERT_EQ(mkfifo(dir.File("fifo_1.mp4").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(dir.File("read_1.mp4").c_str(), 0600), 0);
    // A reader that would let a blocking open through.
    const int reader = open(dir.File("read_1.mp4").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(symlink("/dev/full", dir.File("full_1.mp4").c_str()), 0);
    ASSERT_EQ(symlink(kept.c_str(), dir.File("link_1.mp4").c_str()), 0);
    ASSERT_EQ(mkdir(dir.File("folder_1.mp4").c_str(), 0700), 0);
    for (const char* name : {"fifo.mp4", "read.mp4", "full.mp4", "link.mp4", "folder.mp4"}) {
        SCOPED_TRACE(name);
        MP4Encoder encoder;
        EXPECT_FALSE(encoder.open(dir.File(name).c_str(), 0));
        EXPECT_EQ(encoder.currentPath(), "");
    }
    char buffer[16];
    EXPECT_LE(read(reader, buffer, sizeof buffer), 0) << "nothing went into the FIFO";
    close(reader);
    EXPECT_EQ(peers::ReadText(kept), "kept");

    ASSERT_TRUE(peers::MakeFolders(dir.File("log")));
    ASSERT_EQ(mkfifo(dir.File("log/side.log").c_str(), 0600), 0);
    auto pictures = MakePictures(dir, "160x120", 15, 15);
    ASSERT_EQ(pictures.size(), 15u);
    TestClock clock;
    MP4Encoder encoder(clock.Get());
    ASSERT_TRUE(encoder.open(dir.File("side.mp4").c_str(), 0));
    int64_t pts = 5000;
    std::vector<Result> results;
    WritePictures(encoder, clock, pictures, 15, &pts, &results);
    encoder.close();
    EXPECT_EQ(results, std::vector<Result>(15, Result::kWritten));
    EXPECT_EQ(OfStream(ProbePackets(dir.File("side_1.mp4")), 0).size(), 15u);
}

// The recording's header written onto a disk without room: in a process of
// its own whose file-size limit leaves no room (the write fails with EFBIG,
// as onto a full disk with ENOSPC). The first key frame fails the recording
// at once, the listener hears once that it could not start, the empty file
// is removed, and later key frames make no file again.
void RecordOntoFileSizeLimit(const std::string& path, const std::string& file,
                             const std::vector<peers::H264AccessUnit>& pictures) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit unlimited;
    getrlimit(RLIMIT_FSIZE, &unlimited);
    struct rlimit limit = unlimited;
    limit.rlim_cur = 0;
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
        _exit(3);
    std::vector<std::pair<Failure, std::string>> failures;
    MP4Encoder encoder;
    encoder.setFailureListener([&](Failure failure, const std::string& failed) {
        failures.emplace_back(failure, failed);
    });
    if (!encoder.open(path.c_str(), 0))
        _exit(4);
    std::vector<Result> results;
    for (const auto& picture : pictures)
        results.push_back(encoder.writeH264Nalu(
            picture.bytes.data(), static_cast<int>(picture.bytes.size()), picture.idr, 5000));
    encoder.close();
    // The test reads what follows from a file.
    setrlimit(RLIMIT_FSIZE, &unlimited);
    int no_file = 0;
    for (Result result : results)
        no_file += result == Result::kNoFile;
    fprintf(stderr, "failures %zu, first %d %s, refused %d of %zu, file left %d\n", failures.size(),
            failures.empty() ? -1 : static_cast<int>(failures[0].first),
            failures.empty() ? "" : failures[0].second.c_str(), no_file, results.size(),
            Exists(file) ? 1 : 0);
    _exit(0);
}

TEST(MP4Recorder, HeaderThatCannotBeWrittenFailsTheRecordingAtOnce) {
    // The child is forked at the statement: it shares the test's folder.
    GTEST_FLAG_SET(death_test_style, "fast");
    peers::TempDir dir;
    auto pictures = MakePictures(dir, "160x120", 30, 15);
    ASSERT_EQ(pictures.size(), 30u);
    const std::string path = dir.File("limit.mp4");
    const std::string expected = "failures 1, first " +
                                 std::to_string(static_cast<int>(Failure::kCannotStart)) + " " +
                                 path + ", refused 30 of 30, file left 0";
    EXPECT_EXIT(RecordOntoFileSizeLimit(path, dir.File("limit_1.mp4"), pictures),
                ::testing::ExitedWithCode(0), expected);
}

}  // namespace
