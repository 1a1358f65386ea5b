// The parameters of one session. The creator fills them through the virtual
// setters and hands them to the factory, which copies what it needs.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/session_records.h"

namespace rtcpeer {

// Abstract setter surface for the session parameters, so a creator can fill them through a pointer
// to this interface; the concrete class below keeps each value in a public field.
class PeerInitializeParamInterface {
public:
    virtual ~PeerInitializeParamInterface() = default;
    virtual void SetVideoNackLen(uint32_t len) = 0;
    virtual void SetAudioNackLen(uint32_t len) = 0;
    virtual void SetMaxWaitMs(uint32_t ms) = 0;
    virtual void SetMaxNack(uint32_t count) = 0;
    virtual void SetIceTimeoutMs(uint32_t ms) = 0;
    virtual void SetCertFile(const std::string& path) = 0;
    virtual void SetKeyFile(const std::string& path) = 0;
    virtual void SetLogLevel(uint32_t level) = 0;
    // The Add methods append instead of replacing, so the order of calls becomes the order of the
    // offered lists and a repeated id or payload type is kept twice.
    virtual void AddVideoExtMap(int32_t id, const std::string& uri) = 0;
    virtual void AddAudioExtMap(int32_t id, const std::string& uri) = 0;
    virtual void AddAudioCodec(const std::string& name, int32_t payload_type, int32_t channels,
                               uint32_t clock_rate, const std::vector<std::string>& feedback,
                               const std::map<std::string, std::string>& format_params) = 0;
    virtual void AddVideoCodec(const std::string& name, int32_t payload_type, int32_t channels,
                               uint32_t clock_rate, const std::vector<std::string>& feedback,
                               const std::map<std::string, std::string>& format_params) = 0;
    virtual void SetDumpMask(uint32_t mask) = 0;
    virtual void SetUseSdes(uint8_t use) = 0;
    virtual void SetUseAvpf(uint8_t use) = 0;
    virtual void SetUseBitRateEtimator(uint8_t use) = 0;
};

// Holds every setting in a public field whose default comes from its initializer, so the factory
// reads the fields directly; a setter never called leaves that default in place.
class PeerConnectionInitializeParam : public PeerInitializeParamInterface {
public:
    PeerConnectionInitializeParam() = default;

    // Each setter only stores its argument: there is no range check, so zero or any other value is
    // kept as given, and a second call overwrites the first.
    void SetVideoNackLen(uint32_t len) override { video_nack_len = len; }
    void SetAudioNackLen(uint32_t len) override { audio_nack_len = len; }
    void SetMaxWaitMs(uint32_t ms) override { max_wait_ms = ms; }
    void SetMaxNack(uint32_t count) override { max_nack = count; }
    void SetIceTimeoutMs(uint32_t ms) override { ice_timeout_ms = ms; }
    void SetCertFile(const std::string& path) override { cert_file = path; }
    void SetKeyFile(const std::string& path) override { key_file = path; }
    void SetLogLevel(uint32_t level) override { log_level = level; }
    void AddVideoExtMap(int32_t id, const std::string& uri) override;
    void AddAudioExtMap(int32_t id, const std::string& uri) override;
    void AddAudioCodec(const std::string& name, int32_t payload_type, int32_t channels,
                       uint32_t clock_rate, const std::vector<std::string>& feedback,
                       const std::map<std::string, std::string>& format_params) override;
    void AddVideoCodec(const std::string& name, int32_t payload_type, int32_t channels,
                       uint32_t clock_rate, const std::vector<std::string>& feedback,
                       const std::map<std::string, std::string>& format_params) override;
    void SetDumpMask(uint32_t mask) override { dump_mask = mask; }
    void SetUseSdes(uint8_t use) override { use_sdes = use; }
    void SetUseAvpf(uint8_t use) override { use_avpf = use; }
    void SetUseBitRateEtimator(uint8_t use) override { use_bit_rate_estimator = use; }

    uint32_t video_nack_len = 4096;  // receive-queue length of a video channel (packets)
    uint32_t audio_nack_len = 1024;
    uint32_t max_wait_ms = 2000;  // longest wait for a missing packet
    uint32_t max_nack = 10;       // NACKs sent for one missing packet at most
    uint32_t ice_timeout_ms = 30000;
    uint32_t dump_mask = 0;
    uint32_t log_level = 0;
    // The three use flags are bytes stored exactly as given and are zero unless a setter is
    // called.
    uint8_t use_sdes = 0;
    uint8_t use_avpf = 0;
    uint8_t use_bit_rate_estimator = 0;
    std::vector<ExtMap> ext_maps;  // offered, in the order added
    std::vector<RtpMap> codecs;    // offered, audio and video mixed, in the order added
    std::string cert_file;
    std::string key_file;  // with either path empty a self-signed certificate is made

private:
    // Shared body of AddAudioCodec and AddVideoCodec, which differ only in passing kMediaAudio or
    // kMediaVideo; it builds one RtpMap, sets its feedback list and format parameters, and appends
    // it to codecs.
    void AddCodec(int32_t media_kind, const std::string& name, int32_t payload_type,
                  int32_t channels, uint32_t clock_rate, const std::vector<std::string>& feedback,
                  const std::map<std::string, std::string>& format_params);
};

}  // namespace rtcpeer
