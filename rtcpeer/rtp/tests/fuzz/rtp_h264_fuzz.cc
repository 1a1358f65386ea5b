// Packets of one remote video stream, each prefixed by its 16-bit length,
// read by the extension reader, the key-unit analysis and an unpack channel;
// the whole input also goes through a pack channel as one access unit.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "rtp/rtp_extension.h"
#include "rtp/rtp_h264.h"

namespace {

class Sink : public rtcpeer::H264RtpUnpackObserver, public rtcpeer::H264RtpPackObserver {
public:
    void OnUnpackRequestIdr(uint64_t) override {}
    void OnUnpackFrame(uint64_t, std::unique_ptr<rtcpeer::PcMeidaData> unit) override {
        // Touch every byte handed out.
        for (int i = 0; i < unit->length; ++i) {
            sum_ += unit->data[i];
        }
    }
    void OnH264RtpPacked(uint64_t, std::unique_ptr<rtcpeer::RtpPacketHeap> packet) override {
        sum_ += packet->data[packet->length - 1];
    }
    unsigned sum_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Sink sink;
    rtcpeer::VideoChnParam param;
    param.chn_id = 0x1234;
    param.chn_type = rtcpeer::kChnTypeUnpack;
    param.input_kind = rtcpeer::kInputRtpPacket;
    for (int i = 0; i < rtcpeer::kRtpExtIdCount; ++i) {
        param.ext_ids[i] = static_cast<uint8_t>((i * 7) % 16);
    }
    rtcpeer::VideoRfc3984 unpack;
    unpack.SetUnpackObserver(&sink);
    unpack.InitChn(&param);
    uint8_t kinds[rtcpeer::kRtpExtIdCount];
    rtcpeer::BuildRtpExtKinds(param.ext_ids, kinds);

    size_t at = 0;
    while (at + 2 <= size) {
        size_t length = static_cast<size_t>(data[at] << 8 | data[at + 1]);
        at += 2;
        if (length > size - at) {
            length = size - at;
        }
        // An exact-size copy, so that any read past the packet is caught.
        std::vector<uint8_t> packet(data + at, data + at + length);
        at += length;
        const auto n = static_cast<int>(packet.size());
        rtcpeer::RtpExtValues values;
        rtcpeer::ParseRtpExtension(packet.data(), n, kinds, &values);
        uint8_t flags = 0;
        unpack.H264AnalyseKeyNal(packet.data(), n, &flags);
        unpack.VideoUnPackRtp(packet.empty() ? nullptr : packet.data(), n);
    }

    param.chn_type = rtcpeer::kChnTypePack;
    param.input_kind = rtcpeer::kInputRawNalu;
    param.payload_type = 102;
    param.ext_flags = size > 0 ? data[0] : 0;
    param.max_pack_size = 14 + static_cast<int>(size % 1400);
    rtcpeer::VideoRfc3984 pack;
    pack.SetPackObserver(&sink);
    if (pack.InitChn(&param) == 0 && size > 0) {
        std::vector<uint8_t> unit(data, data + size);
        pack.VideoPackH264RawStm(unit.data(), static_cast<int>(unit.size()), 3000, 0x1234, 1);
        pack.VideoPackH264RawStm(unit.data(), static_cast<int>(unit.size()), 6000, 0x1234, 0);
    }
    return static_cast<int>(sink.sum_ & 0);
}
