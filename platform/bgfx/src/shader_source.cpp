/*
 * Parses a small text shader format: a first line naming the stage, a header of uniform
 * declarations closed by '---', then a GLSL body. It also rebuilds that format into plain GLSL.
 * parseShaderSource splits the text into lines and passes each header line to parseUniformLine,
 * which checks the type, array size and name and tags names found in the predefined table.
 * parseShaderSource itself rejects repeated names and too many uniforms. buildGlsl then puts a
 * version line and the collected declarations ahead of the body, with a #line directive so the
 * body keeps its original line numbers.
 */
#include "shader_source.h"

#include <cstring>

namespace bgfx {
namespace detail {
namespace {

// Names that parseUniformLine marks as predefined; a header may declare one only with exactly the
// listed type and no array size.
const PredefinedInfo kPredefined[] = {
    {"u_viewRect", Predefined::ViewRect, UniformType::Vec4},
    {"u_viewTexel", Predefined::ViewTexel, UniformType::Vec4},
    {"u_view", Predefined::View, UniformType::Mat4},
    {"u_invView", Predefined::InvView, UniformType::Mat4},
    {"u_proj", Predefined::Proj, UniformType::Mat4},
    {"u_invProj", Predefined::InvProj, UniformType::Mat4},
    {"u_viewProj", Predefined::ViewProj, UniformType::Mat4},
    {"u_invViewProj", Predefined::InvViewProj, UniformType::Mat4},
    {"u_model", Predefined::Model, UniformType::Mat4},
    {"u_modelView", Predefined::ModelView, UniformType::Mat4},
    {"u_modelViewProj", Predefined::ModelViewProj, UniformType::Mat4},
    {"u_alphaRef4", Predefined::AlphaRef4, UniformType::Vec4},
};

struct TypeName {
    const char* glsl;
    UniformType::Enum type;
};

// Accepted type names, searched by name while parsing and by enum in glslTypeName; a type absent
// here cannot be parsed and prints as '?'.
const TypeName kTypes[] = {
    {"sampler2D", UniformType::Sampler},
    {"vec4", UniformType::Vec4},
    {"mat3", UniformType::Mat3},
    {"mat4", UniformType::Mat4},
};

const char kMagic[] = "pavok-shader";
const char kEndOfHeader[] = "---";

bool isIdentStart(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool isIdentChar(char c) {
    return isIdentStart(c) || (c >= '0' && c <= '9');
}

// Splits on spaces and tabs only and drops empty runs: 'uniform  vec4\tu_c;' gives three tokens,
// while any other whitespace stays inside a token.
std::vector<std::string> tokens(const std::string& line) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : line) {
        if (c == ' ' || c == '\t') {
            if (!cur.empty()) {
                out.push_back(cur);
                cur.clear();
            }
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty()) {
        out.push_back(cur);
    }
    return out;
}

// "uniform TYPE NAME;" or "uniform TYPE NAME[N];"
bool parseUniformLine(const std::string& line, ShaderUniform& out, std::string& error) {
    std::vector<std::string> t = tokens(line);
    // The semicolon must be attached to the name, so 'uniform vec4 a ;' has four tokens and fails.
    if (t.size() != 3 || t[0] != "uniform" || t[2].empty() || t[2].back() != ';') {
        error = "expected 'uniform TYPE NAME;' but found '" + line + "'";
        return false;
    }
    const TypeName* type = nullptr;
    for (const TypeName& candidate : kTypes) {
        if (t[1] == candidate.glsl) {
            type = &candidate;
        }
    }
    if (type == nullptr) {
        error = "unsupported uniform type '" + t[1] + "'";
        return false;
    }
    std::string decl = t[2].substr(0, t[2].size() - 1);
    uint32_t num = 1;
    const size_t bracket = decl.find('[');
    if (bracket != std::string::npos) {
        // Needs a closing bracket with at least one character inside: for 'a[]' the bracket is at
        // 1 and the size is 3, and 1 + 2 >= 3 rejects it, while 'a[4]' passes.
        if (decl.back() != ']' || bracket + 2 >= decl.size()) {
            error = "bad array size in '" + line + "'";
            return false;
        }
        const std::string count = decl.substr(bracket + 1, decl.size() - bracket - 2);
        num = 0;
        for (char c : count) {
            // Testing the limit before each multiply stops a long digit string as soon as the
            // running value passes kMaxUniformElements.
            if (c < '0' || c > '9' || num > kMaxUniformElements) {
                error = "bad array size in '" + line + "'";
                return false;
            }
            num = num * 10 + uint32_t(c - '0');
        }
        // Zero-length and sampler arrays are refused; the resize below leaves only the name, so
        // 'u_bones[32]' becomes 'u_bones'.
        if (num == 0 || num > kMaxUniformElements || type->type == UniformType::Sampler) {
            error = "bad array size in '" + line + "'";
            return false;
        }
        decl.resize(bracket);
    }
    if (decl.empty() || decl.size() > kMaxUniformName || !isIdentStart(decl[0])) {
        error = "bad uniform name in '" + line + "'";
        return false;
    }
    for (char c : decl) {
        if (!isIdentChar(c)) {
            error = "bad uniform name in '" + line + "'";
            return false;
        }
    }
    if (decl.compare(0, 3, "gl_") == 0) {
        error = "reserved uniform name '" + decl + "'";
        return false;
    }
    out.name = decl;
    out.type = type->type;
    out.num = uint16_t(num);
    out.predefined = Predefined::None;
    // out is already filled when this check fails, so a false result can leave out holding the
    // rejected uniform.
    if (const PredefinedInfo* info = findPredefined(decl)) {
        if (info->type != out.type || num != 1) {
            error = "predefined uniform '" + decl + "' must be declared as " +
                    glslTypeName(info->type) + " without array size";
            return false;
        }
        out.predefined = info->which;
    }
    return true;
}

}  // namespace

// Exact, case-sensitive linear search returning a pointer into the static table, or nullptr.
const PredefinedInfo* findPredefined(const std::string& name) {
    for (const PredefinedInfo& info : kPredefined) {
        if (name == info.name) {
            return &info;
        }
    }
    return nullptr;
}

const char* glslTypeName(UniformType::Enum _type) {
    for (const TypeName& t : kTypes) {
        if (t.type == _type) {
            return t.glsl;
        }
    }
    return "?";
}

bool parseShaderSource(const uint8_t* _data, uint32_t _size, ShaderSource& _out,
                       std::string& _error) {
    // Resetting first means a failed parse leaves no uniforms from an earlier call in _out.
    _out = ShaderSource();
    if (_data == nullptr || _size == 0) {
        _error = "no shader data";
        return false;
    }
    if (_size > kMaxShaderBytes) {
        _error = "shader larger than 1 MiB";
        return false;
    }
    // The text ends at the first zero byte, so anything after an embedded NUL is ignored.
    const void* zero = std::memchr(_data, 0, _size);
    const size_t length =
        zero != nullptr ? size_t(static_cast<const uint8_t*>(zero) - _data) : _size;
    const std::string text(reinterpret_cast<const char*>(_data), length);

    size_t pos = 0;
    uint32_t lineNumber = 0;
    // Yields lines without '\n' or a trailing '\r' and counts them from 1; on a last line with no
    // newline, pos lands one past the end, which the size check still catches.
    auto nextLine = [&](std::string& line) {
        if (pos >= text.size()) {
            return false;
        }
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) {
            end = text.size();
        }
        line = text.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        pos = end + 1;
        ++lineNumber;
        return true;
    };

    std::string line;
    if (!nextLine(line)) {
        _error = "empty shader";
        return false;
    }
    std::vector<std::string> first = tokens(line);
    if (first.size() != 3 || first[0] != kMagic || first[1] != "1" ||
        (first[2] != "vertex" && first[2] != "fragment")) {
        _error =
            "not a shader of this layer (first line must be 'pavok-shader 1 vertex' or "
            "'pavok-shader 1 fragment')";
        return false;
    }
    _out.stage = first[2] == "vertex" ? ShaderStage::Vertex : ShaderStage::Fragment;

    bool ended = false;
    while (nextLine(line)) {
        std::vector<std::string> t = tokens(line);
        // Blank lines and lines whose first token starts with // are skipped but still counted.
        if (t.empty() || t[0].compare(0, 2, "//") == 0) {
            continue;
        }
        if (t.size() == 1 && t[0] == kEndOfHeader) {
            ended = true;
            break;
        }
        ShaderUniform uniform;
        if (!parseUniformLine(line, uniform, _error)) {
            _error = "line " + std::to_string(lineNumber) + ": " + _error;
            return false;
        }
        // Repeats are checked before the count limit, so a repeated name is reported even when the
        // list is full.
        for (const ShaderUniform& seen : _out.uniforms) {
            if (seen.name == uniform.name) {
                _error = "line " + std::to_string(lineNumber) + ": uniform '" + uniform.name +
                         "' named twice";
                return false;
            }
        }
        if (_out.uniforms.size() >= kMaxShaderUniforms) {
            _error = "more than 64 uniforms";
            return false;
        }
        _out.uniforms.push_back(uniform);
    }
    if (!ended) {
        _error = "header has no '---' line";
        return false;
    }
    _out.body = pos < text.size() ? text.substr(pos) : std::string();
    _out.bodyFirstLine = lineNumber + 1;
    return true;
}

std::string buildGlsl(const ShaderSource& _src) {
    // Declarations follow header order, with an array suffix only when num exceeds 1, e.g.
    // 'uniform mat4 u_bones[32];'.
    std::string glsl = "#version 450 core\n";
    for (const ShaderUniform& u : _src.uniforms) {
        glsl += "uniform ";
        glsl += glslTypeName(u.type);
        glsl += ' ';
        glsl += u.name;
        if (u.num > 1) {
            glsl += '[' + std::to_string(u.num) + ']';
        }
        glsl += ";\n";
    }
    // Renumbers the body so compiler messages point at lines of the source file rather than the
    // generated prefix.
    glsl += "#line " + std::to_string(_src.bodyFirstLine) + "\n";
    glsl += _src.body;
    glsl += '\n';
    return glsl;
}

}  // namespace detail
}  // namespace bgfx
