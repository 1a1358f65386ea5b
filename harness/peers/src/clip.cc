// Test clips made by ffmpeg.
#include "peers/clip.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>

#include "peers/files.h"
#include "peers/process.h"
#include "peers/wait.h"

namespace peers {

namespace {

// Run gets this absolute path as the program to start.
const char kFfmpeg[] = "/usr/bin/ffmpeg";

// Default stream formatting, six significant digits: 2.5 gives "2.5".
std::string Number(double value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

}  // namespace

// The order follows ffmpeg's rules: -re as an input option before the lavfi inputs, then the
// output options, with the output path last. A frame count above 0 takes the place of the
// duration: frames 0 and seconds 2 give "-t 2".
std::vector<std::string> ClipCommand(const ClipOptions& o, const std::string& output) {
    std::vector<std::string> argv = {kFfmpeg,     "-nostdin", "-hide_banner",
                                     "-loglevel", "error",    "-y"};
    if (o.realtime) {
        argv.push_back("-re");
    }
    if (!o.video.empty()) {
        argv.insert(argv.end(), {"-f", "lavfi", "-i", o.video});
    }
    if (!o.audio.empty()) {
        argv.insert(argv.end(), {"-f", "lavfi", "-i", o.audio});
    }
    if (o.frames > 0) {
        argv.insert(argv.end(), {"-frames:v", std::to_string(o.frames)});
    } else {
        argv.insert(argv.end(), {"-t", Number(o.seconds)});
    }
    if (!o.video.empty()) {
        argv.insert(argv.end(), o.video_codec.begin(), o.video_codec.end());
    }
    if (!o.audio.empty()) {
        argv.insert(argv.end(), o.audio_codec.begin(), o.audio_codec.end());
    }
    if (!o.progress.empty()) {
        argv.insert(argv.end(), {"-progress", o.progress});
    }
    argv.insert(argv.end(), o.output_options.begin(), o.output_options.end());
    if (!o.format.empty()) {
        argv.insert(argv.end(), {"-f", o.format});
    }
    argv.push_back(output);
    return argv;
}

// ffmpeg's output goes to a log beside the clip, read into errors when asked and then deleted; the
// run may take 3 minutes.
bool MakeClip(const ClipOptions& options, const std::string& path, std::string* errors) {
    const std::string log = path + ".ffmpeg.log";
    const bool made = Run(ClipCommand(options, path), std::chrono::minutes(3), LogTo(log)) == 0;
    if (errors) {
        *errors = ReadText(log);
    }
    unlink(log.c_str());
    return made;
}

// One frame through the image2 muxer; "-update 1" makes it write the exact path given instead of a
// numbered sequence.
bool MakePng(const std::string& source, const std::string& path, const std::string& pixel_format,
             std::string* errors) {
    ClipOptions picture;
    picture.video = source;
    picture.audio.clear();
    picture.frames = 1;
    picture.video_codec = {"-c:v", "png", "-pix_fmt", pixel_format};
    picture.format = "image2";
    picture.output_options = {"-update", "1"};
    return MakeClip(picture, path, errors);
}

// The first frame as raw pixels in pixel_format; an empty result if ffmpeg fails.
Bytes DecodePicture(const std::string& path, const std::string& pixel_format) {
    TempDir dir("pavok-picture");
    const std::string raw = dir.File("picture.raw");
    const std::vector<std::string> argv = {
        kFfmpeg,     "-nostdin", "-hide_banner", "-loglevel", "error",    "-y",         "-i", path,
        "-frames:v", "1",        "-f",           "rawvideo",  "-pix_fmt", pixel_format, raw};
    if (Run(argv, std::chrono::minutes(1), LogTo(dir.File("ffmpeg.log"))) != 0)
        return {};
    return ReadFile(raw);
}

// Cuts ffmpeg's raw I420 output into frames of width * height * 3 / 2 bytes, 460800 for 640 x 480,
// dropping a partial tail. No scaling is asked for, so the size must match the video's own. A size
// not above 0 returns before ffmpeg runs.
std::vector<Bytes> DecodeVideoFrames(const std::string& path, int width, int height) {
    TempDir dir("pavok-frames");
    const std::string raw = dir.File("frames.yuv");
    // Every decoded picture once, in presentation order: no frame-rate
    // conversion may drop or repeat one.
    const std::vector<std::string> argv = {
        kFfmpeg,    "-nostdin", "-hide_banner", "-loglevel", "error",     "-y",
        "-i",       path,       "-map",         "0:v",       "-fps_mode", "passthrough",
        "-pix_fmt", "yuv420p",  "-f",           "rawvideo",  raw};
    if (width <= 0 || height <= 0 ||
        Run(argv, std::chrono::minutes(2), LogTo(dir.File("ffmpeg.log"))) != 0)
        return {};
    const Bytes all = ReadFile(raw);
    const size_t frame = static_cast<size_t>(width) * height * 3 / 2;
    std::vector<Bytes> frames;
    for (size_t at = 0; at + frame <= all.size(); at += frame)
        frames.emplace_back(all.begin() + static_cast<long>(at),
                            all.begin() + static_cast<long>(at + frame));
    return frames;
}

// PSNR over every byte against a peak of 255; 0 for an empty or mismatched pair and infinity for
// identical ones. A mean squared error of 1 gives 10 * log10(65025), about 48.1 dB.
double Psnr(const Bytes& picture, const Bytes& reference) {
    if (picture.empty() || picture.size() != reference.size())
        return 0;
    double squares = 0;
    for (size_t i = 0; i < picture.size(); ++i) {
        const double difference = static_cast<double>(picture[i]) - reference[i];
        squares += difference * difference;
    }
    if (squares == 0)
        return std::numeric_limits<double>::infinity();
    const double mean = squares / static_cast<double>(picture.size());
    return 10 * std::log10(255.0 * 255.0 / mean);
}

// The last "frame=" line wins, as ffmpeg appends a block per progress report; with no such line
// the count is 0.
long ProgressFrames(const std::string& path) {
    std::istringstream lines(ReadText(path));
    std::string line;
    long frames = 0;
    while (std::getline(lines, line)) {
        if (line.compare(0, 6, "frame=") == 0)
            frames = std::atol(line.c_str() + 6);
    }
    return frames;
}

// Checks the progress file every 50 ms.
bool WaitUntilPicturesFlow(const std::string& progress, std::chrono::milliseconds timeout) {
    return WaitUntil([&] { return ProgressFrames(progress) > 0; }, timeout,
                     std::chrono::milliseconds(50));
}

}  // namespace peers
