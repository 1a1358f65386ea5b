/*
 * Shares the capture source's callback table with the plug-in's other files.
 */
#pragma once

#include <obs-module.h>

/* Its create refuses a second live source in the same process. */
extern struct obs_source_info flv_capture_source_info;
