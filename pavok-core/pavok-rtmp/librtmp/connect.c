/*
 * Connecting a client record: name resolution, the TCP connect over a
 * socket or a stream-client handle, a SOCKS 4 proxy, the tunnel's open,
 * the handshake and the connect command, under one link deadline.
 */
#define _GNU_SOURCE
#include "client_internal.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stream_client.h>

/* ---- connecting ------------------------------------------------------- */

static int add_addr_info(struct sockaddr_in *service, const AMFText *host,
			 int port)
{
	/* Opens the TCP link for an RTMP client record and starts the session on it.
	   RTMP_ConnectClient resolves either the SOCKS proxy or the server. RTMP_Connect0 connects
	   through a stream-client handle or a non-blocking socket and runs SOCKS 4 when a proxy port
	   is set. RTMP_Connect1 opens the HTTP tunnel when asked, runs the handshake and sends
	   connect. The link deadline is armed at the start of RTMP_Connect0, so the connect, the
	   handshake and the later wait in RTMP_ConnectStream all spend the same time budget. */
	char *name = dup_text(host->value, (size_t)host->length);
	if (!name)
		return 0;
	int ok = 1;
	service->sin_family = AF_INET;
	service->sin_port = htons((uint16_t)port);
	/* A dotted IPv4 address is used as it is; anything else is resolved through getaddrinfo
	   limited to IPv4, taking the first result. */
	if (inet_pton(AF_INET, name, &service->sin_addr) != 1) {
		struct addrinfo hints = {.ai_family = AF_INET,
					 .ai_socktype = SOCK_STREAM};
		struct addrinfo *res = NULL;
		if (getaddrinfo(name, NULL, &hints, &res) != 0 || !res) {
			RTMP_LOG(RTMP_LOGERROR,
				 "Problem accessing the DNS. (addr: %s)", name);
			ok = 0;
		} else {
			service->sin_addr =
				((struct sockaddr_in *)res->ai_addr)->sin_addr;
			freeaddrinfo(res);
		}
	}
	free(name);
	return ok;
}

static int SocksNegotiate(RTMP *r)
{
	struct sockaddr_in service = {0};
	if (!add_addr_info(&service, &r->m_link.hostname, r->m_link.port))
		return 0;
	/* SOCKS 4 CONNECT: version 4, command 1, the target port and IPv4 address in network order,
	   and an empty user id ended by a zero byte. The target is the real server; the socket already
	   leads to the proxy. */
	char packet[9] = {4, 1};
	memcpy(packet + 2, &service.sin_port, 2);
	memcpy(packet + 4, &service.sin_addr.s_addr, 4);
	packet[8] = 0;
	if (!WriteN(r, packet, sizeof(packet)))
		return 0;
	char answer[8];
	if (ReadN(r, answer, 8) != 8)
		return 0;
	/* The 8-byte reply grants the request only with a first byte of 0 and a status of 0x5a. */
	if (answer[0] == 0 && (uint8_t)answer[1] == 0x5a)
		return 1;
	RTMP_LOG(RTMP_LOGERROR, "%s, SOCKS returned error code %d", __func__,
		 (uint8_t)answer[1]);
	return 0;
}

/* The link time-out is one deadline from the connect to the stream's
 * start, however the server spreads its bytes, answers or sends control
 * messages in between. */
void arm_link_deadline(RTMP *r)
{
	/* The timeout is in seconds; a non-positive value passes 0. */
	RTMP_SetRecvDeadline(r, r->m_link.timeout > 0 ? r->m_link.timeout * 1000
						      : 0);
}

/* A non-blocking connect, waited for in steps so that a stop ends it, and
 * no longer than the link deadline. 0, or the error. */
static int connect_socket(RTMP *r, int fd, const struct sockaddr_in *service)
{
	int flags = fcntl(fd, F_GETFL);
	/* Non-blocking mode makes connect return EINPROGRESS at once, so the loop below can check for
	   a stop between waits. */
	if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
		return errno;
	int err = 0;
	if (connect(fd, (const struct sockaddr *)service, sizeof(*service)) !=
	    0)
		err = errno;
	/* Each pass first checks the deadline and the stop, reporting ECANCELED for a stop and
	   ETIMEDOUT otherwise. It then polls for writability for at most RTMP_STOP_LOOK_MS, or less if
	   the deadline is nearer, and reads the outcome from SO_ERROR once the socket is ready. */
	while (err == EINPROGRESS) {
		if (RTMP_WaitRefused(r)) {
			err = RTMP_Interrupted(r) ? ECANCELED : ETIMEDOUT;
			break;
		}
		struct pollfd p = {.fd = fd, .events = POLLOUT};
		if (poll(&p, 1, RTMP_RecvDeadlineLeft(r, RTMP_STOP_LOOK_MS)) <=
		    0)
			continue;
		socklen_t len = sizeof(err);
		if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
			err = errno;
	}
	/* Blocking mode is restored only on success; on failure the caller closes the descriptor. */
	if (!err && fcntl(fd, F_SETFL, flags) != 0)
		err = errno;
	return err;
}

int RTMP_Connect0(RTMP *r, struct sockaddr_in *service)
{
	/* Per-connection state is reset so a reconnect does not inherit a timeout, pause, duration or
	   failure from the last link. */
	r->m_sockBuf.sb_timedout = 0;
	r->m_nPauseState = 0;
	r->m_dDuration = 0.0;
	r->m_bFailed = 0;
	const int timeout_ms = r->m_link.timeout * 1000;
	arm_link_deadline(r);

	/* With the client wrapper, I/O goes through the handle, and sb_socket is -1. A handle that
	   could not be created is reported as ENOMEM. */
	if (r->m_bUseClientWrapper) {
		char address[INET_ADDRSTRLEN];
		inet_ntop(AF_INET, &service->sin_addr, address,
			  sizeof(address));
		StreamClientHandle *h =
			StreamClient_Create(r->m_nClientWrapperKind);
		r->m_sockBuf.sb_useClient = 1;
		r->m_sockBuf.sb_client = (struct StreamClientHandle *)h;
		r->m_sockBuf.sb_socket = -1;
		/* a handle's connect cannot be stopped: it ends at the
		 * deadline */
		if (!h || RTMP_Interrupted(r) ||
		    !StreamClient_Connect(h, address, ntohs(service->sin_port),
					  RTMP_RecvDeadlineLeft(r,
								timeout_ms))) {
			int err = h ? StreamClient_GetLastError(h) : ENOMEM;
			RTMP_LOG(RTMP_LOGERROR,
				 "%s, failed to connect socket. %d (%s)",
				 __func__, err,
				 h ? StreamClient_GetLastErrorText(h) : "");
			StreamClient_Destroy(&h);
			r->m_sockBuf.sb_client = NULL;
			RTMP_CloseConnection(r);
			return 0;
		}
		if (r->m_link.socksport && !SocksNegotiate(r)) {
			RTMP_LOG(RTMP_LOGERROR, "%s, SOCKS negotiation failed.",
				 __func__);
			RTMP_CloseConnection(r);
			return 0;
		}
		StreamClient_SetSendTimeout(h, timeout_ms);
		StreamClient_SetRecvTimeout(h, timeout_ms);
		/* A zero timeout is stored as 1 ms. */
		r->m_nRecvTimeoutMS = timeout_ms > 0 ? timeout_ms : 1;
		return 1;
	}

	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0) {
		RTMP_LOG(RTMP_LOGERROR,
			 "%s, failed to create socket. Error: %d", __func__,
			 errno);
		return 0;
	}
	int err = connect_socket(r, fd, service);
	if (err) {
		RTMP_LOG(RTMP_LOGERROR, "%s, failed to connect socket. %d (%s)",
			 __func__, err, strerror(err));
		close(fd);
		return 0;
	}
	RTMP_AttachSocket(r, fd);
	if (r->m_link.socksport) {
		RTMP_LOG(RTMP_LOGDEBUG, "%s ... SOCKS negotiation", __func__);
		if (!SocksNegotiate(r)) {
			RTMP_LOG(RTMP_LOGERROR, "%s, SOCKS negotiation failed.",
				 __func__);
			RTMP_CloseConnection(r);
			return 0;
		}
	}
	/* SO_RCVTIMEO takes whole seconds from the link timeout. A failure is only logged. */
	struct timeval tv = {r->m_link.timeout, 0};
	if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0)
		RTMP_LOG(RTMP_LOGERROR,
			 "%s, Setting socket timeout to %ds failed!", __func__,
			 r->m_link.timeout);
	if (timeout_ms > 0)
		RTMP_SetRecvTimeout(r, timeout_ms);
	/* TCP_NODELAY is set unless m_bNoTcpNoDelay is set; its result is not checked. */
	if (!r->m_bNoTcpNoDelay) {
		int on = 1;
		setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
	}
	return 1;
}

/* Steps run in order: refuse SSL, open the HTTP tunnel if requested, handshake, send connect. Any
   failure closes the connection and returns 0. */
int RTMP_Connect1(RTMP *r, RTMPPacket *cp)
{
	if (r->m_link.protocol & RTMP_FEATURE_SSL) {
		RTMP_LOG(RTMP_LOGERROR, "%s, no SSL/TLS support", __func__);
		RTMP_CloseConnection(r);
		return 0;
	}
	if ((r->m_link.protocol & RTMP_FEATURE_HTTP) && !RTMPT_Open(r)) {
		RTMP_LOG(RTMP_LOGDEBUG, "%s, Could not connect for handshake",
			 __func__);
		RTMP_CloseConnection(r);
		return 0;
	}
	RTMP_LOG(RTMP_LOGDEBUG, "%s, ... connected, handshaking", __func__);
	if (!HandShake(r)) {
		RTMP_LOG(RTMP_LOGERROR, "%s, handshake failed.", __func__);
		RTMP_CloseConnection(r);
		return 0;
	}
	RTMP_LOG(RTMP_LOGDEBUG, "%s, handshaked", __func__);
	if (!SendConnectPacket(r, cp)) {
		RTMP_LOG(RTMP_LOGERROR, "%s, RTMP connect failed.", __func__);
		RTMP_CloseConnection(r);
		return 0;
	}
	return 1;
}

int RTMP_ConnectClient(RTMP *r, RTMPPacket *cp)
{
	struct sockaddr_in service = {0};
	/* An empty hostname returns 0 before anything is opened. */
	if (!r->m_link.hostname.length)
		return 0;
	/* Through a proxy, TCP goes to sockshost:socksport, and the real host is resolved later in
	   SocksNegotiate. */
	int ok = r->m_link.socksport
			 ? add_addr_info(&service, &r->m_link.sockshost,
					 r->m_link.socksport)
			 : add_addr_info(&service, &r->m_link.hostname,
					 r->m_link.port);
	if (!ok || !RTMP_Connect0(r, &service))
		return 0;
	r->m_bSendCounter = 1;
	return RTMP_Connect1(r, cp);
}
