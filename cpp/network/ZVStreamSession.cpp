// The figures and event parameters the uploader and downloader share.
#include "network/ZVStreamSession.h"

#include <cstdio>

#include "basic/ZVCModule.h"
#include "basic/zvf_util.h"
#include "network/ZVINotifyCallback.h"

namespace zvstream {

int64_t KbpsBetween(uint32_t current, uint32_t previous, uint64_t elapsedMs) {
    if (!elapsedMs)
        return 0;
    // Example: current 100 after previous 5000 means a restarted counter, so the delta is 100.
    int64_t delta = current >= previous ? (int64_t)current - previous : (int64_t)current;
    // Computed in 64 bits so that delta*8000 cannot overflow, and the division truncates toward
    // zero.
    return delta * 8000 / ((int64_t)elapsedMs * 1024);
}

std::map<std::string, std::string> EventParams(const std::string& message) {
    char time[32];
    // The tick is stored as a decimal string, since both parameters are strings.
    snprintf(time, sizeof(time), "%lld", (long long)zvf_getsystemtick());
    return {{ZV_EVT_MSG, message}, {ZV_EVT_TIME, time}};
}

void ConnectStarts::reset(ZVCModule& module) {
    quic_ = 0;
    tcp_ = 0;
    // Publishing the zeros at once means readers never see the previous session's counts.
    publish(module);
}

void ConnectStarts::count(ZVCModule& module, int channelType) {
    if (channelType == kChannelQuic)
        ++quic_;
    else
        ++tcp_;
    publish(module);
}

void ConnectStarts::publish(ZVCModule& module) {
    module.setStatus(quicStatusKey_, (int64_t)quic_);
    module.setStatus(tcpStatusKey_, (int64_t)tcp_);
}

}  // namespace zvstream
