// The exit host's own library, whose clean-up at exit takes a while, as a
// host's libraries may (files flushed, a device let go): it waits until a
// few more of the camera's pictures have reached the host, two seconds at
// most, and says how many came. Linked after the SDK, it is finalised after
// the SDK's own static objects are gone: the SDK's threads run on past
// them meanwhile, so that anything of the SDK's that an exit handler frees
// under a running thread is used while the process still lives.
#include "exit_host_cleanup.h"

#include <time.h>

#include <cstdio>

namespace {

constexpr int kPicturesDuringExit = 5;
constexpr int kPollsAtMost = 200;  // of 10 ms

const std::atomic<int>* g_pictures = nullptr;

__attribute__((destructor)) void WaitForPicturesDuringExit() {
    if (g_pictures == nullptr)
        return;
    const int at_start = g_pictures->load();
    for (int polls = 0; polls < kPollsAtMost && g_pictures->load() < at_start + kPicturesDuringExit;
         ++polls) {
        const timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    std::printf("pictures during the exit %d\n", g_pictures->load() - at_start);
    std::fflush(stdout);
}

}  // namespace

void WatchPicturesDuringExit(const std::atomic<int>* pictures) {
    g_pictures = pictures;
}
