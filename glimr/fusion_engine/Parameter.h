#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "bgfx/bgfx.h"

namespace fusion {

// Fills a 16-float matrix with the identity.
void identityMatrix(float* matrix);

// A texture for a sampler.
struct TextureInfo {
    bgfx::TextureHandle handle = BGFX_INVALID_HANDLE;
    int width = 0;
    int height = 0;
    // Sampler flags for this binding; UINT32_MAX samples with the texture's
    // own.
    uint32_t samplerFlags = UINT32_MAX;
};

// What a render node hands to the graphics kit before a draw, under a name.
// A node keeps one object per name for its life: a setter called again
// updates the values in place (a uniform's handle is made once), and only
// a change of kind or of size makes a new one. Applied once per draw;
// destroyed when the node is released. Render thread only.
class Parameter {
public:
    virtual ~Parameter() = default;
    virtual void apply() = 0;
};

// A named uniform; the kit shares one handle per name and counts its users,
// so destroying drops one user.
class UniformParameter : public Parameter {
public:
    explicit UniformParameter(const std::string& name) : name_(name) {}
    ~UniformParameter() override;
    UniformParameter(const UniformParameter&) = delete;
    UniformParameter& operator=(const UniformParameter&) = delete;

protected:
    std::string name_;
    bgfx::UniformHandle handle_ = BGFX_INVALID_HANDLE;
};

class Vec4Parameter : public UniformParameter {
public:
    Vec4Parameter(const std::string& name, float x, float y, float z, float w);
    void set(float x, float y, float z, float w) { values_ = {x, y, z, w}; }
    void apply() override;

private:
    std::array<float, 4> values_;
};

class Mat4Parameter : public UniformParameter {
public:
    Mat4Parameter(const std::string& name, const float* matrix);
    void set(const float* matrix);
    void apply() override;

private:
    std::array<float, 16> values_{};
};

// Floats as an array of vec4 elements: (count + 3) / 4 of them, with the
// count taken modulo 65536. Lanes past the given floats are zero.
class ArrayParameter : public UniformParameter {
public:
    ArrayParameter(const std::string& name, const float* values, int count);
    // False, changing nothing, when the count needs another number of
    // elements than the uniform was made with.
    bool set(const float* values, int count);
    void apply() override;

    static uint16_t elementsFor(int count) { return uint16_t((uint16_t(count) + 3) / 4); }

private:
    std::vector<float> values_;
    uint16_t count4_;
};

// A sampler: its uniform is made at the first apply.
class Texture2DParameter : public UniformParameter {
public:
    Texture2DParameter(const std::string& name, TextureInfo texture, int stage);
    void set(TextureInfo texture, int stage) {
        texture_ = texture;
        stage_ = stage;
    }
    void apply() override;

private:
    TextureInfo texture_;
    int stage_;
};

class MVPParameter : public Parameter {
public:
    MVPParameter(int viewId, const float* model, const float* view, const float* projection);
    void set(int viewId, const float* model, const float* view, const float* projection);
    void apply() override;

private:
    float model_[16];
    float view_[16];
    float projection_[16];
    int viewId_ = 0;
};

class ModelParameter : public Parameter {
public:
    explicit ModelParameter(const float* model);
    void set(const float* model);
    void apply() override;

private:
    float model_[16];
};

// Geometry over the caller's memory (not copied): it must stay valid until
// the frame after the draw, or be handed over with the owns flags, in which
// case it is freed with delete (it must come from new of a single object).
class VertexParameter : public Parameter {
public:
    VertexParameter(const void* vertices, uint32_t vertexBytes, const bgfx::VertexLayout& layout,
                    const void* indices, uint32_t indexBytes, bool ownVertices, bool ownIndices);
    ~VertexParameter() override;
    void apply() override;

private:
    const void* vertices_;
    uint32_t vertexBytes_;
    bgfx::VertexLayout layout_;
    const void* indices_;
    uint32_t indexBytes_;
    bool ownVertices_;
    bool ownIndices_;
    bgfx::VertexBufferHandle vertexBuffer_ = BGFX_INVALID_HANDLE;
    bgfx::IndexBufferHandle indexBuffer_ = BGFX_INVALID_HANDLE;
};

// Vertices without indices, in a dynamic buffer.
class VertexArrayParameter : public Parameter {
public:
    VertexArrayParameter(const void* vertices, uint32_t vertexBytes,
                         const bgfx::VertexLayout& layout, bool ownData);
    ~VertexArrayParameter() override;
    void apply() override;

private:
    const void* vertices_;
    uint32_t vertexBytes_;
    bgfx::VertexLayout layout_;
    bool ownData_;
    bgfx::DynamicVertexBufferHandle buffer_ = BGFX_INVALID_HANDLE;
};

}  // namespace fusion
