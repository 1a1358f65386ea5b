// Test clips made by ffmpeg from its own synthetic sources (lavfi), to a
// file or published live to a URL.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "peers/files.h"

namespace peers {

struct ClipOptions {
    // lavfi sources; an empty one leaves that kind of media out.
    std::string video = "testsrc=size=320x240:rate=25";
    std::string audio = "sine=frequency=1000:sample_rate=48000";
    // Length: `frames` pictures when above 0, else `seconds`.
    double seconds = 3;
    int frames = 0;
    // Encoders and their options, as ffmpeg takes them.
    std::vector<std::string> video_codec = {"-c:v",     "libx264",  "-preset",
                                            "veryfast", "-pix_fmt", "yuv420p"};
    std::vector<std::string> audio_codec = {"-c:a", "aac", "-ac", "2"};
    // Further output options, before the format.
    std::vector<std::string> output_options;
    std::string format = "flv";
    // At the pace of a camera (-re), for publishing.
    bool realtime = false;
    // A file ffmpeg writes its progress to (-progress), for
    // ProgressFrames and WaitUntilPicturesFlow; none when empty.
    std::string progress;
};

// The ffmpeg command line that makes the clip at `output` (a file or a
// URL such as rtmp://127.0.0.1:PORT/live/x), for a test that runs it with
// peers::Process.
std::vector<std::string> ClipCommand(const ClipOptions& options, const std::string& output);

// Makes the clip file; false when ffmpeg failed, with its messages in
// `errors` when given.
bool MakeClip(const ClipOptions& options, const std::string& path, std::string* errors = nullptr);

// One picture of a lavfi source (e.g. "testsrc=size=64x48") as a PNG file in
// `pixel_format` ("rgba" keeps an alpha channel, "rgb24" has none); false
// when ffmpeg failed, with its messages in `errors` when given.
bool MakePng(const std::string& source, const std::string& path,
             const std::string& pixel_format = "rgba", std::string* errors = nullptr);

// A picture file decoded by ffmpeg into raw pixels of `pixel_format`
// ("bgra", "yuv420p", ...), rows packed; empty when ffmpeg failed.
Bytes DecodePicture(const std::string& path, const std::string& pixel_format);

// Every picture of a video file (a recording, a clip) decoded by ffmpeg as
// packed I420 of `width` x `height`, in presentation order, none dropped or
// repeated; empty when ffmpeg failed.
std::vector<Bytes> DecodeVideoFrames(const std::string& path, int width, int height);

// The peak signal-to-noise ratio of two pictures of the same layout, in dB,
// over every byte (8-bit samples): infinity when they are equal, 0 when
// their lengths differ or they are empty.
double Psnr(const Bytes& picture, const Bytes& reference);

// The pictures a running ffmpeg has output so far, as the last "frame="
// line of its `-progress <path>` file says (0 before the first); read at
// both ends of a window it counts the window's pictures.
long ProgressFrames(const std::string& path);

// Waits until the ffmpeg started with ClipOptions::progress = `progress`
// has output its first picture: a publisher that is live at its server with
// media flowing, so that a play started now finds media at once instead of
// waiting on a program still starting. False when none came within
// `timeout`.
bool WaitUntilPicturesFlow(const std::string& progress, std::chrono::milliseconds timeout);

}  // namespace peers
