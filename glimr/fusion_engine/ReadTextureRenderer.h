#pragma once

#include "SimpleRenderer.h"

namespace fusion {

// Copies the picture, scaled to the read size, into an RGBA8 target that
// the CPU can read back, and passes the picture on unchanged.
class ReadTextureRenderer : public SimpleRenderer {
public:
    ReadTextureRenderer(FusionEngine* engine, const std::string& name);
    ~ReadTextureRenderer() override;

    bool init() override;
    void render() override;
    void bindView() override;

    // Keeps the target while the size stays; takes another otherwise.
    void setReadSize(int width, int height);
    std::pair<int, int> getReadSize() const { return {readWidth_, readHeight_}; }
    // Asks the kit to copy the target into `destination` (read width x read
    // height x 4 bytes, R, G, B, A, rows top first) during a later frame.
    // Always true.
    bool read(void* destination);

    FrameBuffer* target() const { return target_.get(); }

private:
    int readWidth_ = 0;
    int readHeight_ = 0;
    FrameBufferRef target_;
};

}  // namespace fusion
