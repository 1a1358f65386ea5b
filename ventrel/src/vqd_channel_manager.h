// The channel manager: the open channels with their callbacks, the
// dispatcher thread that reads arriving packages and runs the callbacks,
// and the heartbeat thread that removes dead channels.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "VentrelClient.h"
#include "vqd_channel.h"
#include "vqd_handshake.h"
#include "vqd_protocol.h"
#include "winobj.h"

namespace Ventrel {

// The dispatcher waits on the refresh event and one event per channel.
constexpr uint32_t kMaxChannels = WINOBJ_MAX_WAIT - 1;
constexpr uint32_t kHeartbeatPeriodMs = 1000;

class VQDChannelManager;

struct VQDDispatcher {
    VQDChannelManager* manager = nullptr;
    uint32_t handleCount = 1;
    // 0: the refresh event; i + 1: the incoming event of channel i
    winobj_event* handles[WINOBJ_MAX_WAIT] = {};
    std::atomic<bool> stop{false};
    bool running = false;
    std::thread thread;
    winobj_event* refresh = nullptr;  // unnamed, automatic reset
};

struct VQDHeartbeat {
    VQDChannelManager* manager = nullptr;
    std::atomic<bool> stop{false};
    std::thread thread;
    winobj_event* wake = nullptr;  // ends the sleep between rounds at once
};

using VQDClosedCallback = void (*)(int32_t peerId, int32_t inRingId);

class VQDChannelManager {
public:
    explicit VQDChannelManager(const VQDProtocol* protocol) : protocol_(protocol) {}
    virtual ~VQDChannelManager();
    VQDChannelManager(const VQDChannelManager&) = delete;
    VQDChannelManager& operator=(const VQDChannelManager&) = delete;

    // 0, or 1 the handshake objects, 2 the dispatcher's record, 3 the
    // heartbeat's record could not be made.
    virtual int init();
    // Stops and joins both threads, closes every channel and the
    // handshake objects.
    virtual void uninit();
    // 0 connected; 1 the channel could not be made or opened; 2 the
    // handshake failed; 3 no free channel; 4 the channel exists or the
    // responder answered 9; 5 the responder answered 8.
    virtual int connect(VQDPackageCallback callback, VQDConnectRequest& request,
                        int32_t* outVersion);
    virtual bool filterSend(VQDChannel*, void*) { return true; }
    virtual bool afterSend(VQDChannel*, void*) { return true; }
    virtual bool filterReceive(VQDChannel*, void*) { return true; }
    virtual bool afterReceive(VQDChannel*, void*) { return true; }
    virtual bool sendTo(void* package, const VQDChannelAddress* address, int32_t* outSeq,
                        uint32_t timeoutMs);
    virtual bool broadcast(void* package, int32_t* outSeq, uint32_t timeoutMs);
    virtual bool isClient() = 0;
    // Reads every package the channel holds and dispatches each; the
    // caller holds the channel's busy flag.
    virtual bool processChannel(VQDChannel* channel);
    virtual bool dispatch(VQDPackageCallback* slot, void* package);
    virtual bool onChannelClosed(VQDChannel* channel);

    // Starts the heartbeat and dispatcher threads; false when either
    // cannot be started.
    bool start();
    // True on the dispatcher thread, where the host's callbacks run.
    bool onDispatcherThread() const;
    uint32_t channelCount();

private:
    VQDChannel* find(int32_t peerId, int32_t inRingId);  // holds lock_
    bool contains(const VQDChannel* channel);            // holds lock_
    void stamp(void* package, int32_t* outSeq);
    void refreshHandles();      // holds lock_
    void removeAt(uint32_t i);  // holds lock_
    void releaseRetired();      // holds lock_
    void runDispatcher();
    void runHeartbeat();

    const VQDProtocol* protocol_;
    // Guards the channel table, the callback map, the handle list and the
    // retired channels. A send writes its ring while holding it (a ring
    // write never waits); the host's callbacks run without it.
    std::mutex lock_;
    VQDChannel* channels_[kMaxChannels + 1] = {};
    std::map<VQDChannel*, VQDPackageCallback> callbacks_;
    uint32_t count_ = 0;
    std::unique_ptr<VQDHandshake> handshake_;
    int32_t version_ = kProtocolVersion;
    VQDClosedCallback closedCallback_ = nullptr;
    std::unique_ptr<VQDDispatcher> dispatcher_;
    std::unique_ptr<VQDHeartbeat> heartbeat_;
    // Removed channels whose incoming event the dispatcher may still be
    // waiting on: the dispatcher releases them before its next wait.
    std::vector<VQDChannel*> retired_;
};

class VQDClientChannelManager : public VQDChannelManager {
public:
    using VQDChannelManager::VQDChannelManager;
    // The threads call virtual operations: they end before this object
    // starts to come apart.
    ~VQDClientChannelManager() override { uninit(); }
    bool isClient() override { return true; }
};

}  // namespace Ventrel
