// guide_host.cpp: publishes camera 0 and the microphone to the URL given,
// printing each event, until Enter is pressed.
#include <brindo.h>

#include <cstdio>
#include <string>

class Host : public ZVLivePusherCallback {
public:
    // Called on the SDK's threads, possibly several at once.
    void onEventCallback(int id, int count, const char** keys, const char** values,
                         void*) override {
        std::string line = "event " + std::to_string(id);
        for (int i = 0; i < count; ++i)
            line += std::string(" ") + keys[i] + "=" + values[i];
        std::puts(line.c_str());
        std::fflush(stdout);
    }
    int onVideoDataCallback(const unsigned char*, int, int, int, void*) override { return 0; }
    int onAudioDataCallback(const unsigned char*, int, int, int, int, int, void*) override {
        return 0;
    }
};

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s rtmp://HOST:PORT/APP/STREAM\n", argv[0]);
        return 2;
    }
    // Without camera 0 the push would carry sound alone (and raise -1301).
    if (ZVLivePusher::enumCameras(nullptr, 0) < 1) {
        std::fprintf(stderr, "no camera found\n");
        return 1;
    }
    Host host;  // outlives the session, which calls it until it ends
    ZVLivePusher pusher;
    pusher.setCallback(&host, nullptr);
    RECT area = {0, 0, 640, 360};
    pusher.startPreview(0, area, 0);  // no preview window, camera 0
    pusher.startAudioCapture(ZVE_AUDIO_CAPTURE_SRC_MIC);
    pusher.startPush(argv[1]);
    std::getchar();
    pusher.stopPush();
    pusher.stopAudioCapture();
    pusher.stopPreview();
    return 0;
}
