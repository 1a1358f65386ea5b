/*
 * The crowd of pending connections: accepted, not yet publishing, each
 * holding a thread and a descriptor. The caps on them, and which one a
 * newcomer replaces when a cap is reached.
 */
#include <arpa/inet.h>
#include <sys/socket.h>

#include "pavok/clock.h"
#include "rtmpsvr_server.h"

/* A client sends its hello as soon as it has connected; one that has not
 * within this time of being taken up has had its turn (a busy machine may
 * take this long to run a publisher that has just connected). */
#define HELLO_GRACE_MS 1000
/* A publisher sends "connect", "createStream" and "publish" within one or
 * two round trips. One that has not sent "publish" this long after its
 * "connect" has stopped on its way (a busy machine may take a second or
 * two to run a publisher's next step, never this long): it no longer
 * holds its place against a newcomer, like one that sent no command. */
#define CONNECT_TO_PUBLISH_MS 4000
/* Likewise from being taken up (its hello here) to the end of its
 * handshake, one round trip. */
#define TAKEN_UP_TO_HANDSHAKE_MS 4000
/* A publisher sends "connect" with the end of its handshake, waiting for
 * nothing: this long past it (a busy machine's delay in running either
 * side) it has stopped. */
#define HANDSHAKE_TO_CONNECT_MS 1000
#define DROP_WARNING_EVERY_MS 1000

/*
 * Every accepted connection is served on a thread of its own from the
 * start, so that one that dawdles over its handshake or commands delays
 * no other. What the pending ones (taken up, not publishing) may hold is
 * capped: max_pending_per_address from one address, max_pending in all.
 *
 * At a cap, a new connection makes room by dropping the least promising
 * pending one: from its own address at the address cap, else from all.
 * Refusing the newcomer instead would let any crowd that got in first keep
 * the phone out, and a phone that arrives over USB comes from 127.0.0.1
 * like every local process, so no share by address can be kept for it.
 * One that sent "publish" is never dropped for a newcomer, nor one on its
 * way to it: one that sent "connect" less than CONNECT_TO_PUBLISH_MS ago,
 * finished its handshake less than HANDSHAKE_TO_CONNECT_MS ago, or is in
 * its handshake (its hello here) and was taken up less than
 * TAKEN_UP_TO_HANDSHAKE_MS ago. When only those could make room, the
 * newcomer waits for a place (rtmpsvr_accept.c), in the order the
 * newcomers came. One that sent "connect" longer ago without "publish" has
 * stopped on its way and stands like one without a command.
 *
 * Least promising: the lowest standing (enum standing) first, then one
 * from the address holding the most (among those without a hello), then
 * the one that moved on longest ago (taken up, its first byte, its hello,
 * its handshake, its next command of "connect", "createStream" and
 * "publish"; bytes trickled inside a hello or a message, other messages
 * and a command sent again do not count). So one with no hello goes
 * first, one that is in or past its handshake without a command (or
 * stopped after "connect") next; one whose hello waits for its thread has
 * not had its turn (a busy machine may not have run the thread yet; the
 * hello is read from the socket).
 *
 * A publisher sends its hello whole as soon as it connects, finishes its
 * handshake one round trip after the answer and sends "connect" at once.
 * A crowd that holds its sockets without finishing its hellos is dropped
 * before it once its hello is here, however many there are and however
 * fast they come back; one that finished its handshakes and went quiet, or
 * sent "connect" and went no further, is dropped before it as long as the
 * publisher's next step comes before max_pending newcomers do. What is
 * left: a crowd that finishes its handshakes faster than the publisher's
 * hello arrives (a publisher not yet run on a busy machine), and one that
 * keeps more connections waiting before the publisher's than its places
 * free in the time (each holds one CONNECT_TO_PUBLISH_MS).
 */

enum standing {
	/* no whole hello within HELLO_GRACE_MS of being taken up */
	STANDING_NO_HELLO,
	/* taken up within HELLO_GRACE_MS, no whole hello yet */
	STANDING_NEW,
	/* its hello answered, or past its handshake, and no command (or no
	 * "publish" within CONNECT_TO_PUBLISH_MS of its "connect") */
	STANDING_HANDSHAKE,
	/* its hello here whole, waiting for its thread to answer */
	STANDING_OWED_AN_ANSWER,
};

static bool pending(const struct connection_slot *slot)
{
	return slot->state == SLOT_PENDING && !atomic_load(&slot->dropped);
}

/* On its way to "publish", each step soon after the last: it sent that,
 * or "connect" recently enough, or it finished its handshake moments ago,
 * or it is in its handshake (its hello came) and was taken up recently
 * enough (a newcomer taken up from those waiting must not drop it for the
 * next one that waited). */
static bool holds_its_place(const struct connection_slot *slot, int64_t now)
{
	switch (slot->stage) {
	case STAGE_PUBLISH_ASKED:
		return true;
	case STAGE_CONNECTED:
		return now - slot->stage_ms < CONNECT_TO_PUBLISH_MS;
	case STAGE_HANDSHAKEN:
		return now - slot->stage_ms < HANDSHAKE_TO_CONNECT_MS;
	case STAGE_HANDSHAKE:
		return now - slot->taken_up_ms < TAKEN_UP_TO_HANDSHAKE_MS;
	default:
		return false;
	}
}

/* A hello that came whole while the connection's thread still waits for
 * it: the connection is in its handshake. slots_mutex held (the thread
 * reads nothing before it has seen the hello, and notes that under the
 * lock). */
static void look_for_hello(struct connection_slot *slot)
{
	if (slot->stage == STAGE_OPENING && slot->fd >= 0 &&
	    rtmpsvr_unread_bytes(slot->fd) >= HELLO_SIZE)
		slot->stage = STAGE_HANDSHAKE;
}

static enum standing standing_of(const struct connection_slot *slot,
				 int64_t now)
{
	if (slot->stage == STAGE_OPENING)
		return now - slot->taken_up_ms < HELLO_GRACE_MS
			       ? STANDING_NEW
			       : STANDING_NO_HELLO;
	if (slot->stage == STAGE_HANDSHAKE && !slot->hello_taken)
		return STANDING_OWED_AN_ANSWER;
	return STANDING_HANDSHAKE;
}

static int pending_from(const struct rtmp_server *server, struct in_addr peer)
{
	int n = 0;
	for (int i = 0; i < server->slot_count; i++) {
		const struct connection_slot *slot = &server->slots[i];
		n += pending(slot) && slot->peer.s_addr == peer.s_addr;
	}
	return n;
}

static bool less_promising(const struct rtmp_server *server, int64_t now,
			   const struct connection_slot *a,
			   const struct connection_slot *b)
{
	const enum standing standing = standing_of(a, now);
	if (standing != standing_of(b, now))
		return standing < standing_of(b, now);
	if (standing == STANDING_NO_HELLO && a->peer.s_addr != b->peer.s_addr) {
		int from_a = pending_from(server, a->peer);
		int from_b = pending_from(server, b->peer);
		if (from_a != from_b)
			return from_a > from_b;
	}
	return a->progress < b->progress;
}

/* Rate-limited: a crowd is dropped one connection after another. */
bool rtmpsvr_warn_now(struct rtmp_server *server)
{
	const int64_t now = pavok_now_ms();
	if (server->drop_warned_ms != 0 &&
	    now - server->drop_warned_ms < DROP_WARNING_EVERY_MS)
		return false;
	server->drop_warned_ms = now;
	return true;
}

/* Ends a pending connection: its thread wakes, from a read or from the
 * wait for the turn, and closes it. slots_mutex held. */
static void drop_pending(struct connection_slot *slot, const char *why)
{
	struct rtmp_server *server = slot->server;
	char peer[INET_ADDRSTRLEN] = "?";
	inet_ntop(AF_INET, &slot->peer, peer, sizeof(peer));
	RTMP_LOG(
		rtmpsvr_warn_now(server) ? RTMP_LOGWARNING : RTMP_LOGDEBUG,
		"dropped a connection from %s that had not begun to publish (%s), to take up a new one",
		peer, why);
	atomic_store(&slot->dropped, true);
	shutdown(slot->fd, SHUT_RDWR);
	rtmpsvr_wake_turn_waiters();
}

/* Makes room for a connection from peer within the caps; false when only
 * connections that hold their place could make it, and the newcomer is to
 * wait. slots_mutex held. */
bool rtmpsvr_make_room(struct rtmp_server *server, struct in_addr peer)
{
	int total = 0;
	for (int i = 0; i < server->slot_count; i++) {
		struct connection_slot *slot = &server->slots[i];
		if (!pending(slot))
			continue;
		total++;
		look_for_hello(slot);
	}
	const char *why;
	bool own_address;
	if (pending_from(server, peer) >= server->max_pending_per_address) {
		why = "too many from that address";
		own_address = true;
	} else if (total >= server->max_pending) {
		why = "too many in all";
		own_address = false;
	} else {
		return true;
	}
	const int64_t now = pavok_now_ms();
	struct connection_slot *victim = NULL;
	for (int i = 0; i < server->slot_count; i++) {
		struct connection_slot *slot = &server->slots[i];
		if (!pending(slot) || holds_its_place(slot, now) ||
		    (own_address && slot->peer.s_addr != peer.s_addr))
			continue;
		if (!victim || less_promising(server, now, slot, victim))
			victim = slot;
	}
	if (!victim)
		return false;
	drop_pending(victim, why);
	return true;
}
