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

    // Keeps the picture's alpha (true) or draws it opaque (false), through
    // the first component of "u_param".
    void SetAlphaEnable(bool enable);
    void setDisplaySize(int width, int height);

protected:
    // The display size: the picture is read at its texel centres when it has
    // that size.
    std::pair<int, int> drawnSize() const override;

private:
    int displayWidth_ = 0;
    int displayHeight_ = 0;
};

}  // namespace fusion
