// The decisions of push quality control: from the figures of one tick it
// chooses a video bitrate and, for strategies 1 and 5, a step along a fixed
// ladder of encoding sizes. Strategies 0 and 1 run a one-time speed test
// and then a hit-up/hit-down controller, 2 and 3 the speed test alone, 4
// and 5 a real-time controller. Bitrates are kbit/s, times milliseconds.
//
// Threads: ticks (adjustBitrate and the outputs) run on the controller's
// loop; the setters and setHasVideo come from the session's loop and the
// encoder threads, so what they write is atomic. Everything else belongs
// to the loop thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

// One rung of the resolution ladder.
struct ZVSQoSResolution {
    int width;
    int height;
    int family;  // 0 none, 1 16:9, 2 4:3
    bool portrait;
    int level;  // orders the sizes for the raise check
};

// The size and classes of an index; 0 x 0 and family 0 outside 0..16.
ZVSQoSResolution zvQoSResolution(int index);

// A starting bitrate for a size and frame rate, clamped to 70..1000.
int zvQoSDefaultBitrate(int width, int height, int fps);

// The real-time controller (strategies 4 and 5).
struct stRealTimeItem {
    int goodSpeed = 0;
    int netSpeed = 0;
    int avSpeed = 0;
    int que = 0;
    int drop = 0;
    int count = 0;
    int prevBitrate = 0;
    int newBitrate = 0;
    bool resumed = false;
    int threshold = 10;

    // 1 raise, -1 lower, 0 keep; newBitrate holds the proposal.
    int check();
};

class ZVCQoSCore {
public:
    using Clock = std::function<uint64_t()>;

    // `clock` gives milliseconds (zvf_gettimems when empty).
    explicit ZVCQoSCore(bool enabled, Clock clock = Clock());

    void setAutoAdjustStrategy(int strategy);
    void setDefaultResolution(int index);
    void setVideoBitrate(int minBitrate, int maxBitrate, int startBitrate);
    void setHasVideo(bool has_video) { hasVideo_.store(has_video); }
    void setEncoderBitrate(int bitrate) { encoderBitrate_ = bitrate; }

    // One tick's decision.
    void adjustBitrate(int cache, int drop, int netSpeed, int avSpeed);

    bool enabled() const { return enabled_; }
    bool speedTestDone() const { return speedTestDone_; }
    int strategy() const { return strategy_.load(); }
    int outputBitrate() const { return outputBitrate_.load(); }
    int outputWidth() const { return outputWidth_.load(); }
    int outputHeight() const { return outputHeight_.load(); }
    int currentResolution() const { return currentResolution_; }
    int testedBitrate() const { return testedBitrate_; }
    int currentBitrate() const { return currentBitrate_; }
    int hitUp() const { return hitUp_; }
    int hitDown() const { return hitDown_; }
    const stRealTimeItem& realTime() const { return realTime_; }

    // Takes the new bitrate and, for strategies 1 and 5, the rung its
    // family's rules give for old -> new (a tick calls it).
    void checkBitrateChange(int newBitrate, int oldBitrate);

    // The process-wide speed-test figures, shared by every core.
    static void ResetSharedFiguresForTesting();

private:
    uint64_t now() const;
    void initialPick();
    void doTestSpeed(int cache, int netSpeed, int avSpeed);
    void adjustStrategy1(int cache, int drop, int speed);
    void realTimeStep(int que, int drop, int netSpeed, int avSpeed, bool useResolution);
    int raiseRule(int oldBitrate, int newBitrate) const;
    int lowerRule(int oldBitrate, int newBitrate) const;

    Clock clock_;
    const bool enabled_;
    // Written by the session's setters and the encoder threads.
    std::atomic<int> strategy_{-1};
    std::atomic<int> minBitrate_{0};
    std::atomic<int> maxBitrate_{0};
    std::atomic<int> defaultResolution_{-1};
    std::atomic<bool> hasVideo_{false};
    // Outputs: the initial pick writes them from the session's loop.
    std::atomic<int> outputBitrate_{0};
    std::atomic<int> outputWidth_{0};
    std::atomic<int> outputHeight_{0};

    // The loop thread's.
    int encoderBitrate_ = 0;
    int baseResolution_ = -1;
    int baseFamily_ = 0;
    int currentResolution_ = -1;

    bool started_ = false;
    bool speedTestDone_ = false;
    bool recording_ = false;
    uint64_t testStart_ = 0;
    uint64_t phaseStart_ = 0;
    uint64_t netSpeedSum_ = 0;
    uint64_t avSpeedSum_ = 0;
    int testedBitrate_ = 0;

    int hitUp_ = 0;
    int hitDown_ = 0;
    int lastCache_ = 0;
    int lastDrop_ = 0;
    int lastSpeed_ = 0;
    int currentBitrate_ = 0;

    stRealTimeItem realTime_;
};
