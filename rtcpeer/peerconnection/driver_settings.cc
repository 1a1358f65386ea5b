#include "peerconnection/driver_settings.h"

#include "sdp/sdp_info.h"

namespace rtcpeer {

void FillDriverParams(PeerConnectionInitializeParam* param, uint32_t log_level) {
    param->SetLogLevel(log_level);
    param->SetIceTimeoutMs(10000);
    param->SetVideoNackLen(8192);
    param->SetAudioNackLen(1024);
    param->SetMaxWaitMs(2000);
    param->SetMaxNack(10);
    param->AddAudioExtMap(1, "urn:ietf:params:rtp-hdrext:ssrc-audio-level");
    param->AddVideoExtMap(4, "urn:3gpp:video-orientation");
    param->AddAudioCodec("opus", 111, 2, 48000, {"nack"}, {});
    param->AddVideoCodec("H264", 102, 2, 90000, {"nack", "nack pli", "ccm fir", "goog-remb"},
                         {{"packetization-mode", "1"},
                          {"level-asymmetry-allowed", "1"},
                          {"profile-level-id", "42001f"}});
}

OfferOptions DriverOfferOptions() {
    OfferOptions options;
    options.receive_video = 1;
    options.receive_audio = 1;
    options.option_words[0] = 65537;
    options.option_words[1] = 1;
    options.option_words[2] = 0;
    options.net_type = 0;
    options.host_address = "127.0.0.1";
    options.port = 8000;
    options.ice_lite = 0;
    options.dtls_role = kSetupPassive;
    return options;
}

}  // namespace rtcpeer
