/*
 * Readers of fixed-width values in packet buffers, at a byte offset. No
 * bounds checks: the caller has checked the packet's length.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint16_t read_le16(const uint8_t *buf, int offset);
uint32_t read_le32(const uint8_t *buf, int offset);
uint64_t read_le64(const uint8_t *buf, int offset);
float read_le_float(const uint8_t *buf, int offset);
uint32_t read_be32(const uint8_t *buf, int offset);

#ifdef __cplusplus
}
#endif
