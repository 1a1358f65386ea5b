/*
 * What the chunk reader and writer share, and no one else.
 */
#pragma once

#include "rtmp.h"

/* Message header sizes by header type, basic header byte included. */
extern const int rtmp_header_sizes[4];
