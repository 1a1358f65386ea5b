#pragma once

#include <string>

// The roots are set through the exported core object's statics, which many
// callers (tests and benchmarks of every layer) reach through this header.
#include "Glimr.h"
#include "GlimrFileReader.h"

namespace glimr {

// The process-wide roots of resource reading and writing, with the global
// reader and writer over them (resourceRoot(); the exported core object's
// statics Glimr::GetResourceRoot, SetResourceRoot and SetWriterRoot reach
// the same record). Created on first use, destroyed at exit. The roots are
// set before any loading starts and only read afterwards.
struct ResourceRoot {
    std::string resourceRoot;
    std::string writerRoot;
    GlimrFileReader reader;
    GlimrFileWriter writer;
};

ResourceRoot& resourceRoot();

// A model's path: the resource root followed directly by the model string of
// the user data, with no separator added ("GlimrResource/" +
// "kmn/humansegment/model"). Unlike the file loaders, which join with "/",
// the models keep this plain concatenation: a root that does not end with a
// separator runs into the model string.
std::string modelPath(const std::string& model);

}  // namespace glimr
