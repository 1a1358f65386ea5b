// Cost of one 1280x720 BGRA frame through the face-effects filter's video
// callback (the block posted to the SDK's render thread and waited for, the
// display stage alone, the read-back copied into the frame) against the same
// core-object calls made on the calling thread with the same copy. The
// difference is what the hand-over to the render thread and the filter's
// own work add. Rounds alternate; figures are the median and range.
#include <obs-module.h>
#include <util/base.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "Glimr.h"
#include "GlimrManager.h"
#include "frame_timing.h"
#include "glimr_filter.h"
#include "peers/files.h"
#include "peers/stats.h"
#include "peers/wait.h"

namespace {

constexpr uint32_t kWidth = 1280;
constexpr uint32_t kHeight = 720;
constexpr int kRounds = 7;
constexpr int kWarmUp = 5;
constexpr int kFrames = 30;

using glimr_bench::Clock;
using glimr_bench::millisecondsSince;

void quietLog(int, const char*, va_list, void*) {}

void fillPicture(obs_source_frame* frame) {
    for (uint32_t i = 0; i < frame->linesize[0] * frame->height; ++i)
        frame->data[0][i] = uint8_t(i * 7 + i / 4096);
}

obs_source_frame* makeFrame() {
    obs_source_frame* frame = obs_source_frame_create(VIDEO_FORMAT_BGRA, kWidth, kHeight);
    fillPicture(frame);
    frame->effect_flags = 1;
    return frame;
}

// Milliseconds a frame through the filter's callback; negative when the SDK
// did not start or a frame did not come back.
double filterRound() {
    obs_data_t* settings = obs_data_create();
    void* record = glimr_filter_info.create(settings, nullptr);
    auto* source = static_cast<glimr_source*>(record);
    double ms = -1;
    if (source->manager != nullptr &&
        peers::WaitUntil([&] { return source->manager->IsInitSucceed(); },
                         std::chrono::seconds(30))) {
        // The first frame has a new size and is dropped (and freed, having no
        // source to go back to).
        glimr_filter_info.filter_video(record, makeFrame());
        obs_source_frame* frame = makeFrame();
        bool returned = true;
        for (int i = 0; i < kWarmUp; ++i)
            returned = returned && glimr_filter_info.filter_video(record, frame) == frame;
        const Clock::time_point start = Clock::now();
        for (int i = 0; i < kFrames; ++i)
            returned = returned && glimr_filter_info.filter_video(record, frame) == frame;
        if (returned)
            ms = millisecondsSince(start) / kFrames;
        obs_source_frame_destroy(frame);
    }
    glimr_filter_info.destroy(record);
    obs_data_release(settings);
    return ms;
}

// Copies each read-back into the frame, as the filter's callback does.
class CopyingHost : public glimr::GlimrCallback {
public:
    explicit CopyingHost(obs_source_frame* frame) : frame_(frame) {}
    void screenShot(const char*, uint32_t, uint32_t, uint32_t, const void* data, uint32_t size,
                    bool) override {
        std::memcpy(frame_->data[0], data, std::min<size_t>(size, size_t(kWidth) * kHeight * 4));
        ++shots;
    }
    int shots = 0;

private:
    obs_source_frame* frame_;
};

// The same frame with the core object's calls on this thread.
double coreRound() {
    obs_source_frame* frame = makeFrame();
    CopyingHost host(frame);
    GlimrUserData userData;  // chain options 2: the display stage alone
    glimr::Glimr core;
    double ms = -1;
    if (core.init(kRendererTypeOpenGL, kWidth, kHeight, &userData, &host)) {
        auto one = [&] {
            core.update();
            core.setRawData(frame->data[0], kWidth, kHeight, kImageFormatBGRA, 1, 0, false);
            core.setDisplaySize(kWidth, kHeight);
            core.render();
            core.requestOutput();
        };
        for (int i = 0; i < kWarmUp; ++i)
            one();
        const Clock::time_point start = Clock::now();
        for (int i = 0; i < kFrames; ++i)
            one();
        ms = millisecondsSince(start) / kFrames;
        if (host.shots != kWarmUp + kFrames)
            ms = -1;
    }
    core.shutdown();
    obs_source_frame_destroy(frame);
    return ms;
}

}  // namespace

// The filter's texts come from the module, which this program does not load.
extern "C" const char* obs_module_text(const char* key) {
    return key;
}

int main() {
    base_set_log_handler(quietLog, nullptr);
    // The filter finds the SDK's resources under the working folder.
    peers::TempDir work("glimr-filter-bench");
    std::filesystem::create_directory_symlink(GLIMR_BENCH_RESOURCES, work.File("GlimrResource"));
    peers::WorkingFolder folder(work.path());

    peers::Comparison samples;
    for (int round = 0; round < kRounds; ++round) {
        const double f = filterRound();
        const double c = coreRound();
        if (f < 0 || c < 0) {
            std::fprintf(stderr, "round %d: a frame loop did not run on OpenGL\n", round);
            return 1;
        }
        samples.Add(f, c);
    }
    std::printf("1280x720 BGRA frame, %d rounds of %d frames:\n", kRounds, kFrames);
    samples.Print("filter callback (block on the render thread)",
                  "core object on the calling thread", "filter / core object", 3, "ms", 3);
    return 0;
}
