/*
 * Publishes the receiver as two DNS-SD services, RAOP and AirPlay, through the dns_sd API.
 * service_announcer_create keeps its own copies of the name and hardware address. Each register
 * call builds a TXT record from a fixed key table, registers it in "local." and keeps the record
 * and its DNSServiceRef in the announcer until the matching withdraw call releases them. The RAOP
 * instance name is the address in uppercase hex, an '@' and the name; the AirPlay instance uses
 * the name alone and carries the address, in colon form, in its "deviceid" key. Once both services
 * are withdrawn the copies are freed.
 */
#include "service_announcer.h"

#include "receiver_identity.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

/* avahi's compatibility library reports a daemon it cannot reach as
 * kDNSServiceErr_Unknown, where the DNS-SD stub says ServiceNotRunning. */
#define DNSSD_ERR_SERVICE_NOT_RUNNING (-65563)
#define DNSSD_ERR_UNKNOWN (-65537)

struct txt_entry {
	const char *key;
	const char *value;
};

static const struct txt_entry raop_entries[] = {
	{"ch", "2"},
	{"cn", "0,1,2,3"},
	{"da", "true"},
	{"et", "0,3,5"},
	{"vv", "2"},
	{"ft", RECEIVER_FEATURES_TEXT},
	{"am", RECEIVER_MODEL},
	{"md", "0,1,2"},
	{"rhd", RECEIVER_RHD},
	{"pw", "false"},
	{"sr", "44100"},
	{"ss", "16"},
	{"sv", "false"},
	{"tp", "UDP"},
	{"txtvers", "1"},
	{"sf", "0x4"},
	{"vs", RECEIVER_SOURCE_VERSION},
	{"vn", "65537"},
	{"pk", RECEIVER_ADVERTISED_PK},
};

/* "deviceid" comes first, from the hardware address. */
static const struct txt_entry airplay_entries[] = {
	{"features", RECEIVER_FEATURES_TEXT},
	{"srcvers", RECEIVER_SOURCE_VERSION},
	{"flags", "0x4"},
	{"vv", "2"},
	{"model", RECEIVER_MODEL},
	{"rhd", RECEIVER_RHD},
	{"pw", "false"},
	{"pk", RECEIVER_ADVERTISED_PK},
	{"pi", RECEIVER_DEVICE_ID},
};

static void txt_set(TXTRecordRef *txt, const char *key, const char *value)
{
	TXTRecordSetValue(txt, key, (uint8_t)strlen(value), value);
}

/* Zero maps to SERVICE_ANNOUNCER_OK and the two daemon-unreachable codes map to
   SERVICE_ANNOUNCER_NOT_RUNNING. Every other code gives SERVICE_ANNOUNCER_FAILED; for example, -1
   gives 3. */
int service_announcer_map_error(DNSServiceErrorType error)
{
	if (error == kDNSServiceErr_NoError)
		return SERVICE_ANNOUNCER_OK;
	if (error == DNSSD_ERR_SERVICE_NOT_RUNNING ||
	    error == DNSSD_ERR_UNKNOWN)
		return SERVICE_ANNOUNCER_NOT_RUNNING;
	return SERVICE_ANNOUNCER_FAILED;
}

service_announcer_t *service_announcer_create(const char *name,
					      const uint8_t *hw_addr,
					      int hw_addr_len, int *error)
{
	*error = 0;
	service_announcer_t *announcer = calloc(1, sizeof(*announcer));
	if (!announcer || hw_addr_len < 0) {
		free(announcer);
		*error = 1;
		return NULL;
	}
	announcer->name = strdup(name ? name : "");
	/* At least one byte is requested so that a zero-length address still gets a non-null pointer.
	   malloc(0) may return null, which the check below would treat as a failed allocation. */
	announcer->hw_addr = malloc(hw_addr_len > 0 ? (size_t)hw_addr_len : 1);
	if (!announcer->name || !announcer->hw_addr) {
		free(announcer->name);
		free(announcer->hw_addr);
		free(announcer);
		*error = 1;
		return NULL;
	}
	if (hw_addr_len > 0)
		memcpy(announcer->hw_addr, hw_addr, (size_t)hw_addr_len);
	announcer->hw_addr_len = hw_addr_len;
	return announcer;
}

/* On failure the ref is set to NULL and the TXT record is freed here, so the withdraw calls, which
   test the ref, do nothing for that service. On success the record stays allocated until withdraw. */
static int register_service(DNSServiceRef *service, TXTRecordRef *txt,
			    const char *name, const char *type, uint16_t port)
{
	DNSServiceErrorType err = DNSServiceRegister(
		service, 0, 0, name, type, "local.", NULL, htons(port),
		TXTRecordGetLength(txt), TXTRecordGetBytesPtr(txt), NULL, NULL);
	if (err != kDNSServiceErr_NoError) {
		*service = NULL;
		TXTRecordDeallocate(txt);
	}
	return service_announcer_map_error(err);
}

int service_announcer_register_raop(service_announcer_t *announcer,
				    uint16_t port)
{
	char service_name[256];

	/* written counts the terminator, so hex_len is the text length: a 6-byte address gives written
	   13 and hex_len 12. */
	int written = hw_addr_to_plain_hex(service_name, sizeof(service_name),
					   announcer->hw_addr,
					   announcer->hw_addr_len);
	if (written < 0)
		return SERVICE_ANNOUNCER_BAD_ADDRESS;
	size_t hex_len = (size_t)written - 1;
	/* The buffer must hold the hex digits, '@', the name and the terminator. With a 6-byte
	   address, a 242-char name needs exactly 12 + 242 + 2 = 256 bytes and fits, while 243 does
	   not. */
	if (hex_len + strlen(announcer->name) + 2 > sizeof(service_name))
		return SERVICE_ANNOUNCER_NAME_TOO_LONG;
	service_name[hex_len] = '@';
	strcpy(service_name + hex_len + 1, announcer->name);

	TXTRecordCreate(&announcer->raop_txt, 0, NULL);
	for (size_t i = 0; i < sizeof(raop_entries) / sizeof(raop_entries[0]);
	     i++)
		txt_set(&announcer->raop_txt, raop_entries[i].key,
			raop_entries[i].value);
	return register_service(&announcer->raop_service, &announcer->raop_txt,
				service_name, "_raop._tcp", port);
}

int service_announcer_register_airplay(service_announcer_t *announcer,
				       uint16_t port)
{
	/* Holds a 6-byte address in colon form (17 chars plus terminator); 7 bytes would need 21, so
	   hw_addr_to_colon_hex returns -1. */
	char device_id[18];

	if (hw_addr_to_colon_hex(device_id, sizeof(device_id),
				 announcer->hw_addr,
				 announcer->hw_addr_len) < 0)
		return SERVICE_ANNOUNCER_BAD_ADDRESS;

	TXTRecordCreate(&announcer->airplay_txt, 0, NULL);
	/* deviceid is set before the table, so it is the record's first key. */
	txt_set(&announcer->airplay_txt, "deviceid", device_id);
	for (size_t i = 0;
	     i < sizeof(airplay_entries) / sizeof(airplay_entries[0]); i++)
		txt_set(&announcer->airplay_txt, airplay_entries[i].key,
			airplay_entries[i].value);
	return register_service(&announcer->airplay_service,
				&announcer->airplay_txt, announcer->name,
				"_airplay._tcp", port);
}

/* The name and address are dropped only when neither service is registered. The pointers are then
   set to NULL, so the later free in service_announcer_free is a no-op for them. */
static void release_copies(service_announcer_t *announcer)
{
	if (announcer->raop_service || announcer->airplay_service)
		return;
	free(announcer->name);
	announcer->name = NULL;
	free(announcer->hw_addr);
	announcer->hw_addr = NULL;
}

/* Nothing happens when RAOP was never registered or its registration failed, because calloc and
   register_service both leave the ref NULL. */
void service_announcer_withdraw_raop(service_announcer_t *announcer)
{
	if (!announcer->raop_service)
		return;
	TXTRecordDeallocate(&announcer->raop_txt);
	DNSServiceRefDeallocate(announcer->raop_service);
	announcer->raop_service = NULL;
	release_copies(announcer);
}

void service_announcer_withdraw_airplay(service_announcer_t *announcer)
{
	if (!announcer->airplay_service)
		return;
	TXTRecordDeallocate(&announcer->airplay_txt);
	DNSServiceRefDeallocate(announcer->airplay_service);
	announcer->airplay_service = NULL;
	release_copies(announcer);
}

void service_announcer_free(service_announcer_t *announcer)
{
	if (!announcer)
		return;
	free(announcer->name);
	free(announcer->hw_addr);
	free(announcer);
}

static const char lower_digits[] = "0123456789abcdef";
static const char upper_digits[] = "0123456789ABCDEF";

int hw_addr_to_colon_hex(char *out, size_t capacity, const uint8_t *bytes,
			 int length)
{
	/* The colon form takes 3 * length bytes including the terminator (two digits per byte, one
	   colon between bytes); for example, 6 bytes need 18. Capacity 0 is refused separately, so
	   length 0 still needs one byte. */
	if (length < 0 || capacity == 0 || capacity < 3 * (size_t)length)
		return -1;
	size_t pos = 0;
	for (int i = 0; i < length; i++) {
		if (i > 0)
			out[pos++] = ':';
		out[pos++] = lower_digits[bytes[i] >> 4];
		out[pos++] = lower_digits[bytes[i] & 15];
	}
	out[pos] = '\0';
	return (int)pos + 1;
}

int hw_addr_to_plain_hex(char *out, size_t capacity, const uint8_t *bytes,
			 int length)
{
	/* Two digits per byte plus the terminator: 6 bytes need 13, and 128 bytes need 257. */
	if (length < 0 || capacity == 0 || capacity < 2 * (size_t)length + 1)
		return -1;
	size_t pos = 0;
	for (int i = 0; i < length; i++) {
		out[pos++] = upper_digits[bytes[i] >> 4];
		out[pos++] = upper_digits[bytes[i] & 15];
	}
	out[pos] = '\0';
	return (int)pos + 1;
}
