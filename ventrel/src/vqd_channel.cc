#include "vqd_channel.h"

#include <cstdio>
#include <cstring>

#include "VentrelClient.h"

namespace Ventrel {

namespace {

constexpr int32_t kCmdRequest = 102;
constexpr int32_t kCmdReply = 103;
// A ring's heartbeat word may drift this far from 1000 before its channel
// counts as dead.
constexpr int32_t kHeartbeatSlack = 5;

void scramble(uint8_t* data, uint32_t length, uint8_t key) {
    for (uint32_t i = 0; i < length; i++)
        data[i] ^= key;
}

// Follows a ring's heartbeat word one step: a word the peer changed since
// the last check starts again at 1000; then it moves by `step`.
int32_t touch(VQDRing& ring, int32_t step) {
    volatile int32_t* word = ring.heartbeatWord();
    if (__atomic_load_n(word, __ATOMIC_ACQUIRE) != ring.lastHeartbeat)
        __atomic_store_n(word, kHeartbeatStart, __ATOMIC_RELEASE);
    ring.lastHeartbeat = winobj_fetch_add32(word, step) + step;
    return ring.lastHeartbeat;
}

}  // namespace

VQDChannel::VQDChannel(const char* connectionId, int32_t slotSize, int32_t slotCount,
                       const VQDChannelKey& key, int32_t version, const VQDProtocol* protocol)
    : slotSize_(slotSize),
      slotCount_(slotCount),
      key_(key),
      version_(version),
      protocol_(protocol) {
    memcpy(connectionId_, connectionId, strnlen(connectionId, sizeof(connectionId_) - 1));
}

std::string VQDChannel::ringName(const char* connectionId, uint32_t writer, uint32_t ringId) {
    char ids[32];
    snprintf(ids, sizeof(ids), "%x_%x", writer, ringId);
    return std::string(connectionId) + ids;
}

int VQDChannel::open() {
    std::string out = ringName(connectionId_, static_cast<uint32_t>(key_.processId),
                               static_cast<uint32_t>(key_.outRingId));
    std::string in = ringName(connectionId_, static_cast<uint32_t>(key_.peerId),
                              static_cast<uint32_t>(key_.inRingId));
    if (outgoing_.open(out, slotSize_, slotCount_))
        return 1;
    if (incoming_.open(in, slotSize_, slotCount_))
        return 2;
    pending_.clear();
    if (winobj_event_create((out + "_event").c_str(), 0, 0, &outgoingEvent_))
        return 4;
    if (winobj_event_create((in + "_event").c_str(), 0, 0, &incomingEvent_))
        return 5;
    open_ = true;
    return 0;
}

void VQDChannel::close() {
    open_ = false;
    outgoing_.close();
    incoming_.close();
    pending_.clear();
    winobj_event_close(outgoingEvent_);
    winobj_event_close(incomingEvent_);
    outgoingEvent_ = incomingEvent_ = nullptr;
}

int VQDChannel::send(void* package, uint32_t timeoutMs) {
    if (!open_)
        return 2;
    auto* head = static_cast<VQDPkgHead*>(package);
    head->srcId = key_.processId;
    head->dstId = key_.peerId;
    head->version = version_;
    // Recorded before the package leaves: its reply may be read at once.
    bool awaited = head->ackSeq == 0 || head->cmdId == kCmdRequest;
    if (awaited)
        pending_.insert(head->seq, head->timestamp + timeoutMs);

    uint8_t net[kPackageBufferSize];
    KDXData n{reinterpret_cast<char*>(net), kPackageBufferSize};
    // The host's record is as long as the meta says, and no longer: a text
    // without its end must not lead the packer past it.
    KDXData h{static_cast<char*>(package), protocol_->pkgHostSize};
    int result = 0;
    if (kdx_net_pack(protocol_->pkg, &n, &h, version_) < 0) {
        result = 1;
    } else {
        scramble(net, n.iBuff, protocol_->scrambleKey);
        if (!outgoing_.write(net, n.iBuff))
            result = 3;
    }
    if (result) {
        // A package that never left awaits nothing.
        if (awaited)
            pending_.remove(head->seq);
        return result;
    }
    winobj_event_set(outgoingEvent_);
    return 0;
}

VQDChannel::Received VQDChannel::receive(uint8_t* package) {
    uint8_t net[kPackageBufferSize];
    int length = incoming_.read(net, kPackageBufferSize);
    if (length < 0)
        return kNothing;
    scramble(net, static_cast<uint32_t>(length), protocol_->scrambleKey);
    KDXData h{reinterpret_cast<char*>(package), kPackageBufferSize};
    KDXData n{reinterpret_cast<char*>(net), static_cast<uint32_t>(length)};
    if (kdx_net_unpack(protocol_->pkg, &h, &n, version_, 0) < 0)
        return kDropped;
    const auto* head = reinterpret_cast<const VQDPkgHead*>(package);
    if (head->cmdId == kCmdReply && !pending_.match(head->ackSeq, head->timestamp))
        return kDropped;
    return kDelivered;
}

int VQDChannel::heartbeatStep() {
    if (touch(outgoing_, 1) > kHeartbeatStart + kHeartbeatSlack)
        return 1;
    if (touch(incoming_, -1) < kHeartbeatStart - kHeartbeatSlack)
        return 1;
    return 0;
}

}  // namespace Ventrel
