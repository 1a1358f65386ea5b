// The handshake objects shared by every client and the games: one record
// in a named mapping, two named mutexes and two named events.
#pragma once

#include <cstddef>
#include <cstdint>

#include "winobj.h"

namespace Ventrel {

constexpr const char* kHandshakeMappingName = "VQD_HANDSHAKE_CHANNEL_REQUEST";
constexpr const char* kHandshakeMutexName = "VQD_HANDSHAKE_CHANNEL_MUTEX";
constexpr const char* kHandshakeWriteMutexName = "VQD_HANDSHAKE_CHANNEL_WRITE_MUTEX";
constexpr const char* kRequestEventName = "VQD_HANDSHAKE_CHANNEL_EVENT_REQUESTCOMPLETE";
constexpr const char* kResponseEventName = "VQD_HANDSHAKE_CHANNEL_EVENT_RESPONSECOMPLETE";

constexpr uint32_t kHandshakeMutexWaitMs = 50;
constexpr uint32_t kResponseWaitMs = 200;

// Answers of the responder.
constexpr int32_t kStatusAccepted = 1;
constexpr int32_t kStatusRefused8 = 8;
constexpr int32_t kStatusRefused9 = 9;

// The 108 bytes of the shared record (little-endian).
struct VQDHandshakeRecord {
    int32_t seqCounter;  // shared by all clients: package sequence numbers
    int32_t status;      // 0 with a request; the responder's answer
    uint32_t requestTime;
    int32_t peerId;
    uint32_t processId;
    int32_t version;  // proposed; the responder writes back the one to use
    char connectionId[36];
    int32_t outRingId;
    int32_t inRingId;
    int32_t slotSize;  // proposed; the responder writes back the one to use
    uint8_t spare[4];
    char clientName[32];
};
static_assert(sizeof(VQDHandshakeRecord) == 108, "shared layout");
static_assert(offsetof(VQDHandshakeRecord, connectionId) == 24, "shared layout");
static_assert(offsetof(VQDHandshakeRecord, outRingId) == 60, "shared layout");
static_assert(offsetof(VQDHandshakeRecord, slotSize) == 68, "shared layout");
static_assert(offsetof(VQDHandshakeRecord, clientName) == 76, "shared layout");

// The client's own record of one request; the response overwrites status,
// version and slot size.
struct VQDConnectRequest {
    int32_t status = 0;
    uint32_t requestTime = 0;
    int32_t peerId = 0;
    uint32_t processId = 0;
    int32_t version = 0;
    char connectionId[36] = {};
    int32_t outRingId = 0;
    int32_t inRingId = 0;
    int32_t slotSize = 0;
    char clientName[32] = {};
};

class VQDHandshake {
public:
    VQDHandshake() = default;
    ~VQDHandshake() { close(); }
    VQDHandshake(const VQDHandshake&) = delete;
    VQDHandshake& operator=(const VQDHandshake&) = delete;

    // 0, or 1 the mapping, 2 the view, 3 a mutex, 4 an event could not be
    // made.
    int open();
    // The responder's status (1 accepted), or 2 when the handshake mutex
    // was not obtained within 50 ms or the write mutex was busy, or 3 when
    // no answer came within 200 ms.
    int request(VQDConnectRequest& req);
    void close();

    volatile int32_t* seqCounter() { return &record_->seqCounter; }

private:
    winobj_mapping* mapping_ = nullptr;
    VQDHandshakeRecord* record_ = nullptr;
    winobj_mutex* mutex_ = nullptr;
    winobj_mutex* writeMutex_ = nullptr;
    winobj_event* requestEvent_ = nullptr;
    winobj_event* responseEvent_ = nullptr;
};

}  // namespace Ventrel
