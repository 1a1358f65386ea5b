// Shader files are resources on disk: any bytes must parse or be refused.
#include <cstddef>
#include <cstdint>
#include <string>

#include "shader_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > UINT32_MAX) {
        return 0;
    }
    bgfx::detail::ShaderSource source;
    std::string error;
    if (bgfx::detail::parseShaderSource(data, uint32_t(size), source, error)) {
        const std::string glsl = bgfx::detail::buildGlsl(source);
        (void)glsl;
    }
    return 0;
}
