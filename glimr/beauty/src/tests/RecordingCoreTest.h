// The core object on the recording back end over our shaders, driven a
// grey frame at a time, for the beauty graphs' tests. Once started it shuts
// down at the end and checks that every texture went back before the kit
// did.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "CoreTestSupport.h"
#include "FilterManager.h"
#include "bgfx/recording.h"

class RecordingCoreTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (!started_)
            return;
        core.shutdown();
        for (const std::string& text : log.texts(kLogLevelWarning))
            EXPECT_EQ(text.find("still holds"), std::string::npos) << text;
    }
    // The core at this size with the root chain's effects (option 2).
    void start(int width = 64, int height = 36) {
        width_ = width;
        height_ = height;
        userData.chainOptions = 2;
        started_ = true;
        // The journal is the process's: a test sees only its own core's calls,
        // as when it runs alone.
        bgfx::recording::clear();
        ASSERT_TRUE(
            core.init(kRendererTypeNoop, uint32_t(width), uint32_t(height), &userData, nullptr));
    }
    // Shown at the picture's size unless a display size is given.
    void frame(int displayWidth = 0, int displayHeight = 0) {
        std::vector<uint8_t> pixels(size_t(width_) * size_t(height_) * 4, 0x80);
        core.update();
        core.setRawData(pixels.data(), width_, height_, kImageFormatBGRA, 0, 0, false);
        core.setDisplaySize(displayWidth > 0 ? displayWidth : width_,
                            displayHeight > 0 ? displayHeight : height_);
        core.render();
        core.requestOutput();
    }
    glimr::RootRenderChain& chain() { return *core.filterManager()->chain(); }
    // How many log lines are exactly `text`.
    int logged(const std::string& text) const {
        int n = 0;
        for (const glimr_test::LogLine& line : log.lines())
            n += line.text == text ? 1 : 0;
        return n;
    }

    core_test::ShaderRoot root;
    glimr_test::LogCapture log;
    GlimrUserData userData;
    glimr::Glimr core;

private:
    bool started_ = false;
    int width_ = 0;
    int height_ = 0;
};
