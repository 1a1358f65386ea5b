// One accepted channel: two rings (to the game and from it), their events,
// and the requests awaiting replies.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "vqd_pending_table.h"
#include "vqd_protocol.h"
#include "vqd_ring.h"
#include "winobj.h"

namespace Ventrel {

struct VQDChannelKey {
    int32_t processId;
    int32_t outRingId;
    int32_t peerId;
    int32_t inRingId;
    int32_t zero;
};

class VQDChannel {
public:
    VQDChannel(const char* connectionId, int32_t slotSize, int32_t slotCount,
               const VQDChannelKey& key, int32_t version, const VQDProtocol* protocol);
    ~VQDChannel() { close(); }
    VQDChannel(const VQDChannel&) = delete;
    VQDChannel& operator=(const VQDChannel&) = delete;

    // 0, or 1 the outgoing ring, 2 the incoming ring, 4 the outgoing
    // event, 5 the incoming event could not be made.
    int open();
    void close();

    // Stamps the head (srcId, dstId, version), records a request that
    // awaits a reply, packs, scrambles and writes to the outgoing ring.
    // 0 sent; 1 not packed; 2 channel not open; 3 refused by the ring.
    int send(void* package, uint32_t timeoutMs);

    enum Received {
        kNothing,    // the ring is empty, or its next slot cannot be read
        kDropped,    // a slot was consumed but gives nothing to deliver
        kDelivered,  // package holds a package for the host
    };
    // Reads the next package of the incoming ring into `package`
    // (kPackageBufferSize bytes, zeroed by the caller). The caller holds
    // `busy`.
    Received receive(uint8_t* package);

    // One heartbeat check: 1 when the peer stopped touching the heartbeat
    // words, else 0.
    int heartbeatStep();

    // Names of the channel's rings: connection id, hex id of the writer,
    // "_", hex ring id.
    static std::string ringName(const char* connectionId, uint32_t writer, uint32_t ringId);

    winobj_event* incomingEvent() const { return incomingEvent_; }
    int32_t peerId() const { return key_.peerId; }
    int32_t inRingId() const { return key_.inRingId; }
    int32_t version() const { return version_; }
    int32_t slotSize() const { return slotSize_; }

    // Taken (0 to 1) by the reader and by the heartbeat's removal.
    std::atomic<int32_t> busy{0};

private:
    char connectionId_[36] = {};
    winobj_event* outgoingEvent_ = nullptr;
    winobj_event* incomingEvent_ = nullptr;
    int32_t slotSize_;
    int32_t slotCount_;
    VQDChannelKey key_;
    VQDRing outgoing_;
    VQDRing incoming_;
    VQDPendingTable pending_;
    std::atomic<bool> open_{false};
    int32_t version_;
    const VQDProtocol* protocol_;
};

}  // namespace Ventrel
