/*
 * Wraps what a render node sends to bgfx before a draw (uniforms, transforms and geometry buffers)
 * in objects whose set copies new values in and whose apply pushes them for the next draw. Uniform
 * kinds make their handle in the constructor, except the sampler, which makes it at its first
 * apply. The shared base destructor destroys any valid uniform handle. Geometry kinds make bgfx
 * buffers that reference the caller's memory without copying it, and free that memory at
 * destruction when given ownership.
 */
#include "Parameter.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace fusion {

namespace {

// Owned geometry comes from new[] of plain numbers (floats, 16-bit
// indices): its deallocation function frees it whatever the element type.
void freeOwned(const void* data) {
    ::operator delete[](const_cast<void*>(data));
}

}  // namespace

// Zeroes all 16 floats, then sets the diagonal: elements 0, 5, 10 and 15.
void identityMatrix(float* matrix) {
    std::memset(matrix, 0, 16 * sizeof(float));
    matrix[0] = matrix[5] = matrix[10] = matrix[15] = 1.0f;
}

UniformParameter::~UniformParameter() {
    if (bgfx::isValid(handle_))
        bgfx::destroy(handle_);
}

Vec4Parameter::Vec4Parameter(const std::string& name, float x, float y, float z, float w)
    : UniformParameter(name), values_{x, y, z, w} {
    handle_ = bgfx::createUniform(name_.c_str(), bgfx::UniformType::Vec4, 1);
}

void Vec4Parameter::apply() {
    bgfx::setUniform(handle_, values_.data(), 1);
}

Mat4Parameter::Mat4Parameter(const std::string& name, const float* matrix)
    : UniformParameter(name) {
    set(matrix);
    handle_ = bgfx::createUniform(name_.c_str(), bgfx::UniformType::Mat4, 1);
}

void Mat4Parameter::set(const float* matrix) {
    // Copies 16 floats, so matrix must point at no fewer than that.
    std::memcpy(values_.data(), matrix, sizeof(float) * values_.size());
}

void Mat4Parameter::apply() {
    bgfx::setUniform(handle_, values_.data(), 1);
}

ArrayParameter::ArrayParameter(const std::string& name, const float* values, int count)
    : UniformParameter(name), count4_(elementsFor(count)) {
    // Sized to whole vec4s and zeroed. Count 6 gives elementsFor 2, so 8 floats: set fills 6 and
    // the last 2 stay zero.
    values_.assign(size_t(count4_) * 4, 0.0f);
    set(values, count);
    handle_ = bgfx::createUniform(name_.c_str(), bgfx::UniformType::Vec4, count4_);
}

bool ArrayParameter::set(const float* values, int count) {
    // Any count needing the same element count passes: 5 to 8 all need 2 elements, so a uniform
    // made for 6 accepts 8 but not 9.
    if (elementsFor(count) != count4_)
        return false;
    // n is the count modulo 65536. The tail past n is zeroed first; with null values, the first n
    // floats keep their previous contents.
    const size_t n = uint16_t(count);
    std::fill(values_.begin() + std::ptrdiff_t(n), values_.end(), 0.0f);
    if (values != nullptr)
        std::memcpy(values_.data(), values, n * sizeof(float));
    return true;
}

void ArrayParameter::apply() {
    // The count here is in vec4 elements, not floats.
    bgfx::setUniform(handle_, values_.data(), count4_);
}

Texture2DParameter::Texture2DParameter(const std::string& name, TextureInfo texture, int stage)
    : UniformParameter(name), texture_(texture), stage_(stage) {}

void Texture2DParameter::apply() {
    if (!bgfx::isValid(handle_))
        handle_ = bgfx::createUniform(name_.c_str(), bgfx::UniformType::Sampler, 1);
    // stage is cut to 8 bits for the texture unit.
    bgfx::setTexture(uint8_t(stage_), handle_, texture_.handle, texture_.samplerFlags);
}

MVPParameter::MVPParameter(int viewId, const float* model, const float* view,
                           const float* projection) {
    set(viewId, model, view, projection);
}

void MVPParameter::set(int viewId, const float* model, const float* view, const float* projection) {
    viewId_ = viewId;
    std::memcpy(model_, model, sizeof(model_));
    std::memcpy(view_, view, sizeof(view_));
    std::memcpy(projection_, projection, sizeof(projection_));
}

// The model goes with the next draw only, while view and projection are set for the whole view id.
void MVPParameter::apply() {
    bgfx::setTransform(model_, 1);
    bgfx::setViewTransform(bgfx::ViewId(viewId_), view_, projection_);
}

ModelParameter::ModelParameter(const float* model) {
    set(model);
}

void ModelParameter::set(const float* model) {
    std::memcpy(model_, model, sizeof(model_));
}

void ModelParameter::apply() {
    bgfx::setTransform(model_, 1);
}

VertexParameter::VertexParameter(const void* vertices, uint32_t vertexBytes,
                                 const bgfx::VertexLayout& layout, const void* indices,
                                 uint32_t indexBytes, bool ownVertices, bool ownIndices)
    : vertices_(vertices),
      vertexBytes_(vertexBytes),
      layout_(layout),
      indices_(indices),
      indexBytes_(indexBytes),
      ownVertices_(ownVertices),
      ownIndices_(ownIndices) {
    // makeRef wraps the memory without copying it, so the pointers must stay valid while bgfx
    // reads them.
    vertexBuffer_ =
        bgfx::createVertexBuffer(bgfx::makeRef(vertices_, vertexBytes_), layout_, BGFX_BUFFER_NONE);
    indexBuffer_ = bgfx::createIndexBuffer(bgfx::makeRef(indices_, indexBytes_), BGFX_BUFFER_NONE);
}

// Each flag frees only its own block, so vertices and indices can be owned separately.
VertexParameter::~VertexParameter() {
    if (ownVertices_)
        freeOwned(vertices_);
    if (ownIndices_)
        freeOwned(indices_);
    if (bgfx::isValid(vertexBuffer_))
        bgfx::destroy(vertexBuffer_);
    if (bgfx::isValid(indexBuffer_))
        bgfx::destroy(indexBuffer_);
}

void VertexParameter::apply() {
    // Both bind to stream 0 for the next draw.
    bgfx::setVertexBuffer(0, vertexBuffer_);
    bgfx::setIndexBuffer(indexBuffer_);
}

VertexArrayParameter::VertexArrayParameter(const void* vertices, uint32_t vertexBytes,
                                           const bgfx::VertexLayout& layout, bool ownData)
    : vertices_(vertices), vertexBytes_(vertexBytes), layout_(layout), ownData_(ownData) {
    // A dynamic buffer, unlike VertexParameter's static one, made from a reference to the caller's
    // memory in the same way.
    buffer_ = bgfx::createDynamicVertexBuffer(bgfx::makeRef(vertices_, vertexBytes_), layout_,
                                              BGFX_BUFFER_NONE);
}

VertexArrayParameter::~VertexArrayParameter() {
    if (ownData_)
        freeOwned(vertices_);
    if (bgfx::isValid(buffer_))
        bgfx::destroy(buffer_);
}

void VertexArrayParameter::apply() {
    bgfx::setVertexBuffer(0, buffer_);
}

}  // namespace fusion
