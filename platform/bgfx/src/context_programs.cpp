// Shaders, programs and uniforms: a program keeps its shaders alive, and a
// uniform lives while any host handle or shader names it.
#include "context.h"

#include <string>

#include "memory.h"

namespace bgfx {
namespace detail {

// Gives the byte size of one element of each uniform type, for example 36 for Mat3 and 64 for
// Mat4. 0 marks a type with no size, which createUniform uses to refuse it.
uint32_t uniformElementSize(UniformType::Enum type) {
    switch (type) {
        case UniformType::Sampler:
            return sizeof(int32_t);
        case UniformType::Vec4:
            return 4 * sizeof(float);
        case UniformType::Mat3:
            return 9 * sizeof(float);
        case UniformType::Mat4:
            return 16 * sizeof(float);
        default:
            return 0;
    }
}

// ---- shaders and programs -----------------------------------------------------------

UniformHandle Context::refUniform(const std::string& name, UniformType::Enum type, uint16_t num) {
    // Uniforms are shared by name. A second ref to a known name reuses its slot and adds a
    // reference instead of allocating, so host handles and shaders naming it all point at one
    // record.
    auto found = m_uniformByName.find(name);
    if (found != m_uniformByName.end()) {
        UniformRec* u = m_uniforms.get(found->second);
        // A larger type or more elements enlarge the uniform; the values
        // already set stay at the front.
        const UniformType::Enum newType = std::max(u->type, type);
        const uint16_t newNum = std::max(u->num, num);
        // std::max on the enum keeps whichever enumerator comes later, so widening follows the
        // enum's order. For example, Vec4 x2 met by Mat4 x1 becomes Mat4 x2, and the value grows
        // from 32 to 128 bytes, zero-filled at the end.
        if (newType != u->type || newNum != u->num) {
            u->type = newType;
            u->num = newNum;
            u->value.resize(size_t(uniformElementSize(newType)) * newNum, 0);
            // The version rises only when the type or count really changes, not on every ref.
            ++u->version;
        }
        // Each successful ref, new or shared, must be balanced by one unrefUniform.
        ++u->refs;
        return UniformHandle{found->second};
    }
    const uint16_t idx = m_uniforms.alloc();
    if (idx == kInvalidHandle) {
        LAYER_TRACE(*this, "too many uniforms (%u)", m_uniforms.capacity());
        return UniformHandle{kInvalidHandle};
    }
    UniformRec* u = m_uniforms.get(idx);
    u->name = name;
    u->type = type;
    u->num = num;
    u->refs = 1;
    // A new value is zero-filled, with element size times count bytes.
    u->value.assign(size_t(uniformElementSize(type)) * num, 0);
    m_uniformByName.emplace(name, idx);
    return UniformHandle{idx};
}

void Context::unrefUniform(uint16_t idx) {
    UniformRec* u = m_uniforms.get(idx);
    if (u == nullptr) {
        return;
    }
    // The record and its name entry go away together when the last reference drops, so a later ref
    // of the same name starts fresh.
    if (--u->refs == 0) {
        m_uniformByName.erase(u->name);
        m_uniforms.release(idx);
    }
}

ShaderHandle Context::createShader(const Memory* mem) {
    ShaderHandle handle{kInvalidHandle};
    if (mem == nullptr) {
        LAYER_TRACE(*this, "createShader without memory");
        record("createShader(null) -> 65535");
        return handle;
    }
    ShaderSource source;
    std::string error;
    const bool parsed = parseShaderSource(mem->data, mem->size, source, error);
    // The memory is released as soon as parsing ends, whether or not it succeeded. From here on
    // only the parsed source is used.
    releaseMemory(mem);
    if (!parsed) {
        LAYER_TRACE(*this, "createShader: %s", error.c_str());
        record("createShader() -> 65535");
        return handle;
    }
    const uint16_t idx = m_shaders.alloc();
    if (idx == kInvalidHandle) {
        LAYER_TRACE(*this, "too many shaders (%u)", m_shaders.capacity());
        return handle;
    }
    ShaderRec* shader = m_shaders.get(idx);
    shader->source = std::move(source);
    std::string log;
    if (!m_renderer->createShader(*shader, log)) {
        m_shaders.release(idx);
        // A compile failure is reported as fatal, yet the function still returns normally with the
        // invalid handle, after the slot has been returned.
        LAYER_FATAL(*this, Fatal::InvalidShader, "shader does not compile: " + log);
        record("createShader() -> 65535");
        return handle;
    }
    // Only uniforms the layer does not fill in itself take a reference. Each valid handle is
    // stored so maybeFreeShader can unref exactly these. A uniform that cannot get a slot is
    // skipped without a trace.
    for (const ShaderUniform& u : shader->source.uniforms) {
        if (u.predefined == Predefined::None) {
            const UniformHandle uh = refUniform(u.name, u.type, u.num);
            if (isValid(uh)) {
                shader->uniforms.push_back(uh);
            }
        }
    }
    handle.idx = idx;
    record("createShader() -> %u", idx);
    return handle;
}

void Context::setName(ShaderHandle h, const std::string& name) {
    if (ShaderRec* shader = m_shaders.get(h.idx)) {
        shader->name = name;
        record("setName(shader %u, %s)", h.idx, name.c_str());
    }
}

// A shader is freed only once the host has destroyed it and no program uses it. Both the shader
// and program destroy paths call this, so whichever comes last does the freeing.
void Context::maybeFreeShader(uint16_t idx) {
    ShaderRec* shader = m_shaders.get(idx);
    if (shader == nullptr || !shader->released || shader->programRefs != 0) {
        return;
    }
    for (UniformHandle u : shader->uniforms) {
        unrefUniform(u.idx);
    }
    m_renderer->destroyShader(*shader);
    m_shaders.release(idx);
}

void Context::destroy(ShaderHandle h) {
    ShaderRec* shader = m_shaders.get(h.idx);
    record("destroy(shader %u)", h.idx);
    if (shader == nullptr || shader->released) {
        LAYER_TRACE(*this, "destroy of shader %u, which does not exist", h.idx);
        return;
    }
    // If programs still use the shader, it stays alive, marked released, until the last such
    // program is destroyed.
    shader->released = true;
    maybeFreeShader(h.idx);
}

ProgramHandle Context::createProgram(ShaderHandle vsh, ShaderHandle fsh, bool destroyShaders) {
    ProgramHandle handle{kInvalidHandle};
    ShaderRec* vs = m_shaders.get(vsh.idx);
    ShaderRec* fs = m_shaders.get(fsh.idx);
    // Even on failure, destroyShaders is honoured, so shaders handed over with the program are
    // still destroyed. The fs != vs test keeps one shader passed as both from being destroyed
    // twice.
    auto giveUp = [&](const char* why) {
        LAYER_TRACE(*this, "createProgram: %s", why);
        record("createProgram(%u, %u) -> 65535", vsh.idx, fsh.idx);
        if (destroyShaders) {
            if (vs != nullptr && !vs->released)
                destroy(vsh);
            if (fs != nullptr && !fs->released && fs != vs)
                destroy(fsh);
        }
        return handle;
    };
    if (vs == nullptr || vs->released || fs == nullptr || fs->released) {
        return giveUp("a shader does not exist");
    }
    if (vs->source.stage != ShaderStage::Vertex || fs->source.stage != ShaderStage::Fragment) {
        return giveUp("needs a vertex and a fragment shader");
    }
    const uint16_t idx = m_programs.alloc();
    if (idx == kInvalidHandle) {
        return giveUp("too many programs");
    }
    ProgramRec* program = m_programs.get(idx);
    program->vs = vsh;
    program->fs = fsh;
    program->destroyShaders = destroyShaders;
    // Unnamed shaders show as "?". For example, a vertex shader named "a" with an unnamed fragment
    // shader gives "a+?".
    program->label =
        (vs->name.empty() ? "?" : vs->name) + "+" + (fs->name.empty() ? "?" : fs->name);
    std::string log;
    if (!m_renderer->createProgram(*program, *vs, *fs, log)) {
        // The program slot is returned first; giveUp then logs and, if asked, destroys the
        // shaders.
        m_programs.release(idx);
        LAYER_FATAL(*this, Fatal::InvalidShader, "program does not link: " + log);
        return giveUp("link failed");
    }
    // Shader use counts rise only after a successful link, so no failure path has to undo them.
    ++vs->programRefs;
    ++fs->programRefs;
    handle.idx = idx;
    record("createProgram(%u, %u) -> %u", vsh.idx, fsh.idx, idx);
    return handle;
}

void Context::destroy(ProgramHandle h) {
    ProgramRec* program = m_programs.get(h.idx);
    record("destroy(program %u)", h.idx);
    if (program == nullptr) {
        LAYER_TRACE(*this, "destroy of program %u, which does not exist", h.idx);
        return;
    }
    // The shader handles and the flag are copied out because the program record is released before
    // they are used.
    const ShaderHandle shaders[2] = {program->vs, program->fs};
    const bool destroyShaders = program->destroyShaders;
    m_renderer->destroyProgram(*program);
    m_programs.release(h.idx);
    for (ShaderHandle s : shaders) {
        ShaderRec* shader = m_shaders.get(s.idx);
        if (shader == nullptr) {
            continue;
        }
        --shader->programRefs;
        if (destroyShaders) {
            // With destroyShaders, the program's destroy also counts as the host's destroy of both
            // shaders. They are freed once no other program uses them.
            shader->released = true;
        }
        maybeFreeShader(s.idx);
    }
}

// ---- uniforms ---------------------------------------------------------------------------

UniformHandle Context::createUniform(const char* name, UniformType::Enum type, uint16_t num) {
    // A null name becomes empty and is then refused like any empty name.
    const std::string n = name != nullptr ? name : "";
    if (n.empty() || n.size() > kMaxUniformName || uniformElementSize(type) == 0) {
        LAYER_TRACE(*this, "createUniform: bad name or type");
        record("createUniform(%s, %d, %u) -> 65535", n.c_str(), int(type), num);
        return UniformHandle{kInvalidHandle};
    }
    // Names the layer fills in itself cannot be claimed by the host.
    if (findPredefined(n) != nullptr) {
        LAYER_TRACE(*this, "createUniform: %s is filled in by the layer", n.c_str());
        record("createUniform(%s, %d, %u) -> 65535", n.c_str(), int(type), num);
        return UniformHandle{kInvalidHandle};
    }
    // The count is clamped to 1..kMaxUniformElements, so 0 becomes 1. The record line still logs
    // the num that was asked for.
    const uint16_t elements = std::min<uint16_t>(std::max<uint16_t>(num, 1), kMaxUniformElements);
    const UniformHandle h = refUniform(n, type, elements);
    record("createUniform(%s, %d, %u) -> %u", n.c_str(), int(type), num, h.idx);
    return h;
}

void Context::destroy(UniformHandle h) {
    record("destroy(uniform %u)", h.idx);
    if (m_uniforms.get(h.idx) == nullptr) {
        LAYER_TRACE(*this, "destroy of uniform %u, which does not exist", h.idx);
        return;
    }
    // This drops only the host's reference; a shader naming the same uniform keeps it alive.
    unrefUniform(h.idx);
}

}  // namespace detail
}  // namespace bgfx
