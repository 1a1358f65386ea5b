// The QUIC stream client's place in the context. Until the QUIC transport
// is built every connect fails at once with -1 (logged), so a caller that
// asked for QUIC falls back or reports the failure like any other.
#pragma once

#include "malvec/live/malvec_live_net_client.h"

namespace malvec {

class MalvecLiveSyncQuicClientImpl : public MalvecLiveSyncNetClient {
public:
    int Connect(const char* host, uint16_t port, int64_t timeout_ms) override;
    int ComplexConnect(const std::vector<std::string>& addresses, int64_t timeout_ms) override;
    int Write(const char* data, int length, int64_t timeout_ms) override;
    int Recv(char* buffer, int capacity, int64_t timeout_ms) override;
    int64_t GetSendRate() override { return 0; }
    int64_t GetBytesInFlight() override { return 0; }
    void CloseConn() override {}
    void GetStatistics(std::map<std::string, std::string>* statistics) override;
    void GetConnectionInfo(uint64_t* connection_id, uint32_t* stream_id,
                           int* close_reason) override;
};

}  // namespace malvec
