/*
 * Loads effect resources through a file reader whose relative paths resolve under a process-wide
 * root holder. That holder is a function-local static that holds the resource root, the writer
 * root and the global reader, so roots must be set before relative paths are read. Plain buffers
 * come from one global allocator. Shaders are tried as ".bin" first and then as a deciphered
 * ".wmc". Textures pass through loadResource, which strips an "ENCR" container, and are then
 * decoded by bimg. Memory handed to bgfx by reference carries a release callback that frees it
 * once bgfx has consumed it.
 */
#include "ResourceManager.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "ResourceCrypto.h"
#include "quillon/Logger.h"

namespace {

// Our stand-in for the debugger's output channel, as the logger's default
// sink has it.
void debugOutput(int line, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Prints only while the variable is set to something other than an empty string or "0". Messages
// longer than 1023 characters are cut by vsnprintf.
void debugOutput(int line, const char* format, ...) {
    const char* enabled = std::getenv("PAVOK_DEBUG_OUTPUT");
    if (enabled == nullptr || enabled[0] == '\0' || std::strcmp(enabled, "0") == 0)
        return;
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    std::fprintf(stderr, "ResourceManager.cc(%d): %s\n", line, text);
}

// The caller passes the line number. The entry is built only when the logger lets the error level
// through.
void logFailedOpen(int line, const char* path) {
    qln::Logger& log = qln::Logger::GetInstance();
    if (log.Passes(kLogLevelError))
        log.Log(kLogLevelError, "ResourceManager", line, "glimr::GlimrFileReader::open", nullptr,
                "failed open: %s", path);
}

// Bytes of an open stream, the position left at the start.
int64_t streamLength(bx::FileReaderI* reader) {
    // The reader must already be open. A failed seek gives a negative length, which every caller
    // checks.
    const int64_t length = reader->seek(0, bx::Whence::End);
    reader->seek(0, bx::Whence::Begin);
    return length;
}

// The pointer is ignored because the container owns the pixel data, and freeing the whole
// container releases it. This serves as the bgfx release callback in loadTexture.
void releaseImage(void* /*ptr*/, void* userData) {
    bimg::imageFree(static_cast<bimg::ImageContainer*>(userData));
}

void releaseMalloc(void* ptr, void* /*userData*/) {
    std::free(ptr);
}

}  // namespace

namespace glimr {

// Opens the path joined with the resource root, so failures log the path actually tried and not
// the one asked for.
bool GlimrFileReader::open(const bx::FilePath& filePath, bx::Error* err) {
    const std::string resolved = resolveResourcePath(filePath.getCPtr());
    const bool ok = bx::FileReader::open(bx::FilePath(resolved.c_str()), err);
    if (!ok) {
        // The line tells a joined path from one taken as it is.
        const bool joined = resolved != filePath.getCPtr();
        logFailedOpen(joined ? 143 : 150, resolved.c_str());
    }
    return ok;
}

// Joins with the writer root, not the resource root, and does not use resolveResourcePath. For
// example, a root of "/tmp/out" and "a.png" open "/tmp/out/a.png".
bool GlimrFileWriter::open(const bx::FilePath& filePath, bool append, bx::Error* err) {
    const std::string& root = resourceRoot().writerRoot;
    if (filePath.isAbsolute() || root.empty())
        return bx::FileWriter::open(filePath, append, err);
    return bx::FileWriter::open(bx::FilePath(root + "/" + filePath.getCPtr()), append, err);
}

// Built on the first call, and C++ makes that first initialisation thread-safe. getFileReader
// hands out the reader it holds.
ResourceRoot& resourceRoot() {
    static ResourceRoot holder;
    return holder;
}

void setResourceRoot(const std::string& root) {
    ResourceRoot& holder = resourceRoot();
    // The address check skips assigning the holder's own string to itself.
    if (&root != &holder.resourceRoot)
        holder.resourceRoot = root;
}

void setWriterRoot(const std::string& root) {
    ResourceRoot& holder = resourceRoot();
    if (&root != &holder.writerRoot)
        holder.writerRoot = root;
}

// Joins with no "/" in between, unlike resolveResourcePath, so the root needs its own trailing
// separator: "res/" and "m.bin" give "res/m.bin".
std::string modelPath(const std::string& model) {
    return resourceRoot().resourceRoot + model;
}

}  // namespace glimr

// For example, root "res" and "shaders/glsl/a.bin" give "res/shaders/glsl/a.bin". "/x/a.bin" stays
// as it is.
std::string resolveResourcePath(const std::string& path) {
    const std::string& root = glimr::resourceRoot().resourceRoot;
    if (root.empty() || bx::FilePath(path.c_str()).isAbsolute())
        return path;
    return root + "/" + path;
}

bool shaderFileExists(bgfx::RendererType::Enum type, const std::string& name) {
    // Resolves the path the same way the reader would and tries the extensions in loadShader's
    // order. S_ISREG keeps a directory of that name from counting, and access checks that the file
    // is readable.
    const std::string prefix = resolveResourcePath(std::string(shaderDirectory(type)) + name);
    for (const char* extension : {".bin", ".wmc"}) {
        struct stat status;
        const std::string path = prefix + extension;
        if (::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
            ::access(path.c_str(), R_OK) == 0)
            return true;
    }
    return false;
}

glimr::GlimrFileReader* getFileReader() {
    return &glimr::resourceRoot().reader;
}

bx::AllocatorI* getAllocator() {
    static bx::DefaultAllocator allocator;
    return &allocator;
}

// Noop shares the dx9 folder.
const char* shaderDirectory(bgfx::RendererType::Enum type) {
    switch (type) {
        case bgfx::RendererType::Noop:
        case bgfx::RendererType::Direct3D9:
            return "shaders/dx9/";
        case bgfx::RendererType::Direct3D11:
        case bgfx::RendererType::Direct3D12:
            return "shaders/dx11/";
        case bgfx::RendererType::Gnm:
            return "shaders/pssl/";
        case bgfx::RendererType::Metal:
            return "shaders/metal/";
        case bgfx::RendererType::Nvn:
            return "shaders/nvn/";
        case bgfx::RendererType::OpenGLES:
            return "shaders/essl/";
        case bgfx::RendererType::OpenGL:
            return "shaders/glsl/";
        case bgfx::RendererType::Vulkan:
            return "shaders/spirv/";
        default:
            return "???";
    }
}

void* loadFile(bx::FileReaderI* reader, bx::AllocatorI* allocator, const char* path,
               uint32_t* size) {
    // Null arguments and open failures both leave *size at 0.
    if (reader == nullptr || allocator == nullptr || path == nullptr ||
        !bx::open(reader, bx::FilePath(path))) {
        debugOutput(__LINE__, "Failed to open: %s", path != nullptr ? path : "(null)");
        if (size != nullptr)
            *size = 0;
        return nullptr;
    }
    const int64_t length = streamLength(reader);
    // bx::read takes an int32 length, so larger files are refused rather than truncated.
    if (length < 0 || length > INT32_MAX) {
        bx::close(reader);
        debugOutput(__LINE__, "Failed to open: %s", path);
        if (size != nullptr)
            *size = 0;
        return nullptr;
    }
    // One byte more, so that an empty file still gets a buffer of its own.
    void* data = bx::alloc(allocator, size_t(length) + 1);
    const int32_t got = bx::read(reader, data, int32_t(length));
    bx::close(reader);
    // A short read frees the buffer and fails; partial data is never returned.
    if (got != int32_t(length)) {
        bx::free(allocator, data);
        debugOutput(__LINE__, "Failed to open: %s", path);
        if (size != nullptr)
            *size = 0;
        return nullptr;
    }
    if (size != nullptr)
        *size = uint32_t(length);
    return data;
}

void* loadFile(bx::FileReaderI* reader, const char* path, uint32_t* size) {
    return loadFile(reader, getAllocator(), path, size);
}

void* loadFile(const char* path, uint32_t* size) {
    return loadFile(getFileReader(), getAllocator(), path, size);
}

// Callers always get a buffer they can free with unloadImage, whether or not the file is a
// container.
void* loadResource(bx::FileReaderI* reader, const std::string& path, uint32_t* size) {
    uint32_t fileSize = 0;
    void* data = loadFile(reader, getAllocator(), path.c_str(), &fileSize);
    if (data == nullptr) {
        if (size != nullptr)
            *size = 0;
        return nullptr;
    }
    uint32_t plainSize = 0;
    void* plain = decryptEncrContainer(data, fileSize, &plainSize);
    // A file without the "ENCR" tag comes back as the same pointer, and the file buffer is passed
    // through.
    if (plain == data) {
        if (size != nullptr)
            *size = plainSize;
        return data;
    }
    // From here on the file buffer is no longer needed: either the plain bytes were produced in a
    // new C-allocator buffer, or decryption failed.
    bx::free(getAllocator(), data);
    if (plain == nullptr) {
        if (size != nullptr)
            *size = 0;
        return nullptr;
    }
    // Callers free what they get through the global allocator.
    void* copy = bx::alloc(getAllocator(), size_t(plainSize) + 1);
    std::memcpy(copy, plain, plainSize);
    // The plain bytes came from the C allocator, so they are freed with free() once copied.
    std::free(plain);
    if (size != nullptr)
        *size = plainSize;
    return copy;
}

// Unlike loadFile, the result is always zero-terminated, which text shaders and documents can rely
// on.
const bgfx::Memory* loadMemory(bx::FileReaderI* reader, const char* path) {
    if (reader == nullptr || path == nullptr || !bx::open(reader, bx::FilePath(path))) {
        debugOutput(__LINE__, "Failed to load %s.", path != nullptr ? path : "(null)");
        return nullptr;
    }
    const int64_t length = streamLength(reader);
    // Uses a bound one below loadFile's, so that length plus the terminating byte stays within
    // INT32_MAX.
    if (length < 0 || length >= INT32_MAX) {
        bx::close(reader);
        debugOutput(__LINE__, "Failed to load %s.", path);
        return nullptr;
    }
    const bgfx::Memory* mem = bgfx::alloc(uint32_t(length) + 1);
    if (mem == nullptr) {
        bx::close(reader);
        return nullptr;
    }
    const int32_t got = bx::read(reader, mem->data, int32_t(length));
    bx::close(reader);
    if (got != int32_t(length)) {
        // Memory from bgfx::alloc is only freed by a call that consumes it.
        std::memset(mem->data, 0, mem->size);
        debugOutput(__LINE__, "Failed to load %s.", path);
    }
    // The allocation is length + 1 bytes, so index length is its last byte.
    mem->data[length] = 0;
    return mem;
}

// *out is cleared first, so it is null on every failure path.
bool loadWmcMemory(bx::FileReaderI* reader, const char* path, const bgfx::Memory** out) {
    if (out == nullptr)
        return false;
    *out = nullptr;
    uint32_t size = 0;
    void* data = loadFile(reader, getAllocator(), path, &size);
    if (data == nullptr)
        return false;
    int plainSize = 0;
    // loadFile already caps files at INT32_MAX, and the guard keeps the cast to decryptWmc's int
    // length exact.
    void* plain = size > INT32_MAX ? nullptr : decryptWmc(data, int(size), wmcKey(), &plainSize);
    bx::free(getAllocator(), data);
    if (plain == nullptr) {
        debugOutput(__LINE__, "Failed to decrypt %s.", path);
        return false;
    }
    *out = bgfx::makeRef(plain, uint32_t(plainSize), releaseMalloc, nullptr);
    return *out != nullptr;
}

bgfx::ShaderHandle loadShader(bx::FileReaderI* reader, const char* name) {
    const std::string prefix = std::string(shaderDirectory(bgfx::getRendererType())) + name;
    const bgfx::Memory* mem = loadMemory(reader, (prefix + ".bin").c_str());
    // The ".wmc" file is read only when the ".bin" file could not be loaded at all.
    if (mem == nullptr && !loadWmcMemory(reader, (prefix + ".wmc").c_str(), &mem))
        return BGFX_INVALID_HANDLE;
    const bgfx::ShaderHandle shader = bgfx::createShader(mem);
    bgfx::setName(shader, name);
    return shader;
}

// Passing true lets the program destroy its shaders along with itself.
bgfx::ProgramHandle loadProgram(bx::FileReaderI* reader, const char* vertexName,
                                const char* fragmentName) {
    const bgfx::ShaderHandle vertex = loadShader(reader, vertexName);
    if (fragmentName == nullptr)
        return bgfx::createProgram(vertex, true);
    const bgfx::ShaderHandle fragment = loadShader(reader, fragmentName);
    return bgfx::createProgram(vertex, fragment, true);
}

bgfx::ProgramHandle loadProgram(const char* vertexName, const char* fragmentName) {
    return loadProgram(getFileReader(), vertexName, fragmentName);
}

// Plain files only. The file buffer is freed right after parsing, and the result is owned by the
// caller.
bimg::ImageContainer* imageLoad(bx::FileReaderI* reader, const char* path,
                                bgfx::TextureFormat::Enum format) {
    uint32_t size = 0;
    void* data = loadFile(reader, getAllocator(), path, &size);
    if (data == nullptr) {
        debugOutput(__LINE__, "Failed to load %s.", path != nullptr ? path : "(null)");
        return nullptr;
    }
    bimg::ImageContainer* image = bimg::imageParse(getAllocator(), data, size,
                                                   static_cast<bimg::TextureFormat::Enum>(format));
    bx::free(getAllocator(), data);
    return image;
}

bimg::ImageContainer* imageLoad(const char* path, bgfx::TextureFormat::Enum format) {
    return imageLoad(getFileReader(), path, format);
}

// Null is ignored. The pointer must come from the global allocator.
void unloadImage(void* ptr) {
    if (ptr != nullptr)
        bx::free(getAllocator(), ptr);
}

// loadResource handles "ENCR" containers, and every image is decoded to RGBA8.
bgfx::TextureHandle loadTexture(bx::FileReaderI* reader, const std::string& path, uint64_t flags,
                                bgfx::TextureInfo* info) {
    bgfx::TextureHandle handle = BGFX_INVALID_HANDLE;
    uint32_t size = 0;
    void* data = loadResource(reader, path, &size);
    if (data == nullptr)
        return handle;
    bimg::ImageContainer* image =
        bimg::imageParse(getAllocator(), data, size, bimg::TextureFormat::RGBA8);
    unloadImage(data);
    if (image == nullptr)
        return handle;

    // The image goes with the memory of the creation call that consumes
    // it: keep what the texture information needs.
    const auto format = static_cast<bgfx::TextureFormat::Enum>(image->m_format);
    // These fields are copied first because, once a creation call takes memory(), bgfx may free
    // the image through releaseImage at any time after.
    const bool hasMips = image->m_numMips > 1;
    const bool cubeMap = image->m_cubeMap;
    const uint16_t width = uint16_t(image->m_width);
    const uint16_t height = uint16_t(image->m_height);
    const uint16_t depth = uint16_t(image->m_depth);
    const uint16_t numLayers = image->m_numLayers;
    // The reference is made only inside the branch that creates a texture. In the last branch no
    // call takes the image, so it is freed there instead.
    auto memory = [image] {
        return bgfx::makeRef(image->m_data, image->m_size, releaseImage, image);
    };
    // A cube map takes only its width. A depth above 1 goes to a 3D texture, and everything else
    // to 2D if bgfx accepts the format and flags. For example, 256x256 with depth 1 and no cube
    // becomes a 2D texture.
    if (cubeMap) {
        handle = bgfx::createTextureCube(width, hasMips, numLayers, format, flags, memory());
    } else if (depth > 1) {
        handle = bgfx::createTexture3D(width, height, depth, hasMips, format, flags, memory());
    } else if (bgfx::isTextureValid(0, false, numLayers, format, flags)) {
        handle = bgfx::createTexture2D(width, height, hasMips, numLayers, format, flags, memory());
    } else {
        bimg::imageFree(image);
    }

    // Name and info are set only for a created texture.
    if (bgfx::isValid(handle)) {
        bgfx::setName(handle, path.c_str());
        if (info != nullptr)
            bgfx::calcTextureSize(*info, width, height, depth, cubeMap, hasMips, numLayers, format);
    }
    return handle;
}

bgfx::TextureHandle loadTexture(bx::FileReaderI* reader, const char* name, uint64_t flags,
                                uint8_t /*skip*/, bgfx::TextureInfo* info,
                                bimg::Orientation::Enum* /*orientation*/) {
    // A null name becomes an empty path, which then fails to open like any missing file.
    return loadTexture(reader, std::string(name != nullptr ? name : ""), flags, info);
}

bgfx::TextureHandle loadTexture(const char* name, uint64_t flags, uint8_t skip,
                                bgfx::TextureInfo* info, bimg::Orientation::Enum* orientation) {
    return loadTexture(getFileReader(), name, flags, skip, info, orientation);
}

bgfx::TextureHandle loadTexture(const char* name, bgfx::TextureInfo* info) {
    return loadTexture(name, 0, 0, info, nullptr);
}

bgfx::TextureHandle loadTexture(const glimr::GlimrResource& resource, uint64_t flags, uint8_t skip,
                                bgfx::TextureInfo* info, bimg::Orientation::Enum* orientation) {
    return loadTexture(getFileReader(), resource.path.c_str(), flags, skip, info, orientation);
}
