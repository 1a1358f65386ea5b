// Test owner of an Ice and a Dtls object: offers the session operations they
// use, records what they raise and send, and can send over a UDP socket. The
// clock it hands to both objects is the test's.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dtls/dtls.h"
#include "ice/ice.h"
#include "ice/transport_session.h"
#include "srtp/srtp_channel.h"

namespace rtcpeer_test {

class TestSession : public rtcpeer::TransportSession {
public:
    TestSession();
    ~TestSession() override;

    // What the test sets.
    int64_t now_ms = 1700000000000;  // the injected clock
    int32_t state = rtcpeer::kSessionCandidate;
    bool is_server_role = false;  // the session adopts binding senders
    bool dtls_server = true;      // DTLS role passive
    bool ice_lite = false;
    uint32_t ice_timeout_ms = 10000;
    int32_t rtt_ms = 50;
    std::string cert_file;
    std::string key_file;
    bool has_remote_fingerprint = true;
    std::string remote_fingerprint_hash = "sha-256";
    std::string remote_fingerprint;
    bool refuse_srtp = false;  // CreateSrtp fails as a refused key would
    int udp_fd = -1;           // when set, SendPacket and SendDtlsPacket send to the remote address

    // What the objects did.
    std::vector<int32_t> ice_states;
    std::vector<int32_t> connection_states;
    std::vector<int32_t> session_states;
    std::vector<std::vector<uint8_t>> sent_stun;
    std::vector<std::vector<uint8_t>> sent_dtls;
    uint64_t last_ice_time = 0;
    uint64_t ice_check_time = 0;
    uint64_t dtls_start_time = 0;
    rtcpeer::NetAddr remote_addr;
    int create_srtp_calls = 0;
    std::string srtp_local_key;
    std::string srtp_remote_key;

    void SetRemote(const char* ip, uint16_t port);
    rtcpeer::Ice& ice() { return *ice_; }
    rtcpeer::SrtpChannel* srtp() { return srtp_.get(); }
    // Makes the Ice object (after the settings above are in place).
    void CreateIce();

    // rtcpeer::TransportSession
    std::string GetStreamId() override { return "test-stream"; }
    int32_t GetState() override { return state; }
    void SetState(int32_t value) override;
    int32_t OnIceConnectionChange(int32_t value) override;
    int32_t OnConnectionChange(int32_t value) override;
    uint32_t GetIceTimeout() override { return ice_timeout_ms; }
    bool IsIceLite() override { return ice_lite; }
    const sockaddr* GetRemoteSockAddr() override {
        return reinterpret_cast<const sockaddr*>(&remote_);
    }
    void SetRemoteAddr(const rtcpeer::NetAddr& addr) override;
    uint64_t GetLastIceTime() override { return last_ice_time; }
    void SetLastIceTime(uint64_t ms) override { last_ice_time = ms; }
    void SetIceCheckTime(uint64_t ms) override { ice_check_time = ms; }
    void SendPacket(uint8_t* data, int32_t length) override;
    rtcpeer::Dtls* GetDtls() override { return dtls_.get(); }
    int32_t CreateDtls() override;
    bool IsDtlsServer() override { return dtls_server; }
    int32_t GetRtt() override { return rtt_ms; }
    void GetCertFiles(std::string* cert, std::string* key) override;
    void SetDtlsStartTime(uint64_t ms) override { dtls_start_time = ms; }
    void SendDtlsPacket(rtcpeer::DtlsInnerPacket* packet) override;
    bool GetRemoteFingerprint(std::string* hash_name, std::string* fingerprint) override;
    int32_t CreateSrtp(const std::string& local_key, const std::string& remote_key) override;

private:
    void SendUdp(const uint8_t* data, int32_t length);

    sockaddr_in remote_{};
    std::unique_ptr<rtcpeer::Ice> ice_;
    std::unique_ptr<rtcpeer::Dtls> dtls_;
    std::unique_ptr<rtcpeer::SrtpChannel> srtp_;
};

// A UDP socket bound to 127.0.0.1 on a free port; -1 on failure.
int OpenLoopbackUdp(uint16_t* port);
// Waits at most timeout_ms for one datagram; its length, or -1.
int ReceiveDatagram(int fd, uint8_t* buffer, size_t size, int timeout_ms,
                    rtcpeer::NetAddr* from = nullptr);

}  // namespace rtcpeer_test
