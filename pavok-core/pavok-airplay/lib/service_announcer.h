/*
 * Announces the receiver through the system's DNS-SD service: a RAOP
 * service at the server's port and an AirPlay service at the next one,
 * each with the TXT record that lists the receiver's abilities.
 */
#pragma once

#include <dns_sd.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum service_announcer_result {
	SERVICE_ANNOUNCER_OK = 0,
	SERVICE_ANNOUNCER_BAD_ADDRESS = -1, /* address too long to write */
	SERVICE_ANNOUNCER_NAME_TOO_LONG = -2,
	SERVICE_ANNOUNCER_NOT_RUNNING = 2, /* no DNS-SD service reached */
	SERVICE_ANNOUNCER_FAILED = 3,
};

typedef struct service_announcer {
	TXTRecordRef raop_txt;
	TXTRecordRef airplay_txt;
	DNSServiceRef raop_service;
	DNSServiceRef airplay_service;
	char *name;
	uint8_t *hw_addr;
	int hw_addr_len;
} service_announcer_t;

/* Copies the name and address; *error 0, or 1 when memory ran out. */
service_announcer_t *service_announcer_create(const char *name,
					      const uint8_t *hw_addr,
					      int hw_addr_len, int *error);
int service_announcer_register_raop(service_announcer_t *announcer,
				    uint16_t port);
int service_announcer_register_airplay(service_announcer_t *announcer,
				       uint16_t port);
void service_announcer_withdraw_raop(service_announcer_t *announcer);
void service_announcer_withdraw_airplay(service_announcer_t *announcer);
/* Frees the object; withdraw the services first. */
void service_announcer_free(service_announcer_t *announcer);

/* The DNS-SD error code to the announcer's result. */
int service_announcer_map_error(DNSServiceErrorType error);

/*
 * "01:02:0a" form, lowercase. Returns the characters written plus one, or
 * -1 when capacity is 0 or below three times the length.
 */
int hw_addr_to_colon_hex(char *out, size_t capacity, const uint8_t *bytes,
			 int length);
/*
 * "01020A" form, uppercase. Returns the characters written plus one, or -1
 * when capacity is 0 or below twice the length plus one.
 */
int hw_addr_to_plain_hex(char *out, size_t capacity, const uint8_t *bytes,
			 int length);

#ifdef __cplusplus
}
#endif
