/*
 * Reads named settings from one fixed key of the current user's store through the registry
 * library, and falls back to the caller's value when a read fails.
 */
#include "basic/ZVCSettings.h"

#include <vector>

#include "pavok-registry.h"

namespace {
const char kSettingsKey[] = "Software\\Pavok\\Brindo";
// Longest setting value read; longer ones count as not set.
constexpr size_t kMaxSetting = 2048;
}  // namespace

std::string zv_setting_string(const char* name, const char* fallback) {
    std::vector<char> value(kMaxSetting);
    if (pavok_registry_get_string(PAVOK_REGISTRY_CURRENT_USER, kSettingsKey, name, value.data(),
                                  value.size()))
        return std::string(value.data());
    // A null fallback gives an empty string.
    return fallback ? fallback : "";
}

uint32_t zv_setting_dword(const char* name, uint32_t fallback) {
    uint32_t value = 0;
    if (pavok_registry_get_dword(PAVOK_REGISTRY_CURRENT_USER, kSettingsKey, name, &value))
        return value;
    return fallback;
}
