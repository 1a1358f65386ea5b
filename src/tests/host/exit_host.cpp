// exit_host.cpp: a host that ends with exit() while the SDK still runs, as
// a host does on a fatal error of its own: camera 0 previewed (no window),
// and with a URL also the microphone pushed there. Once the camera's
// pictures arrive it says "exiting" and calls exit(0), stopping nothing;
// its own library then waits at exit for more pictures.
#include <brindo.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "exit_host_cleanup.h"

namespace {

class Host : public ZVLivePusherCallback {
public:
    void onEventCallback(int, int, const char**, const char**, void*) override {}
    int onVideoDataCallback(const unsigned char*, int, int, int, void*) override {
        pictures.fetch_add(1);
        return 0;
    }
    int onAudioDataCallback(const unsigned char*, int, int, int, int, int, void*) override {
        return 0;
    }
    std::atomic<int> pictures{0};
};

// Enough pictures that the camera's thread is well under way.
constexpr int kPictures = 20;

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2) {
        std::fprintf(stderr, "usage: %s [rtmp://HOST:PORT/APP/STREAM]\n", argv[0]);
        return 2;
    }
    // Locals of main stay in place through exit(): the session may call
    // the host until the process is gone.
    Host host;
    WatchPicturesDuringExit(&host.pictures);
    ZVLivePusher pusher;
    pusher.setCallback(&host, nullptr);
    RECT area = {0, 0, 640, 360};
    if (!pusher.startPreview(0, area, 0)) {
        std::fprintf(stderr, "no preview\n");
        return 1;
    }
    if (argc == 2) {
        pusher.startAudioCapture(ZVE_AUDIO_CAPTURE_SRC_MIC);
        if (!pusher.startPush(argv[1])) {
            std::fprintf(stderr, "no push\n");
            return 1;
        }
    }
    // A failure bound only.
    for (int waited = 0; host.pictures.load() < kPictures; ++waited) {
        if (waited == 6000) {
            std::fprintf(stderr, "no pictures\n");
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::puts("exiting");
    std::fflush(stdout);
    std::exit(0);
}
