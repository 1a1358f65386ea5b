// The frame rate of one SDK instance and the periodic hand-over of the
// process-wide timing profile to the host.
#include <cmath>
#include <utility>

#include "FPS.h"
#include "Glimr.h"
#include "TimeTrace.h"
#include "quillon/Logger.h"

namespace glimr {

namespace {

// Passed as the first argument of every report sent by updateFps.
const char kReportTag[] = "glimr";
const char kRenderTick[] = "render";

}  // namespace

// fps_ is made here, so only a monitor whose fps_ was moved out has a null counter. The null
// checks below return 0 for such a monitor.
PerformanceMonitor::PerformanceMonitor() : fps_(std::make_shared<FPS>()) {}

PerformanceMonitor::~PerformanceMonitor() = default;
// The defaulted copies share one FPS object through the shared_ptr, so frames ticked on either
// copy count for both.
PerformanceMonitor::PerformanceMonitor(const PerformanceMonitor& other) = default;
PerformanceMonitor& PerformanceMonitor::operator=(const PerformanceMonitor& other) = default;

// report_ is swapped with nullptr so the source can no longer send reports, and the source's null
// fps_ makes its rates read 0. userData_ is copied as a plain pointer.
PerformanceMonitor::PerformanceMonitor(PerformanceMonitor&& other) noexcept
    : width_(other.width_),
      height_(other.height_),
      frameCount_(other.frameCount_),
      reportEvery_(other.reportEvery_),
      report_(std::exchange(other.report_, nullptr)),
      fps_(std::move(other.fps_)),
      userData_(other.userData_) {}

PerformanceMonitor& PerformanceMonitor::operator=(PerformanceMonitor&& other) noexcept {
    if (this == &other)
        return *this;
    width_ = other.width_;
    height_ = other.height_;
    frameCount_ = other.frameCount_;
    reportEvery_ = other.reportEvery_;
    report_ = std::exchange(other.report_, nullptr);
    fps_ = std::move(other.fps_);
    userData_ = other.userData_;
    return *this;
}

void PerformanceMonitor::setEnable(bool enable) {
    // ProfileRegistry is called through static functions, so these calls act on the one registry
    // every monitor reports from.
    timeutil::ProfileRegistry::setEnable(enable);
}

void PerformanceMonitor::start() {
    timeutil::ProfileRegistry::start();
}

void PerformanceMonitor::stop() {
    timeutil::ProfileRegistry::stop();
    QLN_LOGI("stop");
    // Clearing after stopping means the next start begins from an empty profile.
    timeutil::ProfileRegistry::clear();
}

void PerformanceMonitor::setUserData(const GlimrUserData* userData) {
    userData_ = userData;
}

void PerformanceMonitor::setReportPerFrames(int frames) {
    reportEvery_ = frames;
}

void PerformanceMonitor::bindReportProc(ReportProc proc) {
    report_ = std::move(proc);
}

void PerformanceMonitor::setResolution(int width, int height) {
    width_ = width;
    height_ = height;
}

void PerformanceMonitor::updateFps() {
    if (fps_ != nullptr)
        fps_->tick(kRenderTick);
    // A period of 0 or less never reports: nothing is counted, so the count
    // cannot run over.
    if (reportEvery_ <= 0)
        return;
    // A period shortened below the count reports at once rather than after
    // the count has wrapped round.
    if (++frameCount_ < reportEvery_)
        return;
    // Without a bound callback nothing is sent, but the count still restarts. With reportEvery_ 3,
    // frames 1 and 2 return early, and frame 3 reaches 3, reports and resets to 0.
    if (report_) {
        std::map<std::string, MethodCall> profile = timeutil::ProfileRegistry::snapshot();
        const int fps = getRealTimeFps();
        // chainOptions comes from the user data, or 0 when none was set.
        report_(kReportTag, userData_ != nullptr ? userData_->chainOptions : 0, width_, height_,
                fps, std::move(profile));
    }
    frameCount_ = 0;
}

int PerformanceMonitor::getAvgFps() {
    if (fps_ == nullptr)
        return 0;
    // Within the first millisecond the rate is not a number or infinite.
    const float average = fps_->averageFps();
    // Values above 1e9 are rejected so the cast to int cannot overflow.
    if (!std::isfinite(average) || average < 0 || average > 1e9f)
        return 0;
    return static_cast<int>(average);
}

int PerformanceMonitor::getRealTimeFps() {
    return fps_ != nullptr ? fps_->fps() : 0;
}

void PerformanceMonitor::dumpProfile(std::map<std::string, MethodCall>& out) {
    out = timeutil::ProfileRegistry::snapshot();
    // Each entry's mean is totalTime divided by callTimes, for example 90 over 3 gives 30. An
    // entry with no calls logs 0 instead of dividing by zero.
    const double average = fps_ != nullptr ? double(fps_->averageFps()) : 0.0;
    QLN_LOGI("PROFILE_REPORT tag GLIMR_INFO AVG_FPS %f resolution %dx%d", average, width_, height_);
    for (const auto& entry : out) {
        const MethodCall& call = entry.second;
        const float mean =
            call.callTimes != 0 ? float(call.totalTime) / float(call.callTimes) : 0.0f;
        QLN_LOGI("PROFILE_REPORT tag %s call_times %d avgTime %s %f total%s %lld ",
                 entry.first.c_str(), call.callTimes, call.unit.c_str(), mean, call.unit.c_str(),
                 static_cast<long long>(call.totalTime));
    }
}

}  // namespace glimr
