// What the beauty passes share: the vertex programs of the passes that
// read two or three pictures (each input's coordinates pass on unchanged),
// their float uniforms, one pass template that builds a pass and looks its
// uniforms up, and the texel offsets of passes that sample their
// neighbours.
#pragma once

#include <initializer_list>
#include <vector>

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

// The vertex program of a pass over one, two or three inputs.
template <class Base>
struct CPassVertexShader;
template <>
struct CPassVertexShader<CBaseFilter> {
    static const char* source() { return CBaseFilter::kDefaultVertexShader; }
};
template <>
struct CPassVertexShader<CBaseTwoInputFilter> {
    static const char* source() { return kTwoInputVertexShader; }
};
template <>
struct CPassVertexShader<CBaseThreeInputFilter> {
    static const char* source() { return kThreeInputVertexShader; }
};

// One shader pass over `Base` (one, two or three inputs): a fragment
// program on the inputs' vertex program (unless the pass brings its own).
// The uniforms a pass keeps are looked up once its program is linked, in
// the order they were kept.
template <class Base>
class CPass : public Base {
public:
    explicit CPass(const char* fragment, const char* vertex = CPassVertexShader<Base>::source())
        : Base(vertex, fragment) {}

    bool onInit() override {
        if (!Base::onInit())
            return false;
        for (CPassUniform* uniform : uniforms_)
            uniform->lookUp(*this);
        return true;
    }

protected:
    // Members of the pass itself: they live as long as it does.
    void keepUniforms(std::initializer_list<CPassUniform*> uniforms) {
        uniforms_.insert(uniforms_.end(), uniforms);
    }

private:
    std::vector<CPassUniform*> uniforms_;
};

// A pass whose samples lie a size-dependent spacing apart: each output size
// sends the texel offsets of the spacing the pass chooses for it.
template <class Base>
class CSpacedPass : public CPass<Base> {
public:
    explicit CSpacedPass(const char* fragment,
                         const char* vertex = CPassVertexShader<Base>::source())
        : CPass<Base>(fragment, vertex) {
        this->keepUniforms({&width_offset_, &height_offset_});
    }
    float texelSpacing() const { return spacing_; }

    void onOutputSizeChanged(int width, int height) override {
        Base::onOutputSizeChanged(width, height);
        spacing_ = spacingAt(width, height);
        width_offset_.set(*this, spacing_ / static_cast<float>(width));
        height_offset_.set(*this, spacing_ / static_cast<float>(height));
    }

protected:
    // The spacing at this output size, in texels.
    virtual float spacingAt(int width, int height) const = 0;

private:
    CPassUniform width_offset_{"texelWidthOffset", 0};
    CPassUniform height_offset_{"texelHeightOffset", 0};
    float spacing_ = 0;
};
