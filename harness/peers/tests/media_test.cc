// ffmpeg clips, the FLV reader and nginx with its RTMP module, each checked
// by the others: a clip published to nginx comes back as nginx's recording.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cmath>

#include "peers/clip.h"
#include "peers/files.h"
#include "peers/flv.h"
#include "peers/h264.h"
#include "peers/nginx.h"
#include "peers/ports.h"
#include "peers/process.h"
#include "peers/wait.h"

namespace {

using namespace std::chrono_literals;

// Counts the tags of one type. ExpectAvcAacStream uses it to check that at least min_pictures + 1
// video tags came, the extra one being the sequence header, which carries no picture.
size_t Count(const std::vector<peers::FlvTag>& tags, uint8_t type) {
    size_t n = 0;
    for (const auto& t : tags) {
        n += t.type == type ? 1 : 0;
    }
    return n;
}

// H.264 (codec 7) key frame with its sequence header first, AAC (codec 10)
// likewise, stamps in order.
void ExpectAvcAacStream(const std::vector<peers::FlvTag>& tags, size_t min_pictures) {
    // These point into `tags` and stay valid only while that vector is unchanged. They keep the
    // first tag of each kind, which is where the sequence headers must be.
    const peers::FlvTag* first_video = nullptr;
    const peers::FlvTag* first_audio = nullptr;
    uint32_t last_video = 0;
    for (const auto& t : tags) {
        // An ASSERT in a void helper returns only from the helper, so the calling test goes on
        // with its own checks.
        ASSERT_FALSE(t.body.empty());
        if (t.type == peers::kFlvVideo) {
            first_video = first_video ? first_video : &t;
            // Only video stamps must not go down; audio stamps are not checked.
            EXPECT_GE(t.timestamp, last_video);
            last_video = t.timestamp;
        }
        if (t.type == peers::kFlvAudio && !first_audio) {
            first_audio = &t;
        }
    }
    ASSERT_TRUE(first_video && first_audio);
    ASSERT_GE(first_video->body.size(), 2u);
    // 0x17 has key frame (1) in its high nibble and AVC (7) in its low one. body[1] is the AVC
    // packet type, where 0 means a sequence header.
    EXPECT_EQ(first_video->body[0], 0x17);
    EXPECT_EQ(first_video->body[1], 0) << "AVC sequence header first";
    ASSERT_GE(first_audio->body.size(), 2u);
    // The high nibble of the first audio byte is the sound format, and 10 is AAC. body[1] is the
    // AAC packet type, where 0 means a sequence header.
    EXPECT_EQ(first_audio->body[0] >> 4, 10);
    EXPECT_EQ(first_audio->body[1], 0) << "AAC sequence header first";
    EXPECT_GE(Count(tags, peers::kFlvVideo), min_pictures + 1);
}

TEST(Clip, MakesAnFlvThatTheReaderTakesApart) {
    peers::TempDir dir;
    peers::ClipOptions options;
    options.seconds = 2;
    std::string errors;
    ASSERT_TRUE(peers::MakeClip(options, dir.File("clip.flv"), &errors)) << errors;

    const peers::Bytes bytes = peers::ReadFile(dir.File("clip.flv"));
    const peers::Flv flv = peers::ParseFlv(bytes);
    ASSERT_TRUE(flv.valid);
    // 5 is the header's audio bit (4) plus its video bit (1).
    EXPECT_EQ(flv.flags, 5);
    EXPECT_FALSE(flv.truncated);
    ASSERT_FALSE(flv.tags.empty());
    EXPECT_EQ(flv.tags[0].type, peers::kFlvScript);
    // 2 seconds at 25 pictures a second gives 50.
    ExpectAvcAacStream(flv.tags, 50);  // 25 a second
    // Reading the file by path must give as many tags as parsing its bytes.
    EXPECT_EQ(peers::ReadFlvTags(dir.File("clip.flv")).size(), flv.tags.size());

    // Cut inside the last tag: the whole ones stay, the cut is reported.
    const peers::Flv cut = peers::ParseFlv(peers::Bytes(bytes.begin(), bytes.end() - 7));
    EXPECT_TRUE(cut.valid && cut.truncated);
    EXPECT_EQ(cut.tags.size(), flv.tags.size() - 1);

    struct Bad {
        const char* what;
        peers::Bytes bytes;
    };
    // Header bytes 5 to 8 hold its size, big-endian; 9 is the usual value. 0x100 (256) runs past a
    // 9-byte input, 3 is smaller than the fixed header, and "FLX" fails the signature.
    const Bad bad[] = {
        {"empty", {}},
        {"not FLV", {'F', 'L', 'X', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0}},
        {"header longer than the file", {'F', 'L', 'V', 1, 5, 0, 0, 1, 0}},
        {"header shorter than its own size", {'F', 'L', 'V', 1, 5, 0, 0, 0, 3, 0, 0, 0, 0}},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        EXPECT_FALSE(peers::ParseFlv(b.bytes).valid);
        EXPECT_TRUE(peers::ParseFlv(b.bytes).tags.empty());
    }
    // A tag whose length runs past the end.
    peers::Bytes huge = {'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0, 9, 0xff, 0xff, 0xff};
    // Zero padding so the tag header can be read whole, while far fewer bytes follow than the
    // claimed length.
    huge.resize(huge.size() + 20);
    EXPECT_TRUE(peers::ParseFlv(huge).truncated);
    EXPECT_TRUE(peers::ParseFlv(huge).tags.empty());
}

TEST(Clip, PicturesMadeAndDecodedByFfmpegRoundTrip) {
    peers::TempDir dir;
    std::string errors;
    // Half-transparent red on the left, opaque grey on the right.
    ASSERT_TRUE(
        peers::MakePng("color=size=8x4,format=rgba,geq=r='if(lt(X,4),255,128)':"
                       "g='if(lt(X,4),0,128)':b='if(lt(X,4),0,128)':a='if(lt(X,4),128,255)'",
                       dir.File("picture.png"), "rgba", &errors))
        << errors;
    const peers::Bytes png = peers::ReadFile(dir.File("picture.png"));
    ASSERT_GT(png.size(), 8u);
    // Byte 0 of the PNG signature is 0x89, and bytes 1 to 3 spell "PNG".
    EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
    const peers::Bytes bgra = peers::DecodePicture(dir.File("picture.png"), "bgra");
    // 8 x 4 pixels at 4 bytes each gives 128 bytes.
    ASSERT_EQ(bgra.size(), 8u * 4 * 4);
    // Pixel 7 is the last of the first row, in the right half. In bgra order its byte 0 is blue,
    // 0x80 for grey, and byte 3 is alpha.
    EXPECT_EQ(bgra[4 * 7 + 0], 0x80) << "right half: grey, opaque";
    EXPECT_EQ(bgra[4 * 7 + 3], 0xff);
    // Pixel 0: byte 2 is red, at full, and byte 3 is alpha, at half.
    EXPECT_EQ(bgra[2], 0xff) << "left half: red";
    EXPECT_EQ(bgra[3], 0x80) << "left half: half transparent";
    // yuv420p holds a 32-byte luma plane and two 8-byte chroma planes: 48 bytes, or 8 * 4 * 3 / 2.
    EXPECT_EQ(peers::DecodePicture(dir.File("picture.png"), "yuv420p").size(), 8u * 4 * 3 / 2);
    // A file that cannot be decoded gives no bytes rather than an error.
    EXPECT_TRUE(peers::DecodePicture(dir.File("missing.png"), "bgra").empty());
}

TEST(Clip, PsnrOfPictures) {
    const peers::Bytes grey(100, 128);
    peers::Bytes one_off = grey;
    // One byte off by 10 over 100 bytes: 10² / 100 = 1. The PSNR is then 10 log10(255² / 1), about
    // 48.13 dB.
    one_off[37] = 138;  // a mean square error of 1
    const peers::Bytes black(100, 0), white(100, 255);
    EXPECT_TRUE(std::isinf(peers::Psnr(grey, grey)));
    EXPECT_NEAR(peers::Psnr(one_off, grey), 10 * std::log10(255.0 * 255.0), 1e-9);
    EXPECT_NEAR(peers::Psnr(one_off, grey), peers::Psnr(grey, one_off), 1e-12);
    // Every byte differs by 255, so the mean square error is 255² and the PSNR is 10 log10(1) = 0.
    EXPECT_NEAR(peers::Psnr(black, white), 0.0, 1e-12);
    // Inputs of different sizes, and empty ones, give 0 rather than infinity.
    EXPECT_EQ(peers::Psnr(grey, peers::Bytes(99, 128)), 0.0);
    EXPECT_EQ(peers::Psnr({}, {}), 0.0);
}

// Twelve 64 x 48 test pictures, raw I420 without sound.
peers::ClipOptions RawClipOptions() {
    peers::ClipOptions options;
    options.video = "testsrc2=size=64x48:rate=30";
    // With no audio source the output has video only.
    options.audio.clear();
    // A frame count fixes the length here instead of seconds.
    options.frames = 12;
    options.video_codec = {"-c:v", "rawvideo", "-pix_fmt", "yuv420p"};
    options.format = "rawvideo";
    return options;
}

TEST(Clip, OtherSourcesCodecsAndFormats) {
    peers::TempDir dir;
    peers::ClipOptions options = RawClipOptions();
    ASSERT_TRUE(peers::MakeClip(options, dir.File("clip.yuv")));
    // 12 frames of 64 x 48 I420 at 1.5 bytes a pixel: 55296 bytes.
    EXPECT_EQ(peers::ReadFile(dir.File("clip.yuv")).size(), 12u * 64 * 48 * 3 / 2);
    options.video = "nosuchsource";
    std::string errors;
    EXPECT_FALSE(peers::MakeClip(options, dir.File("bad.yuv"), &errors));
    // ffmpeg's complaint comes back through `errors` and names the source it could not open.
    EXPECT_NE(errors.find("nosuchsource"), std::string::npos) << errors;
}

TEST(Clip, VideoFramesDecodeEveryPictureInOrder) {
    peers::TempDir dir;
    peers::ClipOptions options = RawClipOptions();
    ASSERT_TRUE(peers::MakeClip(options, dir.File("clip.yuv")));
    // The same pictures through H.264 (lossless) in an FLV file.
    options.video_codec = {"-c:v", "libx264", "-qp", "0", "-bf", "2", "-pix_fmt", "yuv420p"};
    options.format = "flv";
    ASSERT_TRUE(peers::MakeClip(options, dir.File("clip.flv")));
    const std::vector<peers::Bytes> frames = peers::DecodeVideoFrames(dir.File("clip.flv"), 64, 48);
    const peers::Bytes raw = peers::ReadFile(dir.File("clip.yuv"));
    ASSERT_EQ(frames.size(), 12u);
    // 64 * 48 * 3 / 2 = 4608 bytes per raw picture.
    const size_t size = 64 * 48 * 3 / 2;
    for (size_t i = 0; i < frames.size(); ++i)
        EXPECT_TRUE(frames[i] == peers::Bytes(raw.begin() + static_cast<long>(i * size),
                                              raw.begin() + static_cast<long>((i + 1) * size)))
            << i;
    EXPECT_TRUE(peers::DecodeVideoFrames(dir.File("missing.flv"), 64, 48).empty());
}

// Skips every name starting with '.', which drops "." and "..". A folder that cannot be opened
// gives an empty list.
std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') {
                names.push_back(e->d_name);
            }
        }
        closedir(d);
    }
    return names;
}

TEST(H264, AccessUnitsArePicturesWithTheirParameterSets) {
    peers::TempDir dir;
    // Single-slice and four-slice pictures: either way one unit a picture.
    for (int slices : {1, 4}) {
        SCOPED_TRACE(slices);
        peers::ClipOptions options;
        options.video = "testsrc=size=320x240:rate=15";
        options.audio.clear();
        options.frames = 10;
        // -g 5 puts a key frame every 5 pictures and -bf 0 keeps B-frames out. repeat-headers
        // repeats the parameter sets before each key frame.
        options.video_codec = {
            "-c:v", "libx264", "-bf",          "0",
            "-g",   "5",       "-x264-params", "repeat-headers=1:slices=" + std::to_string(slices)};
        options.format = "h264";
        std::string errors;
        ASSERT_TRUE(peers::MakeClip(options, dir.File("v.h264"), &errors)) << errors;
        auto units = peers::SplitH264AccessUnits(peers::ReadFile(dir.File("v.h264")));
        ASSERT_EQ(units.size(), 10u);
        // NAL type 7 is the sequence parameter set and 8 the picture parameter set, both ahead of
        // the first picture's slices.
        EXPECT_EQ(units[0].types.front(), 7);
        EXPECT_EQ(units[0].types[1], 8);
        for (size_t i = 0; i < units.size(); ++i) {
            // With -g 5 the IDR pictures are 0 and 5.
            EXPECT_EQ(units[i].idr, i % 5 == 0) << i;
            int slice_count = 0;
            for (int type : units[i].types)
                slice_count += type == 1 || type == 5;
            EXPECT_EQ(slice_count, slices) << i;
        }
    }
}

TEST(NginxRtmp, RecordsWhatFfmpegPublishesAndStopsCleanly) {
    peers::NginxRtmp nginx;
    // The recorder writes into the first instance's recording folder. That instance is only
    // checked for a clean start and stop.
    peers::NginxRtmp recorder("application live { live on; record all; record_path " +
                              nginx.recording_folder() + "; }");
    ASSERT_TRUE(nginx.ready()) << nginx.log();
    ASSERT_TRUE(recorder.ready()) << recorder.log();
    EXPECT_NE(nginx.port(), recorder.port());
    EXPECT_EQ(recorder.Url("live", "x"),
              "rtmp://127.0.0.1:" + std::to_string(recorder.port()) + "/live/x");

    peers::TempDir dir;
    peers::ClipOptions options;
    options.seconds = 2;
    // Published in real time, so the publish takes about the clip's two seconds.
    options.realtime = true;
    peers::Process publisher(peers::ClipCommand(options, recorder.Url("live", "clip")),
                             peers::LogTo(dir.File("publish.log")));
    // Wait gives ffmpeg's exit status, and 0 means the whole clip was published.
    ASSERT_EQ(publisher.Wait(60s), 0) << peers::ReadText(dir.File("publish.log"));
    // Stopping first ends the stream, which closes the recording before the folder is read.
    EXPECT_EQ(recorder.Stop(), 0) << recorder.log();
    EXPECT_FALSE(recorder.ready());
    EXPECT_NE(recorder.log().find("publish"), std::string::npos);

    // The recording closes when the stream ends.
    const std::vector<std::string> files = Names(nginx.recording_folder());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0], "clip.flv");
    ExpectAvcAacStream(peers::ReadFlvTags(nginx.recording_folder() + "/clip.flv"), 40);
    EXPECT_EQ(nginx.Stop(), 0);
}

// Each play command nginx takes counts for its stream alone, from the
// moment nginx took it: ffmpeg waiting on an idle stream, then a second
// player of the same stream.
TEST(NginxRtmp, PlaysCountsThePlayCommandsNginxTookForEachStream) {
    peers::NginxRtmp nginx;
    ASSERT_TRUE(nginx.ready()) << nginx.log();
    // Before any player connects, the count is zero.
    EXPECT_EQ(nginx.Plays("cam"), 0);
    peers::TempDir dir;
    const std::vector<std::string> play = {
        "/usr/bin/ffmpeg",        "-nostdin", "-loglevel", "error", "-i",
        nginx.Url("live", "cam"), "-f",       "null",      "-"};
    peers::Process first(play, peers::LogTo(dir.File("first.log")));
    // With nobody publishing, ffmpeg just waits on the stream. The count still rises, because it
    // counts play commands, not data sent.
    ASSERT_TRUE(peers::WaitUntil([&] { return nginx.Plays("cam") == 1; }, 30s)) << nginx.log();
    peers::Process second(play, peers::LogTo(dir.File("second.log")));
    ASSERT_TRUE(peers::WaitUntil([&] { return nginx.Plays("cam") == 2; }, 30s)) << nginx.log();
    // Names must match exactly: neither a prefix nor a longer name shares "cam"'s count.
    EXPECT_EQ(nginx.Plays("ca"), 0);
    EXPECT_EQ(nginx.Plays("camera"), 0);
    EXPECT_EQ(nginx.Plays("other"), 0);
    EXPECT_EQ(nginx.Stop(), 0);
    // The counts can still be read after nginx has stopped.
    EXPECT_EQ(nginx.Plays("cam"), 2);
}

TEST(NginxRtmp, RestartComesBackOnTheSamePort) {
    peers::NginxRtmp nginx;
    ASSERT_TRUE(nginx.ready()) << nginx.log();
    const uint16_t port = nginx.port();
    ASSERT_TRUE(nginx.Restart()) << nginx.log();
    EXPECT_EQ(nginx.port(), port);
    EXPECT_TRUE(peers::TcpAccepts(port));
    EXPECT_EQ(nginx.Stop(), 0);
    // Once stopped, nothing accepts on the port any more.
    EXPECT_FALSE(peers::TcpAccepts(port));
}

}  // namespace
