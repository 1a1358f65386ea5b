#pragma once

#include <cstdint>
#include <string>

#include "bgfx/bgfx.h"

namespace fusion {

// Fills a 16-float matrix with the identity.
void identityMatrix(float* matrix);

// A texture for a sampler.
struct TextureInfo {
    bgfx::TextureHandle handle = BGFX_INVALID_HANDLE;
    int width = 0;
    int height = 0;
};

// What a render node hands to the graphics kit before a draw, under a name.
// Each object is made by a setter of the node, applied once per draw and
// destroyed when a newer one of the same name replaces it or the node is
// released. Render thread only.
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

protected:
    std::string name_;
    bgfx::UniformHandle handle_ = BGFX_INVALID_HANDLE;
};

class Vec4Parameter : public UniformParameter {
public:
    Vec4Parameter(const std::string& name, float x, float y, float z, float w);
    ~Vec4Parameter() override;
    void apply() override;

private:
    float* values_;
};

class Mat4Parameter : public UniformParameter {
public:
    Mat4Parameter(const std::string& name, const float* matrix);
    ~Mat4Parameter() override;
    void apply() override;

private:
    float* values_;
};

// Floats as an array of vec4 elements: (count + 3) / 4 of them, with the
// count taken modulo 65536. Lanes past the given floats are zero.
class ArrayParameter : public UniformParameter {
public:
    ArrayParameter(const std::string& name, const float* values, int count);
    ~ArrayParameter() override;
    void apply() override;

private:
    float* values_;
    uint16_t count4_;
};

// A sampler: its uniform is made at the first apply.
class Texture2DParameter : public UniformParameter {
public:
    Texture2DParameter(const std::string& name, TextureInfo texture, int stage);
    void apply() override;

private:
    TextureInfo texture_;
    int stage_;
};

class MVPParameter : public Parameter {
public:
    MVPParameter(int viewId, const float* model, const float* view, const float* projection);
    void apply() override;

private:
    float model_[16];
    float view_[16];
    float projection_[16];
    int viewId_;
};

class ModelParameter : public Parameter {
public:
    explicit ModelParameter(const float* model);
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
