// The exported core object's resource-root statics, over the loaders'
// record. They live here, with the loaders, so that every part of the SDK
// (and its tests) that loads resources can set the roots without the core
// object itself.
#include "Glimr.h"
#include "GlimrResourceRoot.h"

namespace glimr {

ResourceRoot& Glimr::GetResourceRoot() {
    return resourceRoot();
}

void Glimr::SetResourceRoot(const std::string& root) {
    ResourceRoot& holder = resourceRoot();
    if (&root != &holder.resourceRoot)
        holder.resourceRoot = root;
}

void Glimr::SetWriterRoot(const std::string& root) {
    ResourceRoot& holder = resourceRoot();
    if (&root != &holder.writerRoot)
        holder.writerRoot = root;
}

}  // namespace glimr
