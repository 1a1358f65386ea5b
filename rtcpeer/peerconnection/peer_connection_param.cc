/*
 * Fills the two offer lists of the session parameters. Each header-extension id and URI is
 * appended to ext_maps, tagged with its media kind. Each codec is built into an RtpMap carrying
 * its feedback names and format parameters, then appended to codecs. The audio and video adders
 * differ only in the kind they pass to the shared AddCodec, so both kinds land in one list in call
 * order. Nothing here checks for a repeated id or payload type.
 */
#include "peerconnection/peer_connection_param.h"

namespace rtcpeer {

void PeerConnectionInitializeParam::AddVideoExtMap(int32_t id, const std::string& uri) {
    ext_maps.emplace_back(id, uri, kMediaVideo);
}

void PeerConnectionInitializeParam::AddAudioExtMap(int32_t id, const std::string& uri) {
    ext_maps.emplace_back(id, uri, kMediaAudio);
}

void PeerConnectionInitializeParam::AddAudioCodec(
    const std::string& name, int32_t payload_type, int32_t channels, uint32_t clock_rate,
    const std::vector<std::string>& feedback,
    const std::map<std::string, std::string>& format_params) {
    AddCodec(kMediaAudio, name, payload_type, channels, clock_rate, feedback, format_params);
}

void PeerConnectionInitializeParam::AddVideoCodec(
    const std::string& name, int32_t payload_type, int32_t channels, uint32_t clock_rate,
    const std::vector<std::string>& feedback,
    const std::map<std::string, std::string>& format_params) {
    AddCodec(kMediaVideo, name, payload_type, channels, clock_rate, feedback, format_params);
}

void PeerConnectionInitializeParam::AddCodec(
    int32_t media_kind, const std::string& name, int32_t payload_type, int32_t channels,
    uint32_t clock_rate, const std::vector<std::string>& feedback,
    const std::map<std::string, std::string>& format_params) {
    // The constructor takes payload type, name, clock rate, kind and channels in that order, which
    // is not the order of this method's own arguments; feedback and format parameters are set
    // afterwards.
    RtpMap codec(payload_type, name, clock_rate, media_kind, channels);
    codec.feedback = feedback;
    codec.format_params = format_params;
    codecs.push_back(std::move(codec));
}

}  // namespace rtcpeer
