#pragma once

#include <string>

#include "Glimr.h"
#include "GlimrFileReader.h"

namespace glimr {

// The process-wide roots of resource reading and writing, with the global
// reader and writer over them, held by the core object's statics
// (Glimr::GetResourceRoot). Created on first use, destroyed at exit. The
// roots are set before any loading starts and only read afterwards.
struct ResourceRoot {
    std::string resourceRoot;
    std::string writerRoot;
    GlimrFileReader reader;
    GlimrFileWriter writer;
};

}  // namespace glimr
