#include "malvec/live/malvec_live_sync_quic_client.h"

#include "netkit/log.h"

namespace malvec {

int MalvecLiveSyncQuicClientImpl::Connect(const char* host, uint16_t port, int64_t) {
    NETKIT_LOG(LOG_ERROR, "quic connect to %s:%u failed: no QUIC transport in this build",
               host ? host : "", port);
    return kMalvecNotConnected;
}

int MalvecLiveSyncQuicClientImpl::ComplexConnect(const std::vector<std::string>& addresses,
                                                 int64_t) {
    NETKIT_LOG(LOG_ERROR, "quic connect to %zu addresses failed: no QUIC transport in this build",
               addresses.size());
    return kMalvecNotConnected;
}

int MalvecLiveSyncQuicClientImpl::Write(const char*, int, int64_t) {
    return kMalvecNotConnected;
}

int MalvecLiveSyncQuicClientImpl::Recv(char*, int, int64_t) {
    return kMalvecNotConnected;
}

void MalvecLiveSyncQuicClientImpl::GetStatistics(std::map<std::string, std::string>* statistics) {
    if (statistics)
        MalvecConnectionStatistics().Fill(statistics);
}

void MalvecLiveSyncQuicClientImpl::GetConnectionInfo(uint64_t* connection_id, uint32_t* stream_id,
                                                     int* close_reason) {
    if (connection_id)
        *connection_id = 0;
    if (stream_id)
        *stream_id = 0;
    if (close_reason)
        *close_reason = 0;
}

}  // namespace malvec
