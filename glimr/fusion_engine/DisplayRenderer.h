#pragma once

#include "SimpleRenderer.h"

namespace fusion {

// Draws the final picture into the window's back buffer at the display
// size, whatever target the graph assigned (view 3).
class DisplayRenderer : public SimpleRenderer {
public:
    DisplayRenderer(FusionEngine* engine, const std::string& name);
    ~DisplayRenderer() override;

    void setInputs(const std::vector<FrameBuffer*>& inputs) override;
    void bindView() override;
    // Draws, unless the pass before drew this very input into the back
    // buffer itself (presentedBy).
    void render() override;

    // Keeps the picture's alpha (true) or draws it opaque (false), through
    // the first component of "u_param".
    void SetAlphaEnable(bool enable);
    void setDisplaySize(int width, int height);
    bool alphaEnabled() const { return alphaEnabled_; }

    // Whether a pass whose picture is `width` x `height` may draw it into
    // the back buffer in this pass's place: at the display size this pass
    // would copy it texel for texel, so the back buffer ends up the same.
    bool canBePresentedBy(int width, int height) const;
    // That pass drew `picture` (its own target, left undrawn) into the back
    // buffer this frame: the next render with it as input draws nothing.
    void presentedBy(const FrameBuffer* picture) { presented_ = picture; }

protected:
    // The display size: the picture is read at its texel centres when it has
    // that size.
    std::pair<int, int> drawnSize() const override;

private:
    int displayWidth_ = 0;
    int displayHeight_ = 0;
    bool alphaEnabled_ = true;
    const FrameBuffer* presented_ = nullptr;
};

}  // namespace fusion
