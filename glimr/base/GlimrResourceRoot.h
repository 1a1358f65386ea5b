#pragma once

#include <string>

#include "GlimrFileReader.h"

namespace glimr {

// The process-wide roots of resource reading and writing, with the global
// reader and writer over them. Created on first use, destroyed at exit. The
// roots are set before any loading starts and only read afterwards. The
// SDK's layers and their tests set them here; the exported core object's
// statics (Glimr::GetResourceRoot, SetResourceRoot, SetWriterRoot) are
// hosts' names for the same three calls.
struct ResourceRoot {
    std::string resourceRoot;
    std::string writerRoot;
    GlimrFileReader reader;
    GlimrFileWriter writer;
};

ResourceRoot& resourceRoot();
// Copy the text as it is (no separator added or changed).
void setResourceRoot(const std::string& root);
void setWriterRoot(const std::string& root);

// A model's path: the resource root followed directly by the model string of
// the user data, with no separator added ("GlimrResource/" +
// "kmn/humansegment/model"). Unlike the file loaders, which join with "/",
// the models keep this plain concatenation: a root that does not end with a
// separator runs into the model string.
std::string modelPath(const std::string& model);

}  // namespace glimr
