// The test host: plays the front end of the peer-connection library through
// its C exports only. It registers the five process-wide callbacks once,
// records everything they report (with the arrival time on a steady clock),
// answers each session's offer through a function the test gives, and runs
// each session's startRtcpeer on a thread of its own, inside the test's
// network namespace.
#pragma once

#include <peers/netns.h>
#include <peers/wait.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "peerconnection/rtcpeer_api.h"

namespace rtcpeer_e2e {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

struct HostUnit {
    int32_t id = 0;
    int32_t kind = 0;
    uint64_t timestamp = 0;
    uint32_t ssrc = 0;
    Bytes data;
    Clock::time_point at;
};

// The bytes of each unit, in order.
std::vector<Bytes> UnitData(const std::vector<HostUnit>& units);

struct HostStatus {
    int32_t id = 0;
    int32_t status = 0;
    Clock::time_point at;
};

struct HostLogLine {
    int32_t level = 0;
    std::string text;
    Clock::time_point at;
};

// Status records read on the loop thread (inside the data callback) about
// once a second, each first filled with kPattern so that bytes the library
// leaves alone can be told.
struct StatusProbe {
    int32_t audio_result = 0;
    int32_t video_result = 0;
    RemoteAudioTrackStatus audio;
    RemoteVideoTrackStatus video;
    Clock::time_point at;
};
constexpr uint8_t kPattern = 0xA5;

// Codec getters read on the loop thread when the session reports status 1.
struct CodecReading {
    bool read = false;
    int32_t sample_rate = -1;
    int32_t channels = -1;
    int32_t video_codec_type = -1;
};

// Maps the library's offer to the answer the host writes back ("" for none).
using Answerer = std::function<std::string(const std::string& offer)>;

// Everything the process-wide callbacks saw, in order. Tests read it under
// Lock() or through the waits.
class HostRecord {
public:
    static HostRecord& Get();

    std::unique_lock<std::mutex> Lock() { return changes.Lock(); }
    // Notified on every callback; changes.WaitUntil asks `done` under the
    // lock.
    peers::Notifier changes;

    std::vector<HostUnit> units;
    std::vector<HostStatus> statuses;
    std::vector<HostLogLine> logs;
    std::vector<std::pair<int32_t, Clock::time_point>> stop_stream_calls;
    std::vector<std::pair<int32_t, Clock::time_point>> exchanges;
    // Any callback with the given id after a time (id 0 after a stop).
    size_t CallbacksAfter(Clock::time_point t, int32_t id);

private:
    friend class HostSession;
    friend struct HostCallbacks;
};

// One session of the library, created by the host and run on its own thread.
class HostSession {
public:
    HostSession(int32_t id, std::string stream_id, Answerer answerer);
    ~HostSession();
    HostSession(const HostSession&) = delete;
    HostSession& operator=(const HostSession&) = delete;

    // createRtcpeer; false with the error it set.
    bool Create(int32_t log_level, int32_t* err);
    // startRtcpeer on a new thread that first joins ns (when given).
    void Start(const peers::NetworkNamespace* ns);
    // stopRtcpeer from the calling thread.
    void Stop();
    // Waits for startRtcpeer to return; its result, or -1 on time-out.
    int32_t WaitForEnd(int timeout_ms);
    bool ended();
    Clock::time_point end_time();
    int32_t id() const { return id_; }

    // Read under HostRecord's lock.
    std::vector<StatusProbe> probes;
    CodecReading codecs;

    // This session's units, statuses (by id).
    std::vector<HostUnit> Units(int32_t kind = -1);
    std::vector<int32_t> Statuses();
    // The same, for predicates that run under HostRecord's lock.
    size_t CountLocked(int32_t kind) const;
    // Milliseconds of media time between this session's first and last unit
    // of a kind (0 before two).
    int64_t SpanLocked(int32_t kind) const;
    std::vector<int32_t> StatusesLocked() const;
    bool EndedLocked() const { return ended_; }

    // For a failure message: the statuses this session reported and the
    // library's errors, warnings and connection state changes since it was
    // created, each with the milliseconds since then, and how it ended.
    std::string Trace();

private:
    friend struct HostCallbacks;
    int32_t id_;
    std::string stream_id_;
    Answerer answerer_;
    void* handle_ = nullptr;
    bool handle_live_ = false;
    std::thread thread_;
    bool ended_ = false;
    int32_t result_ = -1;
    Clock::time_point created_at_;
    Clock::time_point end_time_;
    Clock::time_point last_probe_;
};

// Datagrams the kernel dropped because a receive buffer was full, summed
// over this process's UDP sockets in ns (the library's sessions', a relay's)
// that are open now: what a loop or relay thread starved by a busy machine
// lost before reading. -1 when the table could not be read.
long UdpReceiveDrops(const peers::NetworkNamespace& ns);

}  // namespace rtcpeer_e2e
