/* Module entry points of pavok-flv-capture. */
#include "flv_capture_log.h"
#include "flv_capture_source.h"

static obs_module_t *flv_capture_module;
static lookup_t *flv_capture_lookup;

MODULE_EXPORT void obs_module_set_pointer(obs_module_t *module)
{
	/* Kept for obs_current_module, which obs_module_set_locale passes to the locale loader to find
	   this module's text files. */
	flv_capture_module = module;
}

MODULE_EXPORT obs_module_t *obs_current_module(void)
{
	return flv_capture_module;
}

/* The core interface this module was written against: 21.1.0. */
MODULE_EXPORT uint32_t obs_module_ver(void)
{
	return 0x15010000;
}

MODULE_EXPORT const char *obs_module_text(const char *val)
{
	/* out starts as the key, so the key itself is returned when the table has no entry for it. */
	const char *out = val;
	text_lookup_getstr(flv_capture_lookup, val, &out);
	return out;
}

MODULE_EXPORT bool obs_module_get_string(const char *val, const char **out)
{
	return text_lookup_getstr(flv_capture_lookup, val, out);
}

MODULE_EXPORT void obs_module_set_locale(const char *locale)
{
	/* The old table is destroyed before the new one is loaded, so repeated locale changes do not
	   leak. */
	if (flv_capture_lookup)
		text_lookup_destroy(flv_capture_lookup);
	flv_capture_lookup =
		obs_module_load_locale(obs_current_module(), "zh-CN", locale);
}

MODULE_EXPORT void obs_module_free_locale(void)
{
	text_lookup_destroy(flv_capture_lookup);
	/* Cleared so that a later obs_module_set_locale does not destroy the same table again. */
	flv_capture_lookup = NULL;
}

MODULE_EXPORT bool obs_module_load(void)
{
	FLV_LOG(LOG_INFO, "flv_capture found, flv_capture source enabled");
	obs_register_source(&flv_capture_source_info);
	return true;
}

MODULE_EXPORT void obs_module_unload(void) {}
