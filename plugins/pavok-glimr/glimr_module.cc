// Module entry points of pavok-glimr: the face-effects filter "glimr_filter"
// and the module's texts.
#include <obs-module.h>

#include "glimr_filter.h"

namespace {

// Set by the core through obs_module_set_pointer and returned by obs_current_module.
obs_module_t* g_module = nullptr;
// Text table of the current locale; null until obs_module_set_locale runs.
lookup_t* g_lookup = nullptr;

}  // namespace

MODULE_EXPORT void obs_module_set_pointer(obs_module_t* module) {
    g_module = module;
}

MODULE_EXPORT obs_module_t* obs_current_module(void) {
    return g_module;
}

// The core interface this module was written against: 21.1.0.
MODULE_EXPORT uint32_t obs_module_ver(void) {
    return 0x15010000;
}

MODULE_EXPORT const char* obs_module_text(const char* val) {
    const char* out = val;
    // On a miss, out keeps val, so the key itself is returned.
    text_lookup_getstr(g_lookup, val, &out);
    return out;
}

MODULE_EXPORT bool obs_module_get_string(const char* val, const char** out) {
    return text_lookup_getstr(g_lookup, val, out);
}

MODULE_EXPORT void obs_module_set_locale(const char* locale) {
    // Frees the previous table before loading the new one, with zh-CN as the fallback locale.
    if (g_lookup != nullptr)
        text_lookup_destroy(g_lookup);
    g_lookup = obs_module_load_locale(obs_current_module(), "zh-CN", locale);
}

MODULE_EXPORT void obs_module_free_locale(void) {
    text_lookup_destroy(g_lookup);
    g_lookup = nullptr;
}

MODULE_EXPORT bool obs_module_load(void) {
    // Registers the glimr filter; loading reports success without further checks.
    obs_register_source(&glimr_filter_info);
    return true;
}

MODULE_EXPORT void obs_module_unload(void) {}
