// Any datagram through the RTCP walk, with an observer that answers every
// question; a NACK is built from the received sequence numbers.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "rtcp/rtcp_process.h"

namespace {

int64_t FixedClock() {
    return 1700000000000;
}

class Observer : public rtcpeer::RtcpObserver {
public:
    int OnSendOutRtcp(const uint8_t* buffer, int length, uint32_t, uint32_t) override {
        for (int i = 0; i < length; ++i) {
            sum += buffer[i];
        }
        return 0;
    }
    void OnRemoteNack(const std::vector<uint16_t>& seqs, uint32_t) override { nacks = seqs; }
    void OnRemoteIdrReq(uint32_t) override {}
    int GetClockRateKhz(uint32_t ssrc) override { return static_cast<int>(ssrc % 3) * 45; }
    int GetSendReportStat(rtcpeer::SendReportStat*, uint32_t) override { return 0; }
    int GetRecvReportStat(rtcpeer::RtpRecvStat*, uint32_t) override { return 0; }
    std::vector<uint16_t> nacks;
    unsigned sum = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Observer observer;
    rtcpeer::RtcpHandler handler(&observer, &FixedClock);
    handler.UpdateLocSendReportInfo(1, 1000, 1699999999000);
    handler.OnTime(1700000000000);
    // An exact-size copy, so that any read past the datagram is caught.
    std::vector<uint8_t> datagram(data, data + size);
    handler.HandleRtcpPkg(datagram.empty() ? nullptr : datagram.data(),
                          static_cast<int>(datagram.size()));
    handler.GetTimeStamps(1, 0x11223344, 90000);
    handler.OnTime(1700000001000);
    handler.GetRtt();
    if (!observer.nacks.empty()) {
        handler.SendNack(observer.nacks, 1, 2);
    }
    return static_cast<int>(observer.sum & 0);
}
