// What the ICE and DTLS objects of a session need of the session that owns
// them: its state, the observer notifications, the remote endpoint, the
// times they record, the DTLS and SRTP objects and the two send paths.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "base/session_records.h"

namespace rtcpeer {

class Dtls;
class DtlsInnerPacket;

// Session states, in the order a session passes them.
enum SessionState : int32_t {
    kSessionInit = 0,
    kSessionSdp = 1,
    kSessionCandidate = 2,
    kSessionIce = 3,
    kSessionIceDone = 4,
    kSessionConnected = 5,
    kSessionRunning = 6,
    kSessionExitRoom = 7,
};

// Values raised through OnIceConnectionChange.
enum IceConnectionState : int32_t {
    kIceChecking = 1,
    kIceConnected = 2,
    kIceCompleted = 3,
    kIceFailed = 4,
};

// Values raised through OnConnectionChange.
enum ConnectionState : int32_t {
    kConnectionConnecting = 1,
    kConnectionConnected = 2,
    kConnectionFailed = 4,
};

class TransportSession {
public:
    virtual ~TransportSession() = default;

    virtual std::string GetStreamId() = 0;
    virtual int32_t GetState() = 0;
    virtual void SetState(int32_t state) = 0;
    virtual int32_t OnIceConnectionChange(int32_t state) = 0;
    virtual int32_t OnConnectionChange(int32_t state) = 0;

    // ICE.
    virtual uint32_t GetIceTimeout() = 0;
    virtual bool IsIceLite() = 0;
    // The remote endpoint the session sends to.
    virtual const sockaddr* GetRemoteSockAddr() = 0;
    // The source of a binding message; adopted only by a session in the
    // server role.
    virtual void SetRemoteAddr(const NetAddr& addr) = 0;
    virtual uint64_t GetLastIceTime() = 0;
    virtual void SetLastIceTime(uint64_t ms) = 0;
    virtual void SetIceCheckTime(uint64_t ms) = 0;
    // Sends to the remote endpoint.
    virtual void SendPacket(uint8_t* data, int32_t length) = 0;

    // DTLS.
    virtual Dtls* GetDtls() = 0;
    virtual int32_t CreateDtls() = 0;
    virtual bool IsDtlsServer() = 0;
    virtual int32_t GetRtt() = 0;
    virtual void GetCertFiles(std::string* cert_file, std::string* key_file) = 0;
    virtual void SetDtlsStartTime(uint64_t ms) = 0;
    virtual void SendDtlsPacket(DtlsInnerPacket* packet) = 0;
    // The remote description's a=fingerprint: hash name ("sha-256") and value
    // as read. False when the remote description has none.
    virtual bool GetRemoteFingerprint(std::string* hash_name, std::string* fingerprint) = 0;
    // Creates the SRTP channel from two base64 key texts (local for sending);
    // negative on failure.
    virtual int32_t CreateSrtp(const std::string& local_key, const std::string& remote_key) = 0;
};

}  // namespace rtcpeer
