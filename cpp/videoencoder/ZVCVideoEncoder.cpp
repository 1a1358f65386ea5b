/*
 * Builds the encoder for the kind; any other kind leaves the holder empty, so get returns null.
 */
#include "videoencoder/ZVCVideoEncoder.h"

#include "videoencoder/ZVCHWVideoEncoder.h"
#include "videoencoder/ZVCSWVideoEncoder.h"

ZVCVideoEncoder::ZVCVideoEncoder(int kind) {
    if (kind == kHardware)
        encoder_.reset(new ZVCHWVideoEncoder());
    else if (kind == kSoftware)
        encoder_.reset(new ZVCSWVideoEncoder());
}
