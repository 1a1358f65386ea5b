// Interposers: a test or benchmark program defines a library function of its
// own (a plug-in's call into the core, a clock) to watch or steer the calls,
// and passes each on to the library's definition, found here.
#pragma once

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace peers {

// The definition of `name` that the program's own one hides: the next in
// the dynamic linker's search order. Exits with a message when there is none
// (a function the program defines but no library it loads does).
//   static auto* real = peers::NextDefinition<decltype(obs_source_output_audio)>(
//       "obs_source_output_audio");
template <typename Function>
Function* NextDefinition(const char* name) {
    void* found = dlsym(RTLD_NEXT, name);
    if (!found) {
        std::fprintf(stderr, "peers: no library defines %s\n", name);
        std::abort();
    }
    return reinterpret_cast<Function*>(found);
}

}  // namespace peers
