/*
 * Fixed values that describe the receiver to phones, shared by the service
 * announcement and the /info answer.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Advertised Ed25519 public key ("pk"), 64 lowercase hexadecimal digits.
 * Not the key pair pair-setup hands out. */
#define RECEIVER_ADVERTISED_PK \
	"51a80797128888a526fae3795be05403dee636b1e36a20e6be4d01cea54bffd4"
/* Device identifier ("pi"). */
#define RECEIVER_DEVICE_ID "cd4dd46f-cfa2-43fb-bd94-bc1e4c2f4d32"
/* Identifier of the one display the receiver describes. */
#define RECEIVER_DISPLAY_UUID "05d0e864-e24b-404f-a596-41b3b74e446f"

#define RECEIVER_FEATURES_TEXT "0x5A7FFFF7,0x1E"
#define RECEIVER_FEATURES_VALUE ((30ULL << 32) | 0x5A7FFFF7ULL)
#define RECEIVER_MODEL "AppleTV2,1"
#define RECEIVER_SOURCE_VERSION "220.68"
#define RECEIVER_RHD "5.6.0.0"

#ifdef __cplusplus
}
#endif
