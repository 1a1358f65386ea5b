// The stand-in's process-wide state, kept by kmn_core and shared with kmn:
// the configuration (kmn.ini or a script), the live contexts and handles,
// the call log and the log function. One lock guards all of it; log lines
// reach the log function after the lock is let go, so it may call in again.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kmn_core.h"

#define KMN_INTERNAL __attribute__((visibility("default")))

namespace kmnstandin {

struct GestureLine {
    std::string label;
    double score = 0;
    double rect[4] = {0, 0, 0, 0};  // x, y, width, height in fractions of the frame
};

enum class SegmentKind { Ellipse, Picture };

struct Config {
    std::vector<int> modes{KMNRUNNINGMODE_AVX};
    std::set<std::string> fail;
    SegmentKind segment = SegmentKind::Ellipse;
    double ellipse[4] = {0.5, 0.5, 0.25, 0.4};  // centre x, y, radius x, y in fractions
    int backgroundLuma = 16;
    int threshold = 24;
    std::vector<GestureLine> gestures;
    bool handPicture = false;
    int handLuma = 235;
};

// Parses kmn.ini's form; false with `error` ("line N: what") when it does
// not parse.
bool parseConfig(const std::string& text, Config* config, std::string* error);

// What a call reports back before it returns: one call-log entry, and the
// log lines for the log function. Gathered under the lock, delivered after.
class KMN_INTERNAL Call {
public:
    explicit Call(const char* function);
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    void arguments(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void error(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Records the result and hands it back.
    int finish(int result);

private:
    std::string function_;
    std::string arguments_;
    std::vector<std::string> errors_;
    int result_ = 0;
};

// Locks the state for the caller's scope.
KMN_INTERNAL std::unique_lock<std::mutex> lockState();
// Under the lock: the configuration in force.
KMN_INTERNAL const Config& currentConfig();
// Under the lock: reads kmn.ini from PAVOK_KMN_DIR when that is set and not
// empty, else from `folder` when that is not empty (else nothing is read);
// a script set through kmn_script.h holds instead. Problems are added to
// `call`'s errors.
KMN_INTERNAL void reloadConfig(const std::string& folder, Call* call);
// Under the lock: true when kmn.ini makes `function` fail (the error is
// added to `call`).
KMN_INTERNAL bool failing(const char* function, Call* call);
// Under the lock: contexts by number (0 for none or unknown).
KMN_INTERNAL int contextNumber(KMNContext context);
KMN_INTERNAL void logCall(const std::string& function, const std::string& arguments, int result);
KMN_INTERNAL void deliverErrors(const std::vector<std::string>& lines);

// Pictures the stand-in takes: no side beyond this.
constexpr int kMaxSide = 16384;

}  // namespace kmnstandin
