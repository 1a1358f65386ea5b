/*
 * Keeps a fixed, dense table of open channels under one mutex and runs two threads over it.
 * connect runs the handshake outside the lock, then checks again under the lock before it inserts
 * the channel. Each insertion or removal rebuilds the dispatcher's handle list and sets the
 * refresh event. The dispatcher waits on those events, claims a channel's busy flag and drains it,
 * running the host's callbacks without the lock. The heartbeat thread removes dead channels it can
 * claim into a retired list, which the dispatcher frees before its next wait. init must come
 * before start; uninit stops, joins and frees everything.
 */
#include "vqd_channel_manager.h"

#include <pthread.h>

#include <cstring>
#include <new>

namespace Ventrel {

VQDChannelManager::~VQDChannelManager() {
    uninit();
}

// Builds the handshake, then the dispatcher, then the heartbeat; a later failure calls uninit to
// tear down what exists.
int VQDChannelManager::init() {
    handshake_.reset(new (std::nothrow) VQDHandshake);
    if (!handshake_ || handshake_->open() != 0) {
        handshake_.reset();
        return 1;
    }
    dispatcher_.reset(new (std::nothrow) VQDDispatcher);
    if (!dispatcher_ || winobj_event_create(nullptr, 0, 0, &dispatcher_->refresh) != 0) {
        uninit();
        return 2;
    }
    dispatcher_->manager = this;
    // Slot 0 always holds refresh; channels start at slot 1.
    dispatcher_->handles[0] = dispatcher_->refresh;
    heartbeat_.reset(new (std::nothrow) VQDHeartbeat);
    if (!heartbeat_ || winobj_event_create(nullptr, 1, 0, &heartbeat_->wake) != 0) {
        uninit();
        return 3;
    }
    heartbeat_->manager = this;
    return 0;
}

// The heartbeat starts first, so when false comes from the dispatcher's start the heartbeat thread
// may already run; uninit still stops and joins it.
bool VQDChannelManager::start() {
    if (!dispatcher_ || !heartbeat_)
        return false;
    try {
        heartbeat_->thread = std::thread(&VQDChannelManager::runHeartbeat, this);
        pthread_setname_np(heartbeat_->thread.native_handle(), "VQDHeartbeat");
        dispatcher_->stop = false;
        dispatcher_->thread = std::thread(&VQDChannelManager::runDispatcher, this);
        pthread_setname_np(dispatcher_->thread.native_handle(), "VQDDispatcher");
        dispatcher_->running = true;
    } catch (...) {
        return false;
    }
    return true;
}

// Every part is checked before use and reset after, so a second call, such as the destructor's
// after init failed, finds nothing to do.
void VQDChannelManager::uninit() {
    // Both threads see their stop flag at once: the dispatcher is woken by
    // the refresh event, the heartbeat's sleep by its own event.
    if (dispatcher_) {
        dispatcher_->stop = true;
        if (dispatcher_->refresh)
            winobj_event_set(dispatcher_->refresh);
    }
    if (heartbeat_) {
        heartbeat_->stop = true;
        if (heartbeat_->wake)
            winobj_event_set(heartbeat_->wake);
    }
    if (dispatcher_) {
        if (dispatcher_->thread.joinable())
            dispatcher_->thread.join();
        dispatcher_->running = false;
    }
    if (heartbeat_ && heartbeat_->thread.joinable())
        heartbeat_->thread.join();
    {
        std::lock_guard<std::mutex> hold(lock_);
        // The channels are deleted only after both joins, so no thread can still touch one; the
        // retired channels go the same way.
        for (uint32_t i = 0; i < count_; i++) {
            delete channels_[i];
            channels_[i] = nullptr;
        }
        count_ = 0;
        callbacks_.clear();
        releaseRetired();
    }
    // The events are closed after the joins because both threads wait on them.
    if (dispatcher_) {
        winobj_event_close(dispatcher_->refresh);
        dispatcher_.reset();
    }
    if (heartbeat_) {
        winobj_event_close(heartbeat_->wake);
        heartbeat_.reset();
    }
    handshake_.reset();
}

// Linear search on the peer id and incoming ring id, the pair that names a channel.
VQDChannel* VQDChannelManager::find(int32_t peerId, int32_t inRingId) {
    for (uint32_t i = 0; i < count_; i++) {
        if (channels_[i]->peerId() == peerId && channels_[i]->inRingId() == inRingId)
            return channels_[i];
    }
    return nullptr;
}

// Compares pointers only: the dispatcher uses this to see whether a channel it picked before its
// wait is still in the table.
bool VQDChannelManager::contains(const VQDChannel* channel) {
    for (uint32_t i = 0; i < count_; i++) {
        if (channels_[i] == channel)
            return true;
    }
    return false;
}

// The lock is dropped across the handshake, so another connect for the same key may finish first.
// Hence the second check after opening: the loser deletes its own channel and gets 4 or 3.
int VQDChannelManager::connect(VQDPackageCallback callback, VQDConnectRequest& request,
                               int32_t* outVersion) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (find(request.peerId, request.inRingId))
            return 4;
        // Refused before the handshake: the game need not open a channel
        // that cannot be read.
        if (count_ >= kMaxChannels)
            return 3;
    }
    int status = handshake_->request(request);
    if (status != kStatusAccepted) {
        if (status == kStatusRefused8)
            return 5;
        if (status == kStatusRefused9)
            return 4;
        return 2;
    }
    if (outVersion)
        *outVersion = request.version;
    // The responder's slot size sizes both mappings: outside this range
    // their size leaves 31 bits, or slots hold nothing.
    if (request.slotSize < 1 || request.slotSize > kMaxSlotSize)
        return 1;

    // The key names this process's outgoing ring and the peer's incoming ring.
    VQDChannelKey key{static_cast<int32_t>(request.processId), request.outRingId, request.peerId,
                      request.inRingId, 0};
    auto* channel = new (std::nothrow) VQDChannel(request.connectionId, request.slotSize,
                                                  kSlotCount, key, request.version, protocol_);
    if (!channel)
        return 1;
    if (channel->open() != 0) {
        delete channel;
        return 1;
    }
    int result = 0;
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (find(request.peerId, request.inRingId)) {
            result = 4;
        } else if (count_ >= kMaxChannels) {
            result = 3;
        } else {
            // The callback is stored before refreshHandles exposes the channel's event to the
            // dispatcher.
            callbacks_[channel] = callback;
            channels_[count_++] = channel;
            refreshHandles();
        }
    }
    if (result)
        delete channel;
    return result;
}

// The sequence number is the counter's value before an atomic add of 1, so each stamp gets its own
// value. send uses the timestamp plus its timeout as the pending deadline.
void VQDChannelManager::stamp(void* package, int32_t* outSeq) {
    auto* head = static_cast<VQDPkgHead*>(package);
    head->seq = winobj_fetch_add32(handshake_->seqCounter(), 1);
    if (outSeq)
        *outSeq = head->seq;
    head->timestamp = winobj_tick_ms();
    head->version = version_;
}

// Holds lock_ through the send, so the channel cannot be removed in the middle of it. Returns
// false when there is no channel or on any nonzero send code.
bool VQDChannelManager::sendTo(void* package, const VQDChannelAddress* address, int32_t* outSeq,
                               uint32_t timeoutMs) {
    if (!package || !address)
        return false;
    std::lock_guard<std::mutex> hold(lock_);
    VQDChannel* channel = find(address->peerId, address->inRingId);
    if (!channel)
        return false;
    stamp(package, outSeq);
    return channel->send(package, timeoutMs) == 0;
}

// Stamps once, so every copy shares one seq and timestamp. A failed send clears ok but the loop
// goes on; channels that filterSend refuses are skipped without affecting ok.
bool VQDChannelManager::broadcast(void* package, int32_t* outSeq, uint32_t timeoutMs) {
    if (!package)
        return false;
    std::lock_guard<std::mutex> hold(lock_);
    stamp(package, outSeq);
    bool ok = true;
    for (uint32_t i = 0; i < count_; i++) {
        VQDChannel* channel = channels_[i];
        if (!filterSend(channel, package))
            continue;
        if (channel->send(package, timeoutMs) != 0)
            ok = false;
        afterSend(channel, package);
    }
    return ok;
}

// The callback is copied under lock_ and called without it, so a callback that calls sendTo or
// broadcast, which take lock_, does not wait on a mutex its own thread holds.
bool VQDChannelManager::processChannel(VQDChannel* channel) {
    uint8_t package[kPackageBufferSize];
    while (!dispatcher_ || !dispatcher_->stop) {
        memset(package, 0, sizeof(package));
        VQDChannel::Received got = channel->receive(package);
        if (got == VQDChannel::kNothing)
            break;
        // A slot consumed without delivery (a reply not awaited, a package
        // that does not unpack) must not strand the packages behind it.
        if (got == VQDChannel::kDropped)
            continue;
        if (!filterReceive(channel, package))
            continue;
        VQDPackageCallback callback;
        {
            std::lock_guard<std::mutex> hold(lock_);
            callback = callbacks_[channel];
        }
        dispatch(&callback, package);
        afterReceive(channel, package);
    }
    return true;
}

// A missing or empty callback gives false; otherwise true for a nonzero return.
bool VQDChannelManager::dispatch(VQDPackageCallback* slot, void* package) {
    if (!slot || !*slot)
        return false;
    return (*slot)(package) != 0;
}

// Runs from removeAt on the heartbeat thread while lock_ is held.
bool VQDChannelManager::onChannelClosed(VQDChannel* channel) {
    if (closedCallback_)
        closedCallback_(channel->peerId(), channel->inRingId());
    return true;
}

bool VQDChannelManager::onDispatcherThread() const {
    return dispatcher_ && dispatcher_->thread.get_id() == std::this_thread::get_id();
}

uint32_t VQDChannelManager::channelCount() {
    std::lock_guard<std::mutex> hold(lock_);
    return count_;
}

// Handle i + 1 follows channels_[i] and the slots past count_ are cleared. With two channels the
// handles are refresh, channel 0, channel 1, and handleCount is 3. Setting refresh makes the
// dispatcher copy the list again.
void VQDChannelManager::refreshHandles() {
    if (!dispatcher_)
        return;
    for (uint32_t i = 0; i < kMaxChannels; i++)
        dispatcher_->handles[i + 1] = i < count_ ? channels_[i]->incomingEvent() : nullptr;
    dispatcher_->handleCount = count_ + 1;
    winobj_event_set(dispatcher_->refresh);
}

// Shifts the later entries down so the table stays dense and in handle order: removing entry 0 of
// 3 moves entries 1 and 2 to 0 and 1. The channel is retired, not freed, because the dispatcher
// may still hold it in its copied owners.
void VQDChannelManager::removeAt(uint32_t i) {
    VQDChannel* channel = channels_[i];
    for (uint32_t j = i; j + 1 < count_; j++)
        channels_[j] = channels_[j + 1];
    channels_[--count_] = nullptr;
    refreshHandles();
    callbacks_.erase(channel);
    onChannelClosed(channel);
    retired_.push_back(channel);
}

// Runs only with lock_ held, on the dispatcher before it copies the lists or in uninit after the
// joins.
void VQDChannelManager::releaseRetired() {
    for (VQDChannel* channel : retired_)
        delete channel;
    retired_.clear();
}

// Copies the handles and their owning channels under lock_, then waits without it. Index 0
// (refresh) only leads to a new copy. A signaled channel is processed only if it is still in the
// table and its busy flag goes from 0 to 1.
void VQDChannelManager::runDispatcher() {
    VQDDispatcher& d = *dispatcher_;
    winobj_event* handles[WINOBJ_MAX_WAIT];
    VQDChannel* owners[WINOBJ_MAX_WAIT] = {};
    try {
        while (!d.stop) {
            uint32_t count;
            {
                std::lock_guard<std::mutex> hold(lock_);
                releaseRetired();
                count = d.handleCount;
                for (uint32_t i = 0; i < count; i++) {
                    handles[i] = d.handles[i];
                    // owners[i] matches handles[i] because refreshHandles builds both orders under
                    // the same lock.
                    owners[i] = i ? channels_[i - 1] : nullptr;
                }
            }
            uint32_t r = winobj_wait_any(handles, count, WINOBJ_INFINITE);
            if (d.stop)
                break;
            if (r == WINOBJ_WAIT_FAILED) {
                // A failed wait pauses 1 ms instead of spinning.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            if (r == 0 || r >= count)
                continue;
            VQDChannel* channel = owners[r];
            bool taken = false;
            {
                // Removed channels are only retired, never freed while
                // this thread may still name them.
                std::lock_guard<std::mutex> hold(lock_);
                int32_t idle = 0;
                if (contains(channel))
                    taken = channel->busy.compare_exchange_strong(idle, 1);
            }
            if (!taken)
                continue;
            processChannel(channel);
            // Releasing busy lets the heartbeat claim the channel in its next round.
            channel->busy = 0;
        }
    } catch (...) {
        // the thread ends; uninit still joins it
    }
}

// A channel is removed only when its step reports 1 and busy is claimed; one the dispatcher is
// draining is tried again next round. i stays put after a removal because the next channel shifts
// into it. busy stays 1 on a removed channel, so the dispatcher cannot claim it again.
void VQDChannelManager::runHeartbeat() {
    VQDHeartbeat& h = *heartbeat_;
    while (!h.stop) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            for (uint32_t i = 0; i < count_;) {
                VQDChannel* channel = channels_[i];
                int32_t idle = 0;
                if (channel->heartbeatStep() == 1 && channel->busy.compare_exchange_strong(idle, 1))
                    removeAt(i);
                else
                    i++;
            }
        }
        // Sleeps up to one period; uninit's set on wake ends the sleep early.
        winobj_event_wait(h.wake, kHeartbeatPeriodMs);
    }
}

}  // namespace Ventrel
