/*
 * Our stand-in for reads of the Windows registry: one small key/value file
 * per user, in the format of exported registry files.
 *
 *   ${XDG_CONFIG_HOME:-$HOME/.config}/pavok/registry.reg
 *
 * or the file that the environment variable PAVOK_REGISTRY_FILE names when
 * it is set and not empty.
 *
 *   [HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\GameDVR]
 *   "AppCaptureEnabled"=dword:00000001
 *   "Name"="text with \\ and \" escapes"
 *
 * Key paths and value names compare without regard to case; when a value
 * appears twice the later line holds.  The file is read on every call.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum pavok_registry_root {
	PAVOK_REGISTRY_CURRENT_USER,
	PAVOK_REGISTRY_LOCAL_MACHINE,
};

/* Reads a 32-bit value; false (value untouched) when the file, the key or
 * the value is missing, or the value is not a dword. */
bool pavok_registry_get_dword(enum pavok_registry_root root, const char *key,
			      const char *name, uint32_t *value);

/* Reads a string value (its escapes undone) into buf; false (buf
 * untouched) when the file, the key or the value is missing, the value is
 * not a string, or it does not fit with its terminating zero. */
bool pavok_registry_get_string(enum pavok_registry_root root, const char *key,
			       const char *name, char *buf, size_t size);

/* Path of the store file; false when neither XDG_CONFIG_HOME nor HOME is
 * set or the path does not fit. */
bool pavok_registry_store_path(char *buf, size_t size);

#ifdef __cplusplus
}
#endif
