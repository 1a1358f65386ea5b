// The beauty step of the OpenGL chain: one of three styles, each a small
// graph of GLSL passes that smooths skin, whitens and sharpens. Three levels
// from 0 to 9 drive them. Everything here runs on the GL thread; a level
// becomes uniform values that the passes send at their next draw.
//
// Every style creates its passes in InitFilter: a pass that does not
// initialise stays absent, and the style then hands pictures through.
#pragma once

#include <GL/glew.h>

#include <memory>

#include "filter/CBaseFilter.h"

class CBeautyInterface {
public:
    CBeautyInterface() = default;
    virtual ~CBeautyInterface() = default;
    CBeautyInterface(const CBeautyInterface&) = delete;
    CBeautyInterface& operator=(const CBeautyInterface&) = delete;

    // Creates and sizes every pass; false when one failed to initialise.
    virtual bool Init(int width, int height);
    // Resizes the passes when the picture size changed since the last call.
    virtual void checkSize(int width, int height);
    virtual void setBeautyLevel(int level) = 0;
    virtual void setWhitenessLevel(int level) = 0;
    virtual void setSharpnessLevel(int level) = 0;
    // The texture holding the processed picture (the input itself when the
    // style cannot draw).
    virtual GLuint onDrawTextureToTexture(GLuint input) = 0;
    // Releases and deletes every pass.
    virtual void UninitFilter() = 0;

    int width() const { return width_; }
    int height() const { return height_; }

protected:
    virtual bool InitFilter(int width, int height) = 0;

    // The fragment program a pass is built from; the pass's own unless a
    // derived class replaces it (so a failing compile can be provoked).
    virtual const char* subFilterFragment(const char* pass_name, const char* standard) const {
        (void)pass_name;
        return standard;
    }

    // Creates the pass when it is missing and initialises it; sizes it.
    // A pass that fails to initialise is released and left absent.
    template <class Pass>
    bool prepare(std::unique_ptr<Pass>& slot, int width, int height) {
        if (!slot) {
            auto pass =
                std::make_unique<Pass>(subFilterFragment(Pass::kName, Pass::kFragmentShader));
            if (!pass->Init()) {
                logInitFailed(Pass::kInitError);
                pass->Release();
                return false;
            }
            slot = std::move(pass);
        }
        slot->onOutputSizeChanged(width, height);
        return true;
    }

    template <class Pass>
    static void releasePass(std::unique_ptr<Pass>& slot) {
        if (slot)
            slot->Release();
        slot.reset();
    }

    int width_ = 0;
    int height_ = 0;

private:
    static void logInitFailed(const char* pass_error);
};

// Texel spacing of a box pass: wider steps on larger pictures, logged as
// each box pass chooses it.
float BoxTexelSpacing(int width, int height, float small_spacing);
