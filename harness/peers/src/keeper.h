// This process's keeper (python/peers/keeper.py): a process of its own
// that ends the children this process started, and what they started, once
// this process is gone, however it ended. Internal to the library.
#pragma once

#include <sys/types.h>

namespace peers {
namespace keeper {

// Hands a child of this process, not yet reaped, to the keeper (started at
// the first call). `own_group`: it leads a process group of its own, which
// goes with it.
void Watch(pid_t child, bool own_group);
// The keeper's id while it runs (-1 before), so that listings of this
// process's children leave it out.
pid_t Pid();
// The descriptors this process holds for it (0 or 1).
int DescriptorCount();

}  // namespace keeper
}  // namespace peers
