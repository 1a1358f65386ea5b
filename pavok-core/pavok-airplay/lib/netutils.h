/*
 * Socket helpers shared by the receiver's network parts.
 */
#pragma once

#include <stdint.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Nothing to start on this platform; kept so the receiver's start-up and
 * shut-down read the same everywhere. 0 on success. */
int net_startup(void);
void net_cleanup(void);

/*
 * Opens a TCP (use_udp 0) or UDP socket of the given family, with
 * SO_REUSEADDR, bound to the wildcard address at *port (0: the system picks
 * one), and writes the bound port back. An IPv6 socket takes IPv6 only.
 * Returns the socket, or -1 with errno from the step that failed.
 */
int net_open_bound_socket(uint16_t *port, int use_ipv6, int use_udp);

/*
 * Parses a numeric IPv4 (family AF_INET) or IPv6 (AF_INET6) address
 * without any name lookup. Returns the address length, or -1 when the text
 * is not an address of that family or does not fit in capacity bytes.
 */
int net_parse_address(int family, const char *text, struct sockaddr *out,
		      socklen_t capacity);

/*
 * The raw address bytes inside a socket address: 4 for IPv4 and for
 * IPv4-mapped IPv6 addresses, 16 for other IPv6 addresses; NULL and length 0
 * for any other family.
 */
const uint8_t *net_address_bytes(const struct sockaddr *addr, int *length);

#ifdef __cplusplus
}
#endif
