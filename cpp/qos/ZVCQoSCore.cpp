// The bitrate and resolution decisions of push quality control. The steps
// and their order are the controller's contract with the session: each tick
// reads the figures once and changes at most one bitrate.
#include "qos/ZVCQoSCore.h"

#include <cstdlib>

#include "basic/log/zvlog.h"
#include "basic/zvf_util.h"

namespace {

constexpr int kResolutionCount = 17;
// Entries give width, height, family, portrait flag and level; families 1 and 2 hold the stepping
// rungs, and raiseRule compares levels with the base size. Index 0, for example, is 368 by 640,
// portrait, family 1.
constexpr ZVSQoSResolution kResolutions[kResolutionCount] = {
    {368, 640, 1, true, 7},   {544, 960, 1, true, 9},   {720, 1280, 1, true, 8},
    {640, 368, 1, false, 10}, {960, 544, 1, false, 0},  {1280, 720, 1, false, 3},
    {320, 480, 0, false, 1},  {192, 320, 1, true, 4},   {272, 480, 1, true, 2},
    {320, 192, 1, false, 5},  {480, 272, 1, false, 11}, {240, 320, 2, true, 14},
    {360, 480, 2, true, 12},  {480, 640, 2, true, 15},  {320, 240, 2, false, 13},
    {480, 360, 2, false, 16}, {640, 480, 2, false, 6},
};

// Index 6 (320x480) belongs to no family: a stream of that size never steps.
constexpr int kFamilylessResolution = 6;

// A rung chosen by orientation.
struct Pair {
    int portrait;
    int landscape;
    int pick(bool portrait_now) const { return portrait_now ? portrait : landscape; }
};
constexpr Pair kNone = {-1, -1};

bool InRange(int index) {
    return index >= 0 && index < kResolutionCount;
}

// Process-wide, as every core of the process shares them.
std::atomic<uint64_t> g_sampleCount{0};
// Every core adds to and resets the same count, speed sum and log counter, so two cores testing at
// once share samples.
std::atomic<int> g_speedSum{0};
std::atomic<uint64_t> g_changeLogCounter{0};

// Initial pick of strategy 5 by the maximum bitrate.
int PickByBitrate(bool portrait, int family, int bitrate) {
    // Bands are half-open: in family 1 a maximum of 600 gives {8, 10}, index 8 (272 by 480) when
    // portrait; below 200 or from 1800 up, and in family 2 from 1000 up, the result is -1.
    if (family == 1) {
        if (bitrate >= 200 && bitrate < 400)
            return Pair{7, 9}.pick(portrait);
        if (bitrate >= 400 && bitrate < 800)
            return Pair{8, 10}.pick(portrait);
        if (bitrate >= 800 && bitrate < 1000)
            return Pair{0, 3}.pick(portrait);
        if (bitrate >= 1000 && bitrate < 1400)
            return Pair{1, 4}.pick(portrait);
        if (bitrate >= 1400 && bitrate < 1800)
            return Pair{2, 5}.pick(portrait);
        return -1;
    }
    if (family == 2) {
        if (bitrate >= 200 && bitrate < 400)
            return Pair{11, 14}.pick(portrait);
        if (bitrate >= 400 && bitrate < 800)
            return Pair{12, 15}.pick(portrait);
        if (bitrate >= 800 && bitrate < 1000)
            return Pair{13, 16}.pick(portrait);
    }
    return -1;
}

}  // namespace

ZVSQoSResolution zvQoSResolution(int index) {
    // An index out of range gives a zero size, family 0 and level -1, and family 0 stops
    // adjustBitrate.
    if (!InRange(index))
        return ZVSQoSResolution{0, 0, 0, false, -1};
    return kResolutions[index];
}

int zvQoSDefaultBitrate(int width, int height, int fps) {
    // 64 bits: 1920 x 1080 at 60 fps already passes 2^31 before the divide.
    int64_t bitrate = static_cast<int64_t>(width) * height * fps * 20 / 1000000;
    // Clamped to 70..1000: 1280 by 720 at 30 fps gives 552,960,000 / 1,000,000 = 552, kept as is;
    // 320 by 240 at 15 gives 23, raised to 70.
    if (bitrate < 70)
        return 70;
    if (bitrate > 1000)
        return 1000;
    return static_cast<int>(bitrate);
}

// Returns 1 to raise, -1 to lower, 0 to keep. With net at or above av and a queue of 0 or 1 it
// creeps up by 10 on a gap below threshold; on a larger gap it falls back once to goodSpeed - 100,
// then adds 20 per call. A fuller queue with spare speed only records goodSpeed.
int stRealTimeItem::check() {
    int diff = netSpeed - avSpeed;
    int distance = std::abs(diff);
    if (diff >= 0 && que <= 1) {
        if (distance < threshold) {
            newBitrate += 10;
            return 1;
        }
        ZVLOG(ZVLOG_DEBUG, "%s",
              "\xCD\xF8\xC2\xE7\xBB\xD6\xB8\xB4,\xB5\xF7\xD5\xFB\xB5\xBD\xD6\xAE\xC7\xB0\xBD\xCF"
              "\xBA\xC3\xB5\xC4\xCE\xBB\xD6\xC3");
        if (resumed) {
            newBitrate += 20;
            return 1;
        }
        resumed = true;
        newBitrate = goodSpeed - 100;
        return newBitrate > prevBitrate ? 1 : -1;
    }
    if (diff >= 0) {
        ZVLOG(ZVLOG_DEBUG, "good curspeed: %d", netSpeed);
        goodSpeed = netSpeed;
        resumed = false;
        return 0;
    }
    // Net below av with a backed-up queue always lowers: by 10 on a small gap, else to net - 100.
    if (que > 1) {
        ZVLOG(ZVLOG_DEBUG, "bad curspeed: %d", netSpeed);
        if (distance < threshold)
            newBitrate -= 10;
        else
            newBitrate = netSpeed - 100;
        return -1;
    }
    // With a queue of 0 or 1 only a gap of ten thresholds counts: threshold 20, net 500, av 700
    // gives distance 200, so the bitrate goes to 400.
    if (distance < 10 * threshold)
        return 0;
    newBitrate = netSpeed - 100;
    return -1;
}

ZVCQoSCore::ZVCQoSCore(bool enabled, Clock clock) : clock_(std::move(clock)), enabled_(enabled) {}

uint64_t ZVCQoSCore::now() const {
    // A clock given at construction replaces the system millisecond time.
    return clock_ ? clock_() : zvf_gettimems();
}

void ZVCQoSCore::ResetSharedFiguresForTesting() {
    g_sampleCount.store(0);
    g_speedSum.store(0);
    g_changeLogCounter.store(0);
}

// Strategy 5 picks only with a strategy, a default resolution and a positive maximum; whichever of
// the three setters completes the set makes the pick, and later calls repeat it.
void ZVCQoSCore::setAutoAdjustStrategy(int strategy) {
    strategy_.store(strategy);
    if (strategy == 5 && defaultResolution_.load() != -1 && maxBitrate_.load() > 0)
        initialPick();
}

void ZVCQoSCore::setDefaultResolution(int index) {
    defaultResolution_.store(index);
    if (strategy_.load() == 5 && index != -1 && maxBitrate_.load() > 0)
        initialPick();
}

void ZVCQoSCore::setVideoBitrate(int minBitrate, int maxBitrate, int /*startBitrate*/) {
    maxBitrate_.store(maxBitrate);
    if (strategy_.load() == 5 && defaultResolution_.load() != -1 && maxBitrate > 0)
        initialPick();
    minBitrate_.store(minBitrate);
}

// The output bitrate becomes the maximum and the size comes from the band; a band of -1 leaves
// every output as it was.
void ZVCQoSCore::initialPick() {
    int def = defaultResolution_.load();
    ZVSQoSResolution base = zvQoSResolution(def);
    int max = maxBitrate_.load();
    int index = PickByBitrate(base.portrait, base.family, max);
    if (index == -1)
        return;
    outputBitrate_.store(max);
    outputWidth_.store(kResolutions[index].width);
    outputHeight_.store(kResolutions[index].height);
}

// Strategy -1 does nothing. Strategies 4 and 5 step in real time, 5 also changing size; the others
// run the speed test, and 0 and 1 then adjust from the tested bitrate.
void ZVCQoSCore::adjustBitrate(int cache, int drop, int netSpeed, int avSpeed) {
    int strategy = strategy_.load();
    if (strategy == -1)
        return;
    // The base is latched from the default on the first call; a default of -1 is retried each
    // call, while an index of family 0 stays latched and returns early only this once.
    if (baseResolution_ == -1) {
        baseResolution_ = defaultResolution_.load();
        baseFamily_ = zvQoSResolution(baseResolution_).family;
        if (baseResolution_ == -1 || baseFamily_ == 0) {
            ZVLOG(ZVLOG_ERROR, "AutoBitrate Get defVideoRes is null");
            return;
        }
    }
    if (strategy == 4 || strategy == 5) {
        realTimeStep(cache, drop, netSpeed, avSpeed, strategy == 5);
        return;
    }
    doTestSpeed(cache, netSpeed, avSpeed);
    if (testedBitrate_ != 0 && (strategy == 0 || strategy == 1))
        adjustStrategy1(cache, drop, netSpeed - 100);
}

// Time counts from the first tick with video marked and a cache above 5: the first 2 s are
// skipped, samples are summed up to 12 s, and the next tick averages them.
void ZVCQoSCore::doTestSpeed(int cache, int netSpeed, int avSpeed) {
    if (!started_) {
        started_ = true;
        speedTestDone_ = false;
        // Output holds the maximum until the test decides.
        outputBitrate_.store(maxBitrate_.load());
    }
    uint64_t t = now();
    if (hasVideo_.load() && testStart_ == 0 && cache > 5) {
        testStart_ = t;
        ZVLOG(ZVLOG_ERROR, "AutoBitrate start _doTestSpeed");
    }
    // Once a bitrate is tested, this core never tests again.
    if (testedBitrate_ != 0 || testStart_ == 0)
        return;
    uint64_t elapsed = t - testStart_;
    if (elapsed < 2000)
        return;
    if (elapsed <= 12000) {
        if (!recording_) {
            recording_ = true;
            phaseStart_ = t;
        }
        netSpeedSum_ += static_cast<uint64_t>(netSpeed);
        avSpeedSum_ += static_cast<uint64_t>(avSpeed);
        uint64_t count = g_sampleCount.fetch_add(1) + 1;
        ZVLOG(ZVLOG_ERROR, "AutoBitrate record[%d] {netSpeed: %d, avSpeed:%d}",
              static_cast<int>(count), netSpeed, avSpeed);
        return;
    }
    recording_ = false;
    speedTestDone_ = true;
    uint64_t count = g_sampleCount.load();
    // Another core of the process may have reset the shared count: without
    // samples there is nothing to divide by, and nothing is decided.
    if (netSpeedSum_ == 0 || count == 0)
        return;
    int tested = static_cast<int>(netSpeedSum_ / count);
    int avgAv = static_cast<int>(avSpeedSum_ / count);
    ZVLOG(ZVLOG_ERROR, "AutoBitrate cost over, count=%llu, cost=%llu, netSpeed=%d avSpeed=%d",
          static_cast<unsigned long long>(netSpeedSum_),
          static_cast<unsigned long long>(t - phaseStart_), tested, avgAv);
    int max = maxBitrate_.load();
    int min = minBitrate_.load();
    // When the input average exceeds the maximum by more than 40, the excess comes off: net 600,
    // av 900, max 800 gives 600 - 100 = 500, then clamped to min..max.
    if (avgAv - max > 40)
        tested += max - avgAv;
    if (tested > max)
        tested = max;
    else if (tested < min)
        tested = min;
    testedBitrate_ = tested;
    netSpeedSum_ = 0;
    avSpeedSum_ = 0;
    phaseStart_ = 0;
    g_sampleCount.store(0);
}

void ZVCQoSCore::adjustStrategy1(int cache, int drop, int speed) {
    int max = maxBitrate_.load();
    int min = minBitrate_.load();
    // The first call after the test applies the tested bitrate against the maximum and starts the
    // phase; phaseStart_ was cleared when the test ended.
    if (phaseStart_ == 0) {
        g_speedSum.store(0);
        lastDrop_ = drop;
        lastCache_ = cache;
        phaseStart_ = now();
        checkBitrateChange(testedBitrate_, max);
        hitDown_ -= 1;
        currentBitrate_ = testedBitrate_;
        outputBitrate_.store(testedBitrate_);
        return;
    }
    // Encoder 900 against current 800 takes 100 off the speed.
    if (encoderBitrate_ - currentBitrate_ > 40)
        speed -= encoderBitrate_ - currentBitrate_;

    int speedSum = g_speedSum.load();
    // A new drop adds 3 down hits and a cache above 5 adds 2; a cache of 2 adds 1 only after an
    // empty cache, 3 to 5 only after one below 2. speedSum adds the speed once per hit, so
    // speedSum / hitDown_ is a mean speed. A cache of 0 or 1 clears the down side and counts an up
    // hit after an empty cache.
    if (drop > lastDrop_) {
        hitDown_ += 3;
        speedSum += 3 * speed;
        hitUp_ = 0;
    } else if (cache <= 1) {
        hitDown_ = 0;
        speedSum = 0;
        hitUp_ = lastCache_ == 0 ? hitUp_ + 1 : 0;
    } else if (cache == 2) {
        if (lastCache_ == 0) {
            hitDown_ += 1;
            speedSum += speed;
        } else if (lastCache_ > 2 && hitDown_ > 1 && speedSum > lastSpeed_) {
            hitDown_ -= 1;
            speedSum -= lastSpeed_;
        }
        hitUp_ = 0;
    } else if (cache <= 5) {
        if (lastCache_ < 2) {
            hitDown_ += 1;
            speedSum += speed;
        }
        hitUp_ = 0;
    } else {
        hitDown_ += 2;
        speedSum += 2 * speed;
        hitUp_ = 0;
    }
    lastSpeed_ = speed;
    lastCache_ = cache;
    int avg = hitDown_ > 0 ? speedSum / hitDown_ : 0;
    ZVLOG(ZVLOG_ERROR, "Adjust result: hit_up:%d, hit_down:%d avgspeed:%d", hitUp_, hitDown_, avg);

    int step = 0;
    // Five up hits step 30% toward the larger of the midpoint and the tested bitrate, at least 20:
    // min 200, max 1000, tested 500, current 400 gives target 600 and step 60. Three or more down
    // hits jump to the mean, two go 80% and one 50% of the way.
    if (hitUp_ >= 5) {
        int target = (min + max) / 2;
        if (testedBitrate_ > target)
            target = testedBitrate_;
        step = 20;
        if (target > currentBitrate_ && currentBitrate_ > 0) {
            step = static_cast<int>((target - currentBitrate_) * 0.3);
            if (step < 20)
                step = 20;
        }
    } else if (hitDown_ >= 3) {
        step = avg - currentBitrate_;
    } else if (hitDown_ == 1) {
        step = static_cast<int>((avg - currentBitrate_) * 0.5);
    } else if (hitDown_ == 2) {
        step = static_cast<int>((avg - currentBitrate_) * 0.8);
    }
    // A lowering to less than 40 below the current bitrate is dropped.
    if (step < 0 && currentBitrate_ - avg < 40)
        step = 0;

    // Any step clears both scores and the sum; the clamped result goes on only when it differs
    // from the current bitrate.
    if (step != 0) {
        hitUp_ = 0;
        hitDown_ = 0;
        speedSum = 0;
        int next = currentBitrate_ + step;
        if (next > max)
            next = max;
        else if (next < min)
            next = min;
        if (next != currentBitrate_) {
            int old = currentBitrate_;
            currentBitrate_ = next;
            checkBitrateChange(next, old);
        }
    }
    // The sum is written back to the process-wide store, carrying it to the next tick.
    g_speedSum.store(speedSum);
    lastDrop_ = drop;
}

void ZVCQoSCore::realTimeStep(int que, int drop, int netSpeed, int avSpeed, bool useResolution) {
    stRealTimeItem& item = realTime_;
    item.netSpeed = netSpeed;
    item.avSpeed = avSpeed;
    item.que = que;
    item.drop = drop;
    ZVLOG(ZVLOG_ERROR, "RealTime[%d]: que:%d,drop:%d,netSpeed:%d,avSpeed:%d", item.count, que, drop,
          netSpeed, avSpeed);
    int max = maxBitrate_.load();
    int min = minBitrate_.load();
    int result = 0;
    // The first call seeds every figure at the maximum and lowers at once when net trails av by
    // more than 40: net 500, av 600 gives 400.
    if (item.count == 0) {
        item.prevBitrate = item.newBitrate = item.goodSpeed = max;
        if (netSpeed - avSpeed < -40) {
            item.newBitrate = netSpeed - 100;
            result = -1;
        }
    } else {
        result = item.check();
    }
    if (item.newBitrate > max)
        item.newBitrate = max;
    else if (item.newBitrate < min)
        item.newBitrate = min;
    // Strategy 5 passes a change through checkBitrateChange to step size too; strategy 4 only sets
    // the bitrate.
    if (result != 0) {
        if (useResolution)
            checkBitrateChange(item.newBitrate, item.prevBitrate);
        else
            outputBitrate_.store(item.newBitrate);
    }
    // prevBitrate follows every call, changed or not, for the next check.
    item.count += 1;
    item.prevBitrate = item.newBitrate;
}

int ZVCQoSCore::raiseRule(int oldBitrate, int newBitrate) const {
    // Orientation follows the current size; the rung family follows the base.
    bool portrait = zvQoSResolution(currentResolution_).portrait;
    static constexpr int kThresholds[] = {400, 800, 1000, 1400};
    static constexpr Pair kFamily1[] = {{8, 10}, {0, 3}, {1, 4}, {2, 5}};
    static constexpr Pair kFamily2[] = {{12, 15}, {13, 16}, kNone, kNone};
    const Pair* rungs = baseFamily_ == 1 ? kFamily1 : baseFamily_ == 2 ? kFamily2 : nullptr;
    if (!rungs)
        return -1;
    // The lowest threshold crossed upward wins: family 1 portrait from 350 to 850 crosses 400
    // first and gives index 8. Family 2 has no rung from 1000 up.
    for (int i = 0; i < 4; ++i) {
        if (oldBitrate < kThresholds[i] && kThresholds[i] <= newBitrate) {
            int result = rungs[i].pick(portrait);
            if (result == -1)
                return -1;
            // A raise never goes above the size the session asked for.
            if (InRange(baseResolution_) &&
                kResolutions[result].level > kResolutions[baseResolution_].level)
                return -1;
            return result;
        }
    }
    return -1;
}

int ZVCQoSCore::lowerRule(int oldBitrate, int newBitrate) const {
    bool portrait = zvQoSResolution(currentResolution_).portrait;
    // Columns: new <= 300, <= 500, <= 800, <= 1000, above.
    int column = newBitrate <= 300    ? 0
                 : newBitrate <= 500  ? 1
                 : newBitrate <= 800  ? 2
                 : newBitrate <= 1000 ? 3
                                      : 4;
    if (baseFamily_ == 1) {
        static constexpr Pair kRows[4][5] = {
            {{7, 9}, {8, 10}, {0, 3}, {1, 4}, kNone},  // old > 1000
            {{7, 9}, {8, 10}, {0, 3}, kNone, kNone},   // 801..1000
            {{7, 9}, {8, 10}, kNone, kNone, kNone},    // 501..800
            {{7, 9}, {7, 9}, {7, 9}, {7, 9}, {7, 9}},  // 301..500
        };
        int row = oldBitrate > 1000  ? 0
                  : oldBitrate > 800 ? 1
                  : oldBitrate > 500 ? 2
                  : oldBitrate > 300 ? 3
                                     : -1;
        return row == -1 ? -1 : kRows[row][column].pick(portrait);
    }
    if (baseFamily_ == 2) {
        static constexpr Pair kRows[2][5] = {
            {{11, 14}, {12, 15}, kNone, kNone, kNone},  // old > 500
            {{11, 14}, kNone, kNone, kNone, kNone},     // 301..500
        };
        int row = oldBitrate > 500 ? 0 : oldBitrate > 300 ? 1 : -1;
        return row == -1 ? -1 : kRows[row][column].pick(portrait);
    }
    return -1;
}

void ZVCQoSCore::checkBitrateChange(int newBitrate, int oldBitrate) {
    // The first call starts from the base resolution.
    if (currentResolution_ == -1)
        currentResolution_ = baseResolution_;
    int strategy = strategy_.load();
    int next = -1;
    // Only strategies 1 and 5 change size, and a base of index 6 never does; a rung equal to the
    // current size counts as no change.
    if ((strategy == 1 || strategy == 5) && baseResolution_ != kFamilylessResolution) {
        next = newBitrate > oldBitrate ? raiseRule(oldBitrate, newBitrate)
                                       : lowerRule(oldBitrate, newBitrate);
        if (next == currentResolution_)
            next = -1;
    }
    if (next == -1) {
        outputBitrate_.store(newBitrate);
        ZVLOG(ZVLOG_WARN, "    \xB5\xF7\xD5\xFB\xB1\xE0\xC2\xEB\xC2\xEB\xC2\xCA old:%d new:%d",
              oldBitrate, newBitrate);
        return;
    }
    ZVLOG(ZVLOG_WARN,
          "    \xB5\xF7\xD5\xFB\xB1\xE0\xC2\xEB\xB7\xD6\xB1\xE6\xC2\xCA old:%d new:%d old res:%d "
          "new res:%d",
          oldBitrate, newBitrate, currentResolution_, next);
    // Bitrate and size are stored together for the controller's next tick; every third call here
    // with a differing bitrate, counted process-wide, adds a detail log line.
    int previous = currentResolution_;
    currentResolution_ = next;
    outputBitrate_.store(newBitrate);
    outputWidth_.store(kResolutions[next].width);
    outputHeight_.store(kResolutions[next].height);
    if (newBitrate != oldBitrate && (g_changeLogCounter.fetch_add(1) + 1) % 3 == 0)
        ZVLOG(ZVLOG_WARN,
              "checkbitrate lastBitrate=%d, newBitrate=%d, defResolution=%d, "
              "currentResolution=%d, nextResolution=%d",
              oldBitrate, newBitrate, defaultResolution_.load(), previous, next);
}
