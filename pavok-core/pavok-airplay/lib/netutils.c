/*
 * Socket helpers. Start-up and clean-up do nothing here. One call creates, configures and binds a
 * TCP or UDP socket on the wildcard address and reports the port it got. One parses numeric
 * addresses only. The last returns an address's raw bytes, giving IPv4-mapped IPv6 addresses as
 * their 4 IPv4 bytes.
 */
#include "netutils.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <unistd.h>

int net_startup(void)
{
	return 0;
}

void net_cleanup(void) {}

static int fail(int fd)
{
	/* close may change errno; restoring it passes the error of the step that failed back to the
	   caller. */
	int saved = errno;
	if (fd >= 0)
		close(fd);
	errno = saved;
	return -1;
}

int net_open_bound_socket(uint16_t *port, int use_ipv6, int use_udp)
{
	int family = use_ipv6 ? AF_INET6 : AF_INET;
	/* SOCK_CLOEXEC keeps the socket from being inherited by programs started with exec. */
	int type = (use_udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC;
	struct sockaddr_storage addr;
	socklen_t len;
	int one = 1;

	int fd = socket(family, type, 0);
	if (fd < 0)
		return -1;
	/* Lets a fixed port be bound again while connections from an earlier run are still closing. */
	if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) < 0)
		return fail(fd);

	memset(&addr, 0, sizeof(addr));
	if (use_ipv6) {
		/* One socket per family, as the receiver expects: IPv4
		 * clients reach the IPv4 socket only. */
		if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one,
			       sizeof(one)) < 0)
			return fail(fd);
		struct sockaddr_in6 *a6 = (struct sockaddr_in6 *)&addr;
		a6->sin6_family = AF_INET6;
		a6->sin6_addr = in6addr_any;
		a6->sin6_port = htons(*port);
		len = sizeof(*a6);
	} else {
		struct sockaddr_in *a4 = (struct sockaddr_in *)&addr;
		a4->sin_family = AF_INET;
		a4->sin_addr.s_addr = htonl(INADDR_ANY);
		a4->sin_port = htons(*port);
		len = sizeof(*a4);
	}
	if (bind(fd, (struct sockaddr *)&addr, len) < 0)
		return fail(fd);

	/* When *port was 0 the system chose the port, and getsockname reads it back. */
	len = sizeof(addr);
	if (getsockname(fd, (struct sockaddr *)&addr, &len) < 0)
		return fail(fd);
	if (use_ipv6)
		*port = ntohs(((struct sockaddr_in6 *)&addr)->sin6_port);
	else
		*port = ntohs(((struct sockaddr_in *)&addr)->sin_port);
	return fd;
}

int net_parse_address(int family, const char *text, struct sockaddr *out,
		      socklen_t capacity)
{
	struct addrinfo hints, *list = NULL;
	int result = -1;

	if ((family != AF_INET && family != AF_INET6) || !text || !out)
		return -1;

	memset(&hints, 0, sizeof(hints));
	hints.ai_family = family;
	/* AI_NUMERICHOST rules out name lookup, so a host name fails at once instead of waiting on
	   DNS. */
	hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
	if (getaddrinfo(text, NULL, &hints, &list) != 0)
		return -1;
	for (struct addrinfo *ai = list; ai; ai = ai->ai_next) {
		/* The first result of the asked family that fits in capacity is taken; if none does, the
		   result stays -1. */
		if (ai->ai_family == family && ai->ai_addrlen <= capacity) {
			memcpy(out, ai->ai_addr, ai->ai_addrlen);
			result = (int)ai->ai_addrlen;
			break;
		}
	}
	freeaddrinfo(list);
	return result;
}

/* The returned pointer points into addr and stays valid only as long as addr does. */
const uint8_t *net_address_bytes(const struct sockaddr *addr, int *length)
{
	static const uint8_t v4_mapped_prefix[12] = {0, 0, 0, 0, 0,    0,
						     0, 0, 0, 0, 0xff, 0xff};

	if (addr->sa_family == AF_INET) {
		*length = 4;
		return (const uint8_t *)&((const struct sockaddr_in *)addr)
			->sin_addr;
	}
	if (addr->sa_family == AF_INET6) {
		const uint8_t *bytes =
			((const struct sockaddr_in6 *)addr)->sin6_addr.s6_addr;
		/* An IPv4 client reaching an IPv6 socket appears as ::ffff:a.b.c.d, and returning its last
		   4 bytes makes it match the same client over IPv4. */
		if (memcmp(bytes, v4_mapped_prefix, 12) == 0) {
			*length = 4;
			return bytes + 12;
		}
		*length = 16;
		return bytes;
	}
	*length = 0;
	return NULL;
}
