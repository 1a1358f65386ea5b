#pragma once

#include <functional>
#include <string>

#include "SimpleRenderer.h"

namespace glimr {

// The chain's wait point for the frame's recognition work: each render asks
// the wait condition, runs the wait action when it yields true, and hands its
// first input on unchanged. It never draws and loads no program. Render
// thread only; the condition may block it until the recognition is done.
class WaitAlignRenderer : public fusion::SimpleRenderer {
public:
    WaitAlignRenderer(fusion::FusionEngine* engine, const std::string& name);
    ~WaitAlignRenderer() override;

    bool init() override;
    // An empty condition, or an empty action after a true condition, throws
    // std::bad_function_call: the owner installs both before the first
    // render.
    void render() override;

    void setWaitCondition(std::function<bool()> condition);
    void setWaitAction(std::function<void()> action);

private:
    std::function<bool()> condition_;
    std::function<void()> action_;
};

}  // namespace glimr
