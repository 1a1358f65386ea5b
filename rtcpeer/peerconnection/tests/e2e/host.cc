/*
 * Records what the library's process-wide callbacks report into one HostRecord singleton, guarded
 * by its notifier's lock, and runs each HostSession's handle on its own thread. g_sessions maps
 * session ids to live sessions: the constructor adds each one and the destructor removes it, and
 * callbacks look sessions up there. Callbacks that call back into the library copy what they need
 * under the lock, make the library calls with the lock released, then lock again to store the
 * results. A session goes through Create, then Start, then Stop or WaitForEnd, then destruction,
 * and handle_live_ tracks whether stopRtcpeer still owns the handle.
 */
#include "host.h"

#include <dirent.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace rtcpeer_e2e {

namespace {

// Sessions by the id the host gave them.
std::map<int32_t, HostSession*> g_sessions;

constexpr size_t kAnswerBufferBytes = 10240;
// The data callback probes a session's track status at most once per this interval.
constexpr auto kProbeInterval = std::chrono::milliseconds(1000);

}  // namespace

// The five callbacks, registered once per process.
struct HostCallbacks {
    // The exchange is recorded even for an id with no session. The answerer is copied under the
    // lock but called outside it, so a slow answerer does not hold back the other callbacks.
    static void Exchange(int32_t id, const char* offer, char* answer) {
        HostRecord& r = HostRecord::Get();
        Answerer answerer;
        {
            auto lock = r.Lock();
            r.exchanges.emplace_back(id, Clock::now());
            auto it = g_sessions.find(id);
            if (it != g_sessions.end()) {
                answerer = it->second->answerer_;
            }
            r.changes.Notify();
        }
        // With no session or no answerer, the answer buffer is left as the library passed it.
        if (!answerer) {
            return;
        }
        const std::string text = answerer(offer);
        // At most kAnswerBufferBytes - 1 = 10239 bytes are copied; a longer answer is cut short.
        std::memcpy(answer, text.data(), std::min(text.size(), kAnswerBufferBytes - 1));
    }

    static void Log(int32_t level, const char* text) {
        HostRecord& r = HostRecord::Get();
        auto lock = r.Lock();
        r.logs.push_back({level, text, Clock::now()});
        r.changes.Notify();
    }

    static void StopStream(int32_t id) {
        HostRecord& r = HostRecord::Get();
        auto lock = r.Lock();
        r.stop_stream_calls.emplace_back(id, Clock::now());
        r.changes.Notify();
    }

    // The handle is taken only for status 1, and the codec getters run before the status is
    // recorded.
    static void Status(int32_t id, int32_t status) {
        HostRecord& r = HostRecord::Get();
        void* handle = nullptr;
        {
            auto lock = r.Lock();
            auto it = g_sessions.find(id);
            if (status == 1 && it != g_sessions.end()) {
                handle = it->second->handle_;
            }
        }
        // On the loop's thread, where the handle is the library's to use;
        // read before the status is told, so a test that sees status 1 sees
        // the codecs too.
        CodecReading c;
        if (handle != nullptr) {
            c.read = true;
            getRtcpeerAudioCodeInfo(handle, &c.sample_rate, &c.channels);
            getRtcpeerVideoCodeInfo(handle, &c.video_codec_type);
        }
        auto lock = r.Lock();
        // The session is looked up again because the lock was released while the getters ran.
        auto it = g_sessions.find(id);
        if (c.read && it != g_sessions.end()) {
            it->second->codecs = c;
        }
        r.statuses.push_back({id, status, Clock::now()});
        r.changes.Notify();
    }

    static void Data(int32_t id, MediaDataInfo info) {
        HostRecord& r = HostRecord::Get();
        HostUnit u;
        u.id = id;
        u.kind = info.media_kind;
        u.timestamp = info.timestamp;
        u.ssrc = info.ssrc;
        // A null or empty payload leaves data empty, but the unit is still recorded.
        if (info.data != nullptr && info.length > 0) {
            u.data.assign(info.data, info.data + info.length);
        }
        u.at = Clock::now();
        void* handle = nullptr;
        HostSession* session = nullptr;
        {
            auto lock = r.Lock();
            auto it = g_sessions.find(id);
            // The first unit after a probe starts the next interval. With a probe at 0 ms, units
            // at 400 and 900 ms are not probed and one at 1000 ms is. A session that has never
            // probed has last_probe_ at the clock's epoch, so its first unit is usually probed.
            if (it != g_sessions.end() && u.at - it->second->last_probe_ >= kProbeInterval) {
                session = it->second;
                session->last_probe_ = u.at;
                handle = session->handle_;
            }
            r.units.push_back(std::move(u));
            r.changes.Notify();
        }
        if (handle == nullptr) {
            return;
        }
        StatusProbe p;
        // Both records are filled with kPattern before the library call, so a test can find bytes
        // the library did not write.
        std::memset(&p.audio, kPattern, sizeof(p.audio));
        std::memset(&p.video, kPattern, sizeof(p.video));
        p.audio_result = webrtcGetRemoteAudioTrackStatus(handle, &p.audio);
        p.video_result = webrtcGetRemoteVideoTrackStatus(handle, &p.video);
        p.at = Clock::now();
        auto lock = r.Lock();
        session->probes.push_back(p);
        r.changes.Notify();
    }

    static void RegisterOnce() {
        // A function-local static is initialized only once, even across threads, so the five
        // registrations happen once per process.
        static bool done = [] {
            registerRtcpeerExchangeSdpFunc(&Exchange);
            registerRtcpeerLogFunc(&Log);
            registerRtcpeerStopStreamFunc(&StopStream);
            registerRtcpeerStatusCallback(&Status);
            registerRtcpeerDataCallback(&Data);
            return true;
        }();
        (void)done;
    }
};

HostRecord& HostRecord::Get() {
    static HostRecord record;
    return record;
}

// Counts units and statuses only, not logs, exchanges or stop calls, and only those strictly after
// t. It does not lock, so the caller holds Lock().
size_t HostRecord::CallbacksAfter(Clock::time_point t, int32_t id) {
    size_t n = 0;
    for (const auto& u : units) {
        n += u.at > t && u.id == id ? 1 : 0;
    }
    for (const auto& s : statuses) {
        n += s.at > t && s.id == id ? 1 : 0;
    }
    return n;
}

// Registers the callbacks before the session is visible. A second session with the same id
// replaces the first one's entry.
HostSession::HostSession(int32_t id, std::string stream_id, Answerer answerer)
    : id_(id), stream_id_(std::move(stream_id)), answerer_(std::move(answerer)) {
    HostCallbacks::RegisterOnce();
    auto lock = HostRecord::Get().Lock();
    g_sessions[id_] = this;
}

// A running loop is stopped and joined. A handle that was created but never started is freed with
// stopRtcpeer. The entry is erased last, so callbacks that arrive until the join still find the
// session.
HostSession::~HostSession() {
    if (thread_.joinable()) {
        if (!ended()) {
            Stop();
        }
        thread_.join();
    } else if (handle_live_) {
        stopRtcpeer(handle_);
    }
    auto lock = HostRecord::Get().Lock();
    g_sessions.erase(id_);
}

bool HostSession::Create(int32_t log_level, int32_t* err) {
    // Set before createRtcpeer, so Trace's times include anything logged during creation.
    created_at_ = Clock::now();
    handle_ = createRtcpeer(id_, stream_id_.c_str(), log_level, err);
    handle_live_ = handle_ != nullptr;
    return handle_live_;
}

void HostSession::Start(const peers::NetworkNamespace* ns) {
    thread_ = std::thread([this, ns] {
        // Entering the namespace happens on the new thread only. A failure ends the session with
        // -2 and never calls startRtcpeer; -2 differs from WaitForEnd's -1 time-out.
        if (ns != nullptr && !ns->Enter()) {
            auto lock = HostRecord::Get().Lock();
            ended_ = true;
            result_ = -2;
            HostRecord::Get().changes.Notify();
            return;
        }
        const int32_t result = startRtcpeer(handle_);
        auto lock = HostRecord::Get().Lock();
        ended_ = true;
        result_ = result;
        end_time_ = Clock::now();
        // A loop that ended freed the handle; any other result leaves it to
        // stopRtcpeer.
        handle_live_ = result != 0;
        HostRecord::Get().changes.Notify();
    });
}

void HostSession::Stop() {
    {
        auto lock = HostRecord::Get().Lock();
        // After a loop that returned 0, the handle is already freed, so stopRtcpeer must not be
        // called on it.
        if (ended_ && result_ == 0) {
            return;  // the loop freed the handle
        }
    }
    if (handle_ != nullptr) {
        stopRtcpeer(handle_);
    }
    // While the loop still runs, handle_live_ is left for the thread to set when startRtcpeer
    // returns.
    if (!thread_.joinable() || ended()) {
        handle_live_ = false;
    }
}

int32_t HostSession::WaitForEnd(int timeout_ms) {
    HostRecord& r = HostRecord::Get();
    // The predicate reads ended_ under the notifier's lock. The -1 time-out is also result_'s
    // initial value.
    if (!r.changes.WaitUntil([this] { return ended_; }, std::chrono::milliseconds(timeout_ms))) {
        return -1;
    }
    // The join happens without the lock, because the thread takes it to set ended_ before it
    // exits.
    if (thread_.joinable()) {
        thread_.join();
    }
    auto lock = r.Lock();
    return result_;
}

bool HostSession::ended() {
    auto lock = HostRecord::Get().Lock();
    return ended_;
}

Clock::time_point HostSession::end_time() {
    auto lock = HostRecord::Get().Lock();
    return end_time_;
}

std::vector<HostUnit> HostSession::Units(int32_t kind) {
    auto lock = HostRecord::Get().Lock();
    std::vector<HostUnit> out;
    for (const auto& u : HostRecord::Get().units) {
        if (u.id == id_ && (kind < 0 || u.kind == kind)) {
            out.push_back(u);
        }
    }
    return out;
}

size_t HostSession::CountLocked(int32_t kind) const {
    size_t n = 0;
    for (const auto& u : HostRecord::Get().units) {
        n += u.id == id_ && (kind < 0 || u.kind == kind) ? 1 : 0;
    }
    return n;
}

// Uses the first and last matching units in arrival order, not the smallest and largest
// timestamps: timestamps 1000, 1020 and 1040 give 40. Unlike CountLocked, kind must match exactly,
// so -1 matches nothing.
int64_t HostSession::SpanLocked(int32_t kind) const {
    const HostUnit* first = nullptr;
    const HostUnit* last = nullptr;
    for (const auto& u : HostRecord::Get().units) {
        if (u.id == id_ && u.kind == kind) {
            first = first != nullptr ? first : &u;
            last = &u;
        }
    }
    return first != nullptr ? static_cast<int64_t>(last->timestamp - first->timestamp) : 0;
}

std::vector<int32_t> HostSession::StatusesLocked() const {
    std::vector<int32_t> out;
    for (const auto& s : HostRecord::Get().statuses) {
        if (s.id == id_) {
            out.push_back(s.status);
        }
    }
    return out;
}

std::vector<int32_t> HostSession::Statuses() {
    auto lock = HostRecord::Get().Lock();
    std::vector<int32_t> out;
    for (const auto& s : HostRecord::Get().statuses) {
        if (s.id == id_) {
            out.push_back(s.status);
        }
    }
    return out;
}

std::string HostSession::Trace() {
    // Milliseconds since created_at_. Entries are grouped by source (exchanges, then statuses,
    // then logs), not merged by time.
    auto since = [this](Clock::time_point t) {
        return std::to_string(
            std::chrono::duration_cast<std::chrono::milliseconds>(t - created_at_).count());
    };
    auto lock = HostRecord::Get().Lock();
    std::string text = "session " + std::to_string(id_) + " (ms since createRtcpeer):\n";
    for (const auto& [id, at] : HostRecord::Get().exchanges) {
        text += id == id_ ? since(at) + " offer to the host\n" : "";
    }
    for (const auto& s : HostRecord::Get().statuses) {
        text += s.id == id_ ? since(s.at) + " status " + std::to_string(s.status) + "\n" : "";
    }
    // Log lines carry no session id: with sessions side by side, each
    // trace shows all of them.
    for (const auto& l : HostRecord::Get().logs) {
        const bool state_change = l.text.find("ConnectionChange") != std::string::npos;
        // Keeps lines at level 2 or lower, plus any line naming ConnectionChange, logged since
        // this session was created.
        if (l.at >= created_at_ && (l.level <= 2 || state_change)) {
            text += since(l.at) + " library: " + l.text;
            // Adds a newline only when the library's line lacks one.
            text += !l.text.empty() && l.text.back() == '\n' ? "" : "\n";
        }
    }
    text += ended_ ? since(end_time_) + " startRtcpeer returned " + std::to_string(result_) + "\n"
                   : "still running\n";
    return text;
}

namespace {

// Inodes of the sockets this process holds ("socket:[N]" links).
std::set<unsigned long> OwnSocketInodes() {
    // Each entry of /proc/self/fd is a link; only targets of the form "socket:[N]" give an inode.
    // The "." and ".." entries fail readlink and are skipped.
    std::set<unsigned long> inodes;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return inodes;
    }
    while (dirent* entry = readdir(dir)) {
        char target[64] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
        unsigned long inode = 0;
        if (n > 0 && std::sscanf(target, "socket:[%lu]", &inode) == 1) {
            inodes.insert(inode);
        }
    }
    closedir(dir);
    return inodes;
}

}  // namespace

long UdpReceiveDrops(const peers::NetworkNamespace& ns) {
    const std::set<unsigned long> own = OwnSocketInodes();
    long drops = -1;
    // The table of a namespace is read by a thread inside it; the caller's
    // thread stays where it is.
    std::thread inside([&] {
        if (!ns.Enter()) {
            return;
        }
        std::ifstream table("/proc/thread-self/net/udp");
        std::string line;
        // drops stays -1 when entering the namespace fails or the table is empty.
        if (!std::getline(table, line)) {
            return;  // not even the heading
        }
        drops = 0;
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ref pointer drops
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string skip;
            unsigned long inode = 0;
            long row_drops = 0;
            // Skips the nine fields from sl through timeout, then reads inode, skips ref and
            // pointer, and reads drops. A row that fails to parse, or that belongs to a socket
            // this process does not hold, adds nothing.
            for (int i = 0; i < 9; ++i) {
                fields >> skip;
            }
            fields >> inode >> skip >> skip >> row_drops;
            if (fields && own.count(inode) != 0) {
                drops += row_drops;
            }
        }
    });
    inside.join();
    return drops;
}

// Copies each unit's bytes; the units are left unchanged.
std::vector<Bytes> UnitData(const std::vector<HostUnit>& units) {
    std::vector<Bytes> out;
    out.reserve(units.size());
    for (const auto& u : units) {
        out.push_back(u.data);
    }
    return out;
}

}  // namespace rtcpeer_e2e
