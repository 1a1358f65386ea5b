/*
 * The user's Game Bar and Game DVR settings, read from our registry store
 * while the core logs its system information at start-up.
 */

#include "obs-internal.h"
#include "pavok-registry.h"

#define GAME_BAR_KEY "Software\\Microsoft\\Windows\\CurrentVersion\\GameDVR"
#define GAME_DVR_POLICY_KEY "SOFTWARE\\Policies\\Microsoft\\Windows\\GameDVR"
#define GAME_DVR_KEY "System\\GameConfigStore"

static volatile bool gamebar_enabled;
static volatile bool gamedvr_enabled;

bool get_gamebar_enabled(void)
{
	return os_atomic_load_bool(&gamebar_enabled);
}

bool get_gamedvr_enabled(void)
{
	return os_atomic_load_bool(&gamedvr_enabled);
}

void log_gaming_features(void);

void log_gaming_features(void)
{
	uint32_t bar, dvr_allowed, dvr;
	bool has_bar = pavok_registry_get_dword(PAVOK_REGISTRY_CURRENT_USER,
						GAME_BAR_KEY,
						"AppCaptureEnabled", &bar);
	bool has_dvr_allowed = pavok_registry_get_dword(
		PAVOK_REGISTRY_CURRENT_USER, GAME_DVR_POLICY_KEY,
		"AllowGameDVR", &dvr_allowed);
	bool has_dvr = pavok_registry_get_dword(PAVOK_REGISTRY_CURRENT_USER,
						GAME_DVR_KEY, "GameDVR_Enabled",
						&dvr);

	if (!has_bar && !has_dvr_allowed && !has_dvr)
		return;

	blog(LOG_INFO, "Gaming Features:");
	if (has_bar) {
		os_atomic_set_bool(&gamebar_enabled, bar != 0);
		blog(LOG_INFO, "\tGame Bar: %s", bar ? "On" : "Off");
	}
	/* the user's own setting, where present, overrides the policy */
	if (has_dvr_allowed) {
		os_atomic_set_bool(&gamedvr_enabled, dvr_allowed != 0);
		blog(LOG_INFO, "\tGame DVR Allowed: %s",
		     dvr_allowed ? "Yes" : "No");
	}
	if (has_dvr) {
		os_atomic_set_bool(&gamedvr_enabled, dvr != 0);
		blog(LOG_INFO, "\tGame DVR: %s", dvr ? "On" : "Off");
	}
}
