// The holder the capture-and-encode object shares: kind 1 makes the
// hardware encoder, 2 the software encoder, any other kind nothing.
#pragma once

#include <memory>

#include "videoencoder/ZVIVideoEncoder.h"

class ZVCVideoEncoder {
public:
    enum Kind { kHardware = 1, kSoftware = 2 };
    explicit ZVCVideoEncoder(int kind);
    ZVCVideoEncoder(const ZVCVideoEncoder&) = delete;
    ZVCVideoEncoder& operator=(const ZVCVideoEncoder&) = delete;

    // Null for an unknown kind.
    ZVIVideoEncoder* get() const { return encoder_.get(); }

private:
    std::unique_ptr<ZVIVideoEncoder> encoder_;
};
