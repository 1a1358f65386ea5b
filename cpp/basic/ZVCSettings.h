// The SDK's deployment settings: values of the registry key
// HKEY_CURRENT_USER\Software\Pavok\Brindo in the per-user store
// (platform/registry), read each time they are used. cpp/README.md lists
// them.
#pragma once

#include <cstdint>
#include <string>

// A string setting, or `fallback` when it is not set (or not a string).
std::string zv_setting_string(const char* name, const char* fallback);
// A dword setting, or `fallback` when it is not set (or not a dword).
uint32_t zv_setting_dword(const char* name, uint32_t fallback);
