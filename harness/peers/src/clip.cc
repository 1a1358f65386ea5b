// Test clips made by ffmpeg.
#include "peers/clip.h"

#include <unistd.h>

#include <chrono>
#include <sstream>

#include "peers/files.h"
#include "peers/process.h"

namespace peers {

namespace {

const char kFfmpeg[] = "/usr/bin/ffmpeg";

std::string Number(double value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

}  // namespace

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
    argv.insert(argv.end(), o.output_options.begin(), o.output_options.end());
    if (!o.format.empty()) {
        argv.insert(argv.end(), {"-f", o.format});
    }
    argv.push_back(output);
    return argv;
}

bool MakeClip(const ClipOptions& options, const std::string& path, std::string* errors) {
    const std::string log = path + ".ffmpeg.log";
    const bool made = Run(ClipCommand(options, path), std::chrono::minutes(3), LogTo(log)) == 0;
    if (errors) {
        *errors = ReadText(log);
    }
    unlink(log.c_str());
    return made;
}

}  // namespace peers
