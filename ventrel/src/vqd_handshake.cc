/*
 * Client end of the connect handshake with a game. open() creates or opens the named mapping that
 * holds one VQDHandshakeRecord, plus the two mutexes and the two events. request() then runs one
 * exchange: it holds the handshake mutex throughout, fills the record under the write mutex,
 * signals the request event and waits for the response event. It then reads the answer back from
 * the same record. The record's counter also numbers packages through seqCounter(). open() must
 * have succeeded before request() is called; close() releases and closes every object and is
 * called by the destructor.
 */
#include "vqd_handshake.h"

#include <cstring>

namespace Ventrel {

int VQDHandshake::open() {
    // Each step stops at the first failure; objects opened before it stay in the members for
    // close() to release.
    if (winobj_mapping_create(kHandshakeMappingName, sizeof(VQDHandshakeRecord), &mapping_))
        return 1;
    record_ = static_cast<VQDHandshakeRecord*>(winobj_mapping_map(mapping_));
    if (!record_)
        return 2;
    // The first client to map the record starts the sequence numbers at 1.
    winobj_cas32(&record_->seqCounter, 1, 0);
    if (winobj_mutex_create(kHandshakeMutexName, &mutex_))
        return 3;
    if (winobj_event_create(kRequestEventName, 1, 0, &requestEvent_))
        return 4;
    if (winobj_event_create(kResponseEventName, 0, 0, &responseEvent_))
        return 4;
    if (winobj_mutex_create(kHandshakeWriteMutexName, &writeMutex_))
        return 3;
    return 0;
}

int VQDHandshake::request(VQDConnectRequest& req) {
    uint32_t got = winobj_mutex_wait(mutex_, kHandshakeMutexWaitMs);
    if (got == WINOBJ_WAIT_TIMEOUT)
        return 2;
    // An abandoned handshake mutex is owned all the same and the request goes on; only an owned
    // mutex is released at the end.
    bool owned = got == WINOBJ_WAIT_OBJECT_0 || got == WINOBJ_WAIT_ABANDONED;

    int result;
    // The write mutex is only tried, with no wait. When it was abandoned, the try made it ours, so
    // it is given back before refusing with 2.
    uint32_t write = winobj_mutex_wait(writeMutex_, 0);
    if (write != WINOBJ_WAIT_OBJECT_0) {
        if (write == WINOBJ_WAIT_ABANDONED)
            winobj_mutex_release(writeMutex_);
        result = 2;
    } else {
        VQDHandshakeRecord& r = *record_;
        memset(r.connectionId, 0, sizeof(r.connectionId));
        // Zero-filled first and copied up to 35 bytes, so the 36-byte field always ends in a NUL.
        // The name below gets the same treatment, at most 31 bytes into 32.
        memcpy(r.connectionId, req.connectionId, strnlen(req.connectionId, 35));
        r.peerId = req.peerId;
        r.processId = req.processId;
        r.version = req.version;
        r.slotSize = req.slotSize;
        r.requestTime = req.requestTime;
        r.outRingId = req.outRingId;
        r.inRingId = req.inRingId;
        memset(r.clientName, 0, sizeof(r.clientName));
        memcpy(r.clientName, req.clientName, strnlen(req.clientName, 31));
        // the status goes last: a responder that sees 0 sees the rest
        __atomic_store_n(&r.status, 0, __ATOMIC_RELEASE);
        winobj_mutex_release(writeMutex_);

        // Cleared first, so that a response signal left from an earlier exchange cannot end this
        // wait at once.
        winobj_event_reset(responseEvent_);
        if (winobj_signal_and_wait(requestEvent_, responseEvent_, kResponseWaitMs) !=
            WINOBJ_WAIT_OBJECT_0) {
            result = 3;
        } else {
            req.status = __atomic_load_n(&r.status, __ATOMIC_ACQUIRE);
            req.version = r.version;
            req.slotSize = r.slotSize;
            result = req.status;
        }
    }
    // Both events are reset on every path, time-outs included, which leaves the objects ready for
    // the next request.
    winobj_event_reset(requestEvent_);
    winobj_event_reset(responseEvent_);
    if (owned)
        winobj_mutex_release(mutex_);
    return result;
}

void VQDHandshake::close() {
    if (mutex_) {
        winobj_mutex_release(mutex_);
        winobj_mutex_close(mutex_);
    }
    if (writeMutex_) {
        winobj_mutex_release(writeMutex_);
        winobj_mutex_close(writeMutex_);
    }
    winobj_mapping_close(mapping_);  // unmaps the view
    winobj_event_close(responseEvent_);
    winobj_event_close(requestEvent_);
    mutex_ = writeMutex_ = nullptr;
    mapping_ = nullptr;
    record_ = nullptr;
    responseEvent_ = requestEvent_ = nullptr;
}

}  // namespace Ventrel
