// Any text read as a remote description, then the description written out.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sdp/sdp_info.h"

// Each input builds fresh codec and extmap lists, reads the bytes as a remote description and
// writes it out. It then makes a local answer from that description through SetOfferSdp and writes
// it too, so the mirroring and copying paths see parsed data. The return value is 0, as libFuzzer
// expects.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    rtcpeer::RtpMap opus(111, "opus", 48000, rtcpeer::kMediaAudio, 2);
    opus.feedback = {"nack"};
    rtcpeer::RtpMap h264(102, "H264", 90000, rtcpeer::kMediaVideo, 2);
    h264.feedback = {"nack", "nack pli"};
    h264.format_params = {{"packetization-mode", "1"}, {"profile-level-id", "42001f"}};
    rtcpeer::RtpMap rtx(103, "rtx", 90000, rtcpeer::kMediaVideo, 0);
    rtx.format_params = {{"apt", "102"}};
    std::vector<rtcpeer::ExtMap> exts = {
        rtcpeer::ExtMap(1, "urn:ietf:params:rtp-hdrext:ssrc-audio-level", rtcpeer::kMediaAudio)};
    // The remote is held in a shared_ptr because SetOfferSdp takes one.
    auto remote =
        std::make_shared<rtcpeer::SdpProcess>(exts, std::vector<rtcpeer::RtpMap>{opus, h264, rtx});
    // The length is given explicitly, so embedded NUL bytes stay part of the text.
    std::string text(reinterpret_cast<const char*>(data), size);
    remote->InitWithSdp(text, "");
    remote->GetSdp("fuzz");
    rtcpeer::SdpProcess local(exts, {opus, h264, rtx});
    local.SetOfferSdp(remote);
    local.GetSdp("fuzz");
    return 0;
}
