// What the beauty passes share: the vertex programs of the passes that
// read two or three pictures (each input's coordinates pass on unchanged),
// their float uniforms, and the texel offsets of passes that sample their
// neighbours.
#pragma once

#include "filter/CBaseFilter.h"

inline constexpr char kTwoInputVertexShader[] =
    "attribute vec4 position;\n"
    "attribute vec4 inputTextureCoordinate;\n"
    "attribute vec4 inputTextureCoordinate2;\n"
    "varying vec2 textureCoordinate;\n"
    "varying vec2 textureCoordinate2;\n"
    "void main() {\n"
    "    gl_Position = position;\n"
    "    textureCoordinate = inputTextureCoordinate.xy;\n"
    "    textureCoordinate2 = inputTextureCoordinate2.xy;\n"
    "}\n";

inline constexpr char kThreeInputVertexShader[] =
    "attribute vec4 position;\n"
    "attribute vec4 inputTextureCoordinate;\n"
    "attribute vec4 inputTextureCoordinate2;\n"
    "attribute vec4 inputTextureCoordinate3;\n"
    "varying vec2 textureCoordinate;\n"
    "varying vec2 textureCoordinate2;\n"
    "varying vec2 textureCoordinate3;\n"
    "void main() {\n"
    "    gl_Position = position;\n"
    "    textureCoordinate = inputTextureCoordinate.xy;\n"
    "    textureCoordinate2 = inputTextureCoordinate2.xy;\n"
    "    textureCoordinate3 = inputTextureCoordinate3.xy;\n"
    "}\n";

// A float uniform of a pass that keeps its value: set before the pass's
// program exists, it is sent once the pass looks its location up, and
// again on every change (at the pass's next draw).
class CPassUniform {
public:
    CPassUniform(const char* name, float initial) : name_(name), value_(initial) {}

    // After the pass's program is linked.
    void lookUp(CBaseFilter& pass) {
        location_ = glGetUniformLocation(pass.program(), name_);
        if (location_ >= 0)
            pass.setUniformFloat(location_, value_);
    }
    void set(CBaseFilter& pass, float value) {
        value_ = value;
        if (location_ >= 0)
            pass.setUniformFloat(location_, value);
    }
    float value() const { return value_; }

private:
    const char* name_;
    float value_;
    GLint location_ = -1;
};

// A pass whose samples lie a size-dependent spacing apart.
template <class Base>
class CSpacedPass : public Base {
public:
    using Base::Base;
    float texelSpacing() const { return spacing_; }

protected:
    bool lookUpOffsets() {
        width_offset_.lookUp(*this);
        height_offset_.lookUp(*this);
        return true;
    }
    void sendOffsets(int width, int height, float spacing) {
        spacing_ = spacing;
        width_offset_.set(*this, spacing / static_cast<float>(width));
        height_offset_.set(*this, spacing / static_cast<float>(height));
    }

private:
    CPassUniform width_offset_{"texelWidthOffset", 0};
    CPassUniform height_offset_{"texelHeightOffset", 0};
    float spacing_ = 0;
};
