/*
 * Reorders the receiver's RTP audio packets in a ring of RAOP_BUFFER_SLOTS slots, indexed by
 * sequence number modulo the slot count. Each payload is decrypted and decoded into its slot's PCM
 * as it arrives. first_seqnum is the next position to hand out and last_seqnum the newest stored:
 * enqueue moves last_seqnum forward, dequeue moves first_seqnum forward, and flush resets both.
 * All PCM lives in one area allocated at creation and split into one RAOP_PCM_BYTES region per
 * slot.
 */
#include "raop_audio_buffer.h"

#include "aac_eld_decoder.h"
#include "aes.h"
#include "mirror_cipher.h"

#include <stdlib.h>
#include <string.h>

#define RTP_HEADER 12
/* A larger payload is refused, so any packet longer than 32768 bytes returns -1. */
#define MAX_PAYLOAD 32756

typedef struct audio_slot {
	int32_t filled;
	uint8_t flags;
	uint8_t type;
	uint16_t seqnum;
	uint32_t timestamp;
	uint32_t ssrc;
	int32_t pcm_capacity;
	/* RAOP_PCM_BYTES after a good decode; 0 when there is no sound to
	 * play for this packet */
	int32_t pcm_len;
	int16_t *pcm;
} audio_slot_t;

struct raop_audio_buffer {
	raop_logger_t *logger;
	uint8_t aes_key[16];
	uint8_t aes_iv[16];
	aac_eld_decoder_t *decoder;
	int32_t is_empty;
	uint16_t first_seqnum;
	uint16_t last_seqnum;
	audio_slot_t slots[RAOP_BUFFER_SLOTS];
	uint8_t *pcm_area;
	size_t pcm_area_size;
};

/* Wraps the difference to 16 bits and reads it as signed, so numbers compare correctly across the
   wrap: seqnum_cmp(1, 65535) is 2 and seqnum_cmp(65535, 1) is -2. */
int seqnum_cmp(uint16_t a, uint16_t b)
{
	return (int16_t)(uint16_t)(a - b);
}

raop_audio_buffer_t *raop_audio_buffer_create(raop_logger_t *logger,
					      const uint8_t key[16],
					      const uint8_t iv[16],
					      const uint8_t shared_secret[32])
{
	raop_audio_buffer_t *b = calloc(1, sizeof(*b));

	if (!b)
		return NULL;
	b->logger = logger;
	b->decoder = aac_eld_decoder_create(logger);
	/* 512 slots of 1920 bytes give one area of 983040 bytes; freeing it releases every slot's PCM
	   at once. */
	b->pcm_area_size = (size_t)RAOP_BUFFER_SLOTS * RAOP_PCM_BYTES;
	b->pcm_area = calloc(1, b->pcm_area_size);
	if (!b->decoder || !b->pcm_area) {
		raop_audio_buffer_free(b);
		return NULL;
	}
	for (int i = 0; i < RAOP_BUFFER_SLOTS; i++) {
		b->slots[i].pcm_capacity = RAOP_PCM_BYTES;
		b->slots[i].pcm =
			(int16_t *)(b->pcm_area + (size_t)i * RAOP_PCM_BYTES);
	}
	/* The AES key kept here is the one raop_hashed_key derives from the stream key and the
	   pairing's shared secret, not the stream key itself. */
	raop_hashed_key(key, shared_secret, b->aes_key);
	memcpy(b->aes_iv, iv, 16);
	b->is_empty = 1;
	return b;
}

void raop_audio_buffer_free(raop_audio_buffer_t *b)
{
	if (!b)
		return;
	aac_eld_decoder_free(b->decoder);
	free(b->pcm_area);
	/* Wipes the derived key and IV held in the structure before releasing it. */
	explicit_bzero(b, sizeof(*b));
	free(b);
}

void raop_audio_buffer_flush(raop_audio_buffer_t *b, int next)
{
	for (int i = 0; i < RAOP_BUFFER_SLOTS; i++) {
		b->slots[i].filled = 0;
		b->slots[i].pcm_len = 0;
	}
	/* The cast makes -1, or any negative next, exceed 65535, so it only marks the buffer empty. A
	   valid next such as 100 sets first to 100 and last to 99, so dequeue counts 0 positions until
	   a packet arrives; is_empty is left as it was. */
	if ((uint32_t)next > 65535u) {
		b->is_empty = 1;
	} else {
		b->first_seqnum = (uint16_t)next;
		b->last_seqnum = (uint16_t)(next - 1);
	}
}

static const uint8_t filler[4] = {0x00, 0x68, 0x34, 0x00};

int raop_audio_buffer_enqueue(raop_audio_buffer_t *b, const uint8_t *packet,
			      int length)
{
	if (length < RTP_HEADER || length - RTP_HEADER > MAX_PAYLOAD)
		return -1;
	int payload_len = length - RTP_HEADER;
	const uint8_t *payload = packet + RTP_HEADER;
	/* A 16-byte packet whose 4-byte payload matches filler is dropped before it touches any state. */
	if (length == 16 && memcmp(payload, filler, 4) == 0)
		return 0;

	uint16_t seq = (uint16_t)(packet[2] << 8 | packet[3]);
	/* Once the buffer holds packets, a packet before the next position to play is too late and is
	   ignored. A packet RAOP_BUFFER_SLOTS or more ahead of first_seqnum (first 100, packet 612)
	   flushes every slot and restarts the buffer at its number. */
	if (!b->is_empty && seqnum_cmp(seq, b->first_seqnum) < 0)
		return 0;
	/* A packet this far ahead starts the buffer again from it. */
	if (seqnum_cmp(seq, (uint16_t)(b->first_seqnum + RAOP_BUFFER_SLOTS)) >=
	    0)
		raop_audio_buffer_flush(b, seq);

	audio_slot_t *slot = &b->slots[seq % RAOP_BUFFER_SLOTS];
	/* A packet already stored in its slot is a duplicate and is not decoded again. */
	if (slot->filled && slot->seqnum == seq)
		return 0;
	slot->flags = packet[0];
	slot->type = packet[1];
	slot->seqnum = seq;
	slot->timestamp = (uint32_t)packet[4] << 24 |
			  (uint32_t)packet[5] << 16 | (uint32_t)packet[6] << 8 |
			  packet[7];
	slot->ssrc = (uint32_t)packet[8] << 24 | (uint32_t)packet[9] << 16 |
		     (uint32_t)packet[10] << 8 | packet[11];
	slot->filled = 1;
	/* Until this packet decodes, its position has nothing to play. */
	slot->pcm_len = 0;

	int ret = 1;
	/* The extra byte keeps the allocation non-empty when the payload is empty. */
	uint8_t *clear = calloc(1, (size_t)payload_len + 1);
	if (!clear) {
		raop_logger_log(b->logger, RAOP_LOG_ERR,
				"packetbuf malloc failed");
		ret = -2;
	} else {
		aes_key_schedule ks;
		/* Only whole 16-byte blocks are CBC-decrypted, each packet starting from the same IV; the
		   tail is copied as it came. A 100-byte payload decrypts 96 bytes and copies the last 4. */
		int whole = payload_len / 16 * 16;
		aes_set_key(&ks, b->aes_key, b->aes_iv, AES_MODE_128);
		aes_invert_key(&ks);
		aes_cbc_decrypt(&ks, payload, clear, (size_t)whole);
		explicit_bzero(&ks, sizeof(ks));
		memcpy(clear + whole, payload + whole,
		       (size_t)(payload_len - whole));
		/* A failed decode leaves pcm_len at 0, so dequeue reports this position with length -1.
		   The slot still stays filled and the call still returns 1. */
		int err = aac_decode_frame(b->decoder, clear, payload_len,
					   slot->pcm, slot->pcm_capacity);
		if (err != 0)
			raop_logger_log(b->logger, RAOP_LOG_ERR,
					"aac_decode_frame error : 0x%x",
					(unsigned)err);
		else
			slot->pcm_len = RAOP_PCM_BYTES;
		free(clear);
	}

	/* The first stored packet fixes both ends; later packets only move last_seqnum forward. */
	if (b->is_empty) {
		b->first_seqnum = b->last_seqnum = seq;
		b->is_empty = 0;
	}
	if (seqnum_cmp(seq, b->last_seqnum) > 0)
		b->last_seqnum = seq;
	return ret;
}

const int16_t *raop_audio_buffer_dequeue(raop_audio_buffer_t *b, int *length,
					 uint32_t *timestamp, int no_resend)
{
	/* Counts the positions from first to last inclusive, wrapped to 16 bits: first 65535 and last
	   2 give 4. Once the last one is taken, first passes last and the count is 0. */
	int count = (int16_t)(uint16_t)(seqnum_cmp(b->last_seqnum,
						   b->first_seqnum) +
					1);
	if (b->is_empty || count <= 0)
		return NULL;
	audio_slot_t *slot = &b->slots[b->first_seqnum % RAOP_BUFFER_SLOTS];
	/* A missing head position is waited for, so that a resend can fill it. It is skipped instead
	   when no_resend is set or when the outstanding positions reach RAOP_BUFFER_SLOTS. */
	if (!no_resend && !slot->filled && count < RAOP_BUFFER_SLOTS)
		return NULL;
	b->first_seqnum++;
	/* A skipped position returns its slot's PCM with length -1 and leaves *timestamp unchanged. */
	if (!slot->filled) {
		*length = -1;
		return slot->pcm;
	}
	slot->filled = 0;
	*timestamp = slot->timestamp;
	*length = slot->pcm_len == RAOP_PCM_BYTES ? RAOP_PCM_BYTES : -1;
	slot->pcm_len = 0;
	return slot->pcm;
}
