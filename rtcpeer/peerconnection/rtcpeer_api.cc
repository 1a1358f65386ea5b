// The library's C exports. Handles live in a process-wide registry: the
// loop's end and stopRtcpeer decide under its lock who frees a handle, so a
// handle is freed exactly once, and calls with a handle that is no longer
// live do nothing.
#include "peerconnection/rtcpeer_api.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <unistd.h>

#include "base/log.h"
#include "peerconnection/my_peer_connection.h"

static_assert(sizeof(MediaDataInfo) == 40, "MediaDataInfo keeps its 64-bit layout");
static_assert(offsetof(MediaDataInfo, data) == 8 && offsetof(MediaDataInfo, length) == 16 &&
                  offsetof(MediaDataInfo, timestamp) == 24 && offsetof(MediaDataInfo, ssrc) == 32,
              "MediaDataInfo field offsets");

static_assert(sizeof(RemoteAudioTrackStatus) == 52, "RemoteAudioTrackStatus is 52 bytes");
static_assert(offsetof(RemoteAudioTrackStatus, rtt) == 4 &&
                  offsetof(RemoteAudioTrackStatus, window_bit_rate) == 8 &&
                  offsetof(RemoteAudioTrackStatus, report_bit_rate) == 16 &&
                  offsetof(RemoteAudioTrackStatus, frame_rate) == 28 &&
                  offsetof(RemoteAudioTrackStatus, receive_loss) == 32 &&
                  offsetof(RemoteAudioTrackStatus, report_loss) == 36 &&
                  offsetof(RemoteAudioTrackStatus, received_packets) == 40 &&
                  offsetof(RemoteAudioTrackStatus, frames) == 44 &&
                  offsetof(RemoteAudioTrackStatus, lost_packets) == 48,
              "RemoteAudioTrackStatus field offsets");

static_assert(sizeof(RemoteVideoTrackStatus) == 60, "RemoteVideoTrackStatus is 60 bytes");
static_assert(offsetof(RemoteVideoTrackStatus, rtt) == 4 &&
                  offsetof(RemoteVideoTrackStatus, window_bit_rate) == 8 &&
                  offsetof(RemoteVideoTrackStatus, report_bit_rate) == 16 &&
                  offsetof(RemoteVideoTrackStatus, frame_rate) == 24 &&
                  offsetof(RemoteVideoTrackStatus, receive_loss) == 28 &&
                  offsetof(RemoteVideoTrackStatus, report_loss) == 32 &&
                  offsetof(RemoteVideoTrackStatus, received_packets) == 36 &&
                  offsetof(RemoteVideoTrackStatus, frames) == 40 &&
                  offsetof(RemoteVideoTrackStatus, lost_packets) == 44 &&
                  offsetof(RemoteVideoTrackStatus, idr_count) == 48 &&
                  offsetof(RemoteVideoTrackStatus, key_frame_requests) == 52 &&
                  offsetof(RemoteVideoTrackStatus, frozen_count) == 56,
              "RemoteVideoTrackStatus field offsets");

namespace rtcpeer {
namespace {

// Deleting a handle is the one place it is freed.
struct HandleDeleter {
    void operator()(MyPeerConnection* handle) const {
        AppLogPrint(kLogInfo, "start delete my_peer");
        delete handle;
    }
};
using SharedHandle = std::shared_ptr<MyPeerConnection>;

// The live handles. A caller that uses a handle outside the lock holds a
// reference of its own, so a handle that leaves the registry meanwhile is
// deleted when the last of them lets go.
std::mutex& RegistryMutex() {
    static std::mutex mutex;
    return mutex;
}
std::unordered_map<void*, SharedHandle>& Registry() {
    static auto* registry = new std::unordered_map<void*, SharedHandle>();
    return *registry;
}

SharedHandle FindLive(void* handle) {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    auto found = Registry().find(handle);
    return found == Registry().end() ? nullptr : found->second;
}

}  // namespace
}  // namespace rtcpeer

using namespace rtcpeer;

extern "C" {

void registerRtcpeerExchangeSdpFunc(ExchangeSdpFunc func) {
    Callbacks().exchange_sdp.store(func, std::memory_order_relaxed);
}

void registerRtcpeerLogFunc(LogFunc func) {
    Callbacks().log.store(func, std::memory_order_relaxed);
    SetAppLogFunc(func);
}

void registerRtcpeerStopStreamFunc(StopStreamFunc func) {
    Callbacks().stop_stream.store(func, std::memory_order_relaxed);
}

void registerRtcpeerStatusCallback(StatusCallback func) {
    Callbacks().status.store(func, std::memory_order_relaxed);
}

void registerRtcpeerDataCallback(DataCallback func) {
    Callbacks().data.store(func, std::memory_order_relaxed);
}

void* createRtcpeer(int32_t id, const char* stream_id, int32_t log_level, int32_t* err) {
    HostCallbacks& callbacks = Callbacks();
    if (callbacks.exchange_sdp.load() == nullptr || callbacks.log.load() == nullptr ||
        callbacks.stop_stream.load() == nullptr || callbacks.status.load() == nullptr ||
        callbacks.data.load() == nullptr) {
        // A host that passes no err learns of it only from the null result.
        if (err != nullptr) {
            *err = 1;
        }
        return nullptr;
    }
    AppLogPrint(kLogInfo, "createRtcpeerInstanse");
    if (stream_id == nullptr) {
        if (err != nullptr) {
            *err = 2;
        }
        return nullptr;
    }
    SetLogSink(LogSinkToHost);
    AppLogPrint(kLogInfo, "stream_id: %s\r\n", stream_id);
    auto* raw = new (std::nothrow)
        MyPeerConnection(id, stream_id, std::make_unique<PeerConnectionFactoryInterface>());
    if (raw == nullptr || !raw->Open(log_level)) {
        AppLogPrint(kLogInfo, "pc open fail!!!");
        if (err != nullptr) {
            *err = 4;
        }
        delete raw;
        return nullptr;
    }
    AppLogPrint(kLogInfo, "pc open ok");
    SharedHandle handle(raw, HandleDeleter());
    std::lock_guard<std::mutex> lock(RegistryMutex());
    Registry().emplace(raw, std::move(handle));
    return raw;
}

int32_t startRtcpeer(void* handle_pointer) {
    if (handle_pointer == nullptr) {
        return kStartNoHandle;
    }
    SharedHandle handle;
    {
        std::lock_guard<std::mutex> lock(RegistryMutex());
        auto found = Registry().find(handle_pointer);
        if (found == Registry().end() || found->second->running) {
            return kStartNoHandle;
        }
        handle = found->second;
        handle->running = true;
    }
    // Ends a run that does not reach the loop's end: the handle stays for
    // stopRtcpeer, unless the host already asked for the stop meanwhile.
    auto give_up = [&](int32_t result) {
        std::lock_guard<std::mutex> lock(RegistryMutex());
        handle->running = false;
        if (handle->stop_requested()) {
            Registry().erase(handle_pointer);
        }
        return result;
    };
    if (!handle->SdpExchange()) {
        return give_up(kStartNoAnswer);
    }
    if (handle->OpenSocket() < 0) {
        return give_up(kStartNoSocket);
    }
    const int32_t result = handle->RunLoop();
    if (result != kStartEnded) {
        const int fd = handle->TakeSocket();
        if (fd >= 0) {
            ::close(fd);
        }
        return give_up(result);
    }
    {
        std::lock_guard<std::mutex> lock(RegistryMutex());
        handle->running = false;
        Registry().erase(handle_pointer);
    }
    // Freed here unless a stopRtcpeer or a query still holds it; the last of
    // them frees it when it lets go. The socket is the loop's alone.
    const int fd = handle->TakeSocket();
    handle.reset();
    if (fd >= 0) {
        ::close(fd);
    }
    AppLogPrint(kLogInfo, "rtcpeer end");
    return kStartEnded;
}

void stopRtcpeer(void* handle_pointer) {
    if (handle_pointer == nullptr) {
        return;
    }
    SharedHandle handle = FindLive(handle_pointer);
    if (!handle) {
        return;
    }
    StopStreamFunc stop_stream = Callbacks().stop_stream.load(std::memory_order_relaxed);
    if (stop_stream != nullptr) {
        stop_stream(handle->id());
    }
    handle->ClearId();
    std::lock_guard<std::mutex> lock(RegistryMutex());
    if (handle->running) {
        // The loop ends within one turn and lets go of the handle itself.
        // Let go of ours before the loop can: the loop's end needs this
        // lock, so the handle is freed on its thread, before its last log
        // line, rather than here whenever this thread comes back.
        handle->RequestStop();
        handle.reset();
    } else {
        Registry().erase(handle_pointer);
    }
}

void getRtcpeerAudioCodeInfo(void* handle_pointer, int32_t* sample_rate, int32_t* channels) {
    if (SharedHandle handle = FindLive(handle_pointer)) {
        handle->GetAudioCodeInfo(sample_rate, channels);
    }
}

void getRtcpeerVideoCodeInfo(void* handle_pointer, int32_t* codec_type) {
    if (SharedHandle handle = FindLive(handle_pointer)) {
        handle->GetVideoCodeInfo(codec_type);
    }
}

int32_t webrtcGetRemoteAudioTrackStatus(void* handle_pointer, RemoteAudioTrackStatus* out) {
    SharedHandle handle = FindLive(handle_pointer);
    return handle ? handle->GetRemoteAudioStatus(out) : -1;
}

int32_t webrtcGetRemoteVideoTrackStatus(void* handle_pointer, RemoteVideoTrackStatus* out) {
    SharedHandle handle = FindLive(handle_pointer);
    return handle ? handle->GetRemoteVideoStatus(out) : -1;
}

}  // extern "C"
