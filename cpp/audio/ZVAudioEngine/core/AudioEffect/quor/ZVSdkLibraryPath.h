// Where the SDK finds an outside library it loads at run time: the file
// named by a setting (a name, or a path when it holds a slash), in the
// folder of the SDK's own library.
#pragma once

#include <string>

// The folder of the library that holds the SDK, with its slash; empty when
// it cannot be found.
std::string ZVSdkOwnFolder();
// The path to load for the library named by `setting` (default
// `default_name`): a path setting as it is, else the name in the SDK's
// folder, else (no folder) the name alone.
std::string ZVSdkLibraryPath(const char* setting, const char* default_name);
