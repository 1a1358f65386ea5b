#pragma once

#include <string>

#include "GlimrFileReader.h"

namespace glimr {

// The process-wide roots of resource reading and writing, with the global
// reader and writer over them. Created on first use, destroyed at exit. The
// roots are set before any loading starts and only read afterwards.
struct ResourceRoot {
    std::string resourceRoot;
    std::string writerRoot;
    GlimrFileReader reader;
    GlimrFileWriter writer;
};

// The statics of the SDK's core object that hold the roots; the rest of the
// core object comes with the facade.
class Glimr {
public:
    static ResourceRoot& GetResourceRoot();
    // Taken as given: no separator added, no slashes changed.
    static void SetResourceRoot(const std::string& root);
    static void SetWriterRoot(const std::string& root);
};

// A resource named by file, relative to the resource root.
struct GlimrResource {
    std::string path;
    int32_t kind = 0;
};

}  // namespace glimr
