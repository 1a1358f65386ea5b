// Our shader file format: a small header naming the shader's stage and
// uniforms, then GLSL text (README.md describes it).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bgfx/bgfx.h"

namespace bgfx {
namespace detail {

enum class ShaderStage { Vertex, Fragment };

// Uniforms whose values the layer fills in at every draw.
enum class Predefined {
    None,
    ViewRect,
    ViewTexel,
    View,
    InvView,
    Proj,
    InvProj,
    ViewProj,
    InvViewProj,
    Model,
    ModelView,
    ModelViewProj,
    AlphaRef4,
};

struct PredefinedInfo {
    const char* name;
    Predefined which;
    UniformType::Enum type;
};

// The predefined uniforms, by name; null when the name is not one.
const PredefinedInfo* findPredefined(const std::string& name);

struct ShaderUniform {
    std::string name;
    UniformType::Enum type;
    uint16_t num;
    Predefined predefined;
};

struct ShaderSource {
    ShaderStage stage = ShaderStage::Vertex;
    std::vector<ShaderUniform> uniforms;
    std::string body;
    uint32_t bodyFirstLine = 1;  // line number of the body in the file
};

constexpr uint32_t kMaxShaderBytes = 1u << 20;
constexpr size_t kMaxShaderUniforms = 64;
constexpr size_t kMaxUniformName = 64;
constexpr uint16_t kMaxUniformElements = 1024;

// Parses shader memory (the text ends at the first zero byte or at _size).
// Returns false with a message on anything that is not our format.
bool parseShaderSource(const uint8_t* _data, uint32_t _size, ShaderSource& _out,
                       std::string& _error);

// GLSL for the compiler: version line, the header's declarations, the body.
std::string buildGlsl(const ShaderSource& _src);

const char* glslTypeName(UniformType::Enum _type);

}  // namespace detail
}  // namespace bgfx
