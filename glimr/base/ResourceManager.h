#pragma once

#include <cstdint>
#include <string>

#include "GlimrResourceRecord.h"
#include "GlimrResourceRoot.h"
#include "bgfx/bgfx.h"
#include "bimg/decode.h"
#include "bx/allocator.h"
#include "bx/file.h"

// Loaders of effect resources: whole files, shaders of the running graphics
// back end (".bin", then the encrypted ".wmc"), programs, images and
// textures. They read through a file reader (the global one unless given),
// so relative paths resolve under the resource root. Missing files are
// reported by the reader's log and once more on the debug output (standard
// error while PAVOK_DEBUG_OUTPUT is set).

// The global reader of the root holder (render thread only; background
// loaders make readers of their own).
glimr::GlimrFileReader* getFileReader();
// One process-wide allocator for every loader buffer; thread-safe.
bx::AllocatorI* getAllocator();

// "shaders/<back end>/" for a renderer type ("???" for unknown types).
const char* shaderDirectory(bgfx::RendererType::Enum type);

// The file the reader opens for a relative resource path: root + "/" +
// path; an absolute path, or any path while the root is empty, as it is.
std::string resolveResourcePath(const std::string& path);
// Whether loadShader would find the shader of this back end under the
// resource root (its ".bin" or ".wmc" file is a readable file), asked
// without opening it and without a log line: for the start-up's check that
// the root is the SDK's resource folder at all.
bool shaderFileExists(bgfx::RendererType::Enum type, const std::string& name);

// Whole file in a buffer of `allocator`; null (and *size 0) on failure.
void* loadFile(bx::FileReaderI* reader, bx::AllocatorI* allocator, const char* path,
               uint32_t* size);
void* loadFile(bx::FileReaderI* reader, const char* path, uint32_t* size);
void* loadFile(const char* path, uint32_t* size);
// loadFile, then the plain data of an "ENCR" container when the file is
// one. The result comes from the global allocator in every case; null for a
// file of fewer than 12 bytes and for a damaged container.
void* loadResource(bx::FileReaderI* reader, const std::string& path, uint32_t* size);
// Whole file plus a terminating zero byte, in memory from bgfx::alloc.
const bgfx::Memory* loadMemory(bx::FileReaderI* reader, const char* path);
// A ".wmc" file, deciphered with the ".wmc" key setting, handed to bgfx by
// reference (freed once bgfx has consumed it).
bool loadWmcMemory(bx::FileReaderI* reader, const char* path, const bgfx::Memory** out);
// The invalid handle when neither file can be read.
bgfx::ShaderHandle loadShader(bx::FileReaderI* reader, const char* name);
// Without a fragment name the vertex shader is taken as a compute shader.
bgfx::ProgramHandle loadProgram(bx::FileReaderI* reader, const char* vertexName,
                                const char* fragmentName);
bgfx::ProgramHandle loadProgram(const char* vertexName, const char* fragmentName);
// Plain image files only (no "ENCR" check); free with bimg::imageFree.
bimg::ImageContainer* imageLoad(bx::FileReaderI* reader, const char* path,
                                bgfx::TextureFormat::Enum format);
bimg::ImageContainer* imageLoad(const char* path, bgfx::TextureFormat::Enum format);
// Frees a buffer of loadFile or loadResource.
void unloadImage(void* ptr);

// Image files as RGBA8 textures named after their path; the invalid handle
// when the file cannot be read or decoded. `info`, when given, receives the
// texture's size and format. `skip` and `orientation` are not used.
bgfx::TextureHandle loadTexture(bx::FileReaderI* reader, const std::string& path, uint64_t flags,
                                bgfx::TextureInfo* info);
bgfx::TextureHandle loadTexture(bx::FileReaderI* reader, const char* name, uint64_t flags,
                                uint8_t skip, bgfx::TextureInfo* info,
                                bimg::Orientation::Enum* orientation);
bgfx::TextureHandle loadTexture(const char* name, uint64_t flags, uint8_t skip,
                                bgfx::TextureInfo* info, bimg::Orientation::Enum* orientation);
bgfx::TextureHandle loadTexture(const char* name, bgfx::TextureInfo* info);
bgfx::TextureHandle loadTexture(const glimr::GlimrResource& resource, uint64_t flags, uint8_t skip,
                                bgfx::TextureInfo* info, bimg::Orientation::Enum* orientation);
