#include "ed25519_group.h"

#include <string.h>

#include "ed25519_tables.h"

static void p2_identity(ed_p2 *h)
{
	fe25519_zero(h->X);
	fe25519_one(h->Y);
	fe25519_one(h->Z);
}

static void p3_identity(ed_p3 *h)
{
	fe25519_zero(h->X);
	fe25519_one(h->Y);
	fe25519_one(h->Z);
	fe25519_zero(h->T);
}

static void precomp_identity(ed_precomp *h)
{
	fe25519_one(h->yplusx);
	fe25519_one(h->yminusx);
	fe25519_zero(h->xy2d);
}

static void p1p1_to_p2(ed_p2 *r, const ed_p1p1 *p)
{
	fe25519_mul(r->X, p->X, p->T);
	fe25519_mul(r->Y, p->Y, p->Z);
	fe25519_mul(r->Z, p->Z, p->T);
}

static void p1p1_to_p3(ed_p3 *r, const ed_p1p1 *p)
{
	fe25519_mul(r->X, p->X, p->T);
	fe25519_mul(r->Y, p->Y, p->Z);
	fe25519_mul(r->Z, p->Z, p->T);
	fe25519_mul(r->T, p->X, p->Y);
}

static void p3_to_p2(ed_p2 *r, const ed_p3 *p)
{
	fe25519_copy(r->X, p->X);
	fe25519_copy(r->Y, p->Y);
	fe25519_copy(r->Z, p->Z);
}

static void p3_to_cached(ed_cached *r, const ed_p3 *p)
{
	fe25519_add(r->YplusX, p->Y, p->X);
	fe25519_sub(r->YminusX, p->Y, p->X);
	fe25519_copy(r->Z, p->Z);
	fe25519_mul(r->T2d, p->T, ed25519_d2);
}

/* 2P with a = -1: E = 2XY, G = Y^2 - X^2, F = G - 2Z^2, H = -(X^2 + Y^2);
 * the result is x = E/G, y = H/F. */
static void p2_double(ed_p1p1 *r, const ed_p2 *p)
{
	fe25519 a, b, c, e;

	fe25519_sq(a, p->X);
	fe25519_sq(b, p->Y);
	fe25519_sq(c, p->Z);
	fe25519_add(c, c, c);
	fe25519_add(e, p->X, p->Y);
	fe25519_sq(e, e);
	fe25519_sub(e, e, a);
	fe25519_sub(r->X, e, b);    /* E */
	fe25519_sub(r->Z, b, a);    /* G */
	fe25519_sub(r->T, r->Z, c); /* F */
	fe25519_add(r->Y, a, b);
	fe25519_neg(r->Y, r->Y); /* H */
}

static void p3_double(ed_p1p1 *r, const ed_p3 *p)
{
	ed_p2 q;
	p3_to_p2(&q, p);
	p2_double(r, &q);
}

/*
 * P + Q (or P - Q when negate is set) from the sum's parts:
 * A = (Y1-X1)(y2-x2), B = (Y1+X1)(y2+x2), C = T1 2d t2, D = 2 Z1 z2;
 * E = B - A, F = D - C, G = D + C, H = B + A; x = E/G, y = H/F.
 * Subtracting swaps y2+x2 with y2-x2 and negates C.
 */
static void finish_sum(ed_p1p1 *r, const fe25519 a, const fe25519 b,
		       const fe25519 c, const fe25519 d, int negate)
{
	fe25519_sub(r->X, b, a); /* E */
	fe25519_add(r->Y, b, a); /* H */
	if (negate) {
		fe25519_add(r->T, d, c);
		fe25519_sub(r->Z, d, c);
	} else {
		fe25519_sub(r->T, d, c); /* F */
		fe25519_add(r->Z, d, c); /* G */
	}
}

static void add_cached(ed_p1p1 *r, const ed_p3 *p, const ed_cached *q,
		       int negate)
{
	fe25519 a, b, c, d, ypx, ymx;

	fe25519_add(ypx, p->Y, p->X);
	fe25519_sub(ymx, p->Y, p->X);
	fe25519_mul(a, ymx, negate ? q->YplusX : q->YminusX);
	fe25519_mul(b, ypx, negate ? q->YminusX : q->YplusX);
	fe25519_mul(c, p->T, q->T2d);
	fe25519_mul(d, p->Z, q->Z);
	fe25519_add(d, d, d);
	finish_sum(r, a, b, c, d, negate);
}

static void add_precomp(ed_p1p1 *r, const ed_p3 *p, const ed_precomp *q,
			int negate)
{
	fe25519 a, b, c, d, ypx, ymx;

	fe25519_add(ypx, p->Y, p->X);
	fe25519_sub(ymx, p->Y, p->X);
	fe25519_mul(a, ymx, negate ? q->yplusx : q->yminusx);
	fe25519_mul(b, ypx, negate ? q->yminusx : q->yplusx);
	fe25519_mul(c, p->T, q->xy2d);
	fe25519_add(d, p->Z, p->Z);
	finish_sum(r, a, b, c, d, negate);
}

static void p2_encode_parts(uint8_t s[32], const fe25519 X, const fe25519 Y,
			    const fe25519 Z)
{
	fe25519 zinv, x, y;

	fe25519_invert(zinv, Z);
	fe25519_mul(x, X, zinv);
	fe25519_mul(y, Y, zinv);
	fe25519_tobytes(s, y);
	s[31] ^= (uint8_t)(fe25519_isnegative(x) << 7);
}

void ed_p2_encode(uint8_t s[32], const ed_p2 *p)
{
	p2_encode_parts(s, p->X, p->Y, p->Z);
}

void ed_p3_encode(uint8_t s[32], const ed_p3 *p)
{
	p2_encode_parts(s, p->X, p->Y, p->Z);
}

int ed_decode_negated(ed_p3 *h, const uint8_t s[32])
{
	fe25519 u, v, v3, vxx, check;

	fe25519_frombytes(h->Y, s);
	fe25519_one(h->Z);
	/* x^2 = u / v with u = y^2 - 1, v = d y^2 + 1 */
	fe25519_sq(u, h->Y);
	fe25519_mul(v, u, ed25519_d);
	fe25519_sub(u, u, h->Z);
	fe25519_add(v, v, h->Z);

	/* x = u v^3 (u v^7)^((p-5)/8) */
	fe25519_sq(v3, v);
	fe25519_mul(v3, v3, v);
	fe25519_sq(h->X, v3);
	fe25519_mul(h->X, h->X, v);
	fe25519_mul(h->X, h->X, u);
	fe25519_pow22523(h->X, h->X);
	fe25519_mul(h->X, h->X, v3);
	fe25519_mul(h->X, h->X, u);

	fe25519_sq(vxx, h->X);
	fe25519_mul(vxx, vxx, v);
	fe25519_sub(check, vxx, u);
	if (!fe25519_iszero(check)) {
		fe25519_add(check, vxx, u);
		if (!fe25519_iszero(check))
			return -1;
		fe25519_mul(h->X, h->X, ed25519_sqrtm1);
	}

	/* Negated: keep the root whose sign differs from the encoded one. */
	if (fe25519_isnegative(h->X) == (s[31] >> 7))
		fe25519_neg(h->X, h->X);
	fe25519_mul(h->T, h->X, h->Y);
	return 0;
}

static unsigned ct_equal(int a, int b)
{
	return (unsigned)(((uint32_t)(a ^ b) - 1) >> 31);
}

static void precomp_cmov(ed_precomp *t, const ed_precomp *u, unsigned b)
{
	fe25519_cmov(t->yplusx, u->yplusx, b);
	fe25519_cmov(t->yminusx, u->yminusx, b);
	fe25519_cmov(t->xy2d, u->xy2d, b);
}

/* t = digit * 256^row * B for a digit in [-8, 8], in constant time. */
static void select_base(ed_precomp *t, int row, int digit)
{
	unsigned negative = (uint32_t)digit >> 31;
	int magnitude = (digit ^ -(int)negative) + (int)negative;
	ed_precomp minus;

	precomp_identity(t);
	for (int j = 0; j < 8; j++)
		precomp_cmov(t, &ed25519_base_rows[row][j],
			     ct_equal(magnitude, j + 1));
	fe25519_copy(minus.yplusx, t->yminusx);
	fe25519_copy(minus.yminusx, t->yplusx);
	fe25519_neg(minus.xy2d, t->xy2d);
	precomp_cmov(t, &minus, negative);
}

void ed_base_mul(ed_p3 *h, const uint8_t a[32])
{
	int8_t e[64];
	int carry = 0;
	ed_p1p1 r;
	ed_p2 s;
	ed_precomp t;

	/* a = sum e_i 16^i with every e_i in [-8, 8). */
	for (int i = 0; i < 32; i++) {
		e[2 * i] = (int8_t)(a[i] & 15);
		e[2 * i + 1] = (int8_t)(a[i] >> 4);
	}
	for (int i = 0; i < 63; i++) {
		e[i] = (int8_t)(e[i] + carry);
		carry = (e[i] + 8) >> 4;
		e[i] = (int8_t)(e[i] - carry * 16);
	}
	e[63] = (int8_t)(e[63] + carry);

	/* 16^i = 16^(i mod 2) 256^(i / 2): sum the odd digits, multiply by
	 * 16, then add the even ones. */
	p3_identity(h);
	for (int i = 1; i < 64; i += 2) {
		select_base(&t, i / 2, e[i]);
		add_precomp(&r, h, &t, 0);
		p1p1_to_p3(h, &r);
	}
	p3_double(&r, h);
	p1p1_to_p2(&s, &r);
	p2_double(&r, &s);
	p1p1_to_p2(&s, &r);
	p2_double(&r, &s);
	p1p1_to_p2(&s, &r);
	p2_double(&r, &s);
	p1p1_to_p3(h, &r);
	for (int i = 0; i < 64; i += 2) {
		select_base(&t, i / 2, e[i]);
		add_precomp(&r, h, &t, 0);
		p1p1_to_p3(h, &r);
	}
	memset(e, 0, sizeof(e));
}

/* Width-5 non-adjacent form: odd digits in [-15, 15], each followed by at
 * least four zeros. */
static void recode_wnaf(int8_t r[257], const uint8_t s[32])
{
	uint32_t x[9] = {0};

	for (int i = 0; i < 32; i++)
		x[i / 4] |= (uint32_t)s[i] << (8 * (i % 4));
	for (int i = 0; i < 257; i++) {
		int d = 0;
		if (x[0] & 1) {
			d = (int)(x[0] & 31);
			if (d >= 16)
				d -= 32;
			/* x -= d: clears the low five bits. */
			uint64_t borrow_or_carry;
			if (d > 0) {
				borrow_or_carry = (uint32_t)d;
				for (int w = 0; w < 9 && borrow_or_carry; w++) {
					uint32_t old = x[w];
					x[w] = old - (uint32_t)borrow_or_carry;
					borrow_or_carry = x[w] > old;
				}
			} else {
				borrow_or_carry = (uint32_t)-d;
				for (int w = 0; w < 9 && borrow_or_carry; w++) {
					uint64_t sum = (uint64_t)x[w] +
						       borrow_or_carry;
					x[w] = (uint32_t)sum;
					borrow_or_carry = sum >> 32;
				}
			}
		}
		r[i] = (int8_t)d;
		for (int w = 0; w < 8; w++)
			x[w] = (x[w] >> 1) | (x[w + 1] << 31);
		x[8] >>= 1;
	}
}

void ed_double_scalar_mul_vartime(ed_p2 *r, const uint8_t a[32], const ed_p3 *A,
				  const uint8_t b[32])
{
	int8_t aw[257], bw[257];
	ed_cached odd_a[8]; /* A, 3A, ..., 15A */
	ed_p1p1 t;
	ed_p3 u, twice_a;
	int i;

	recode_wnaf(aw, a);
	recode_wnaf(bw, b);

	p3_to_cached(&odd_a[0], A);
	p3_double(&t, A);
	p1p1_to_p3(&twice_a, &t);
	for (int j = 1; j < 8; j++) {
		add_cached(&t, &twice_a, &odd_a[j - 1], 0);
		p1p1_to_p3(&u, &t);
		p3_to_cached(&odd_a[j], &u);
	}

	p2_identity(r);
	for (i = 256; i >= 0 && !aw[i] && !bw[i]; i--)
		;
	for (; i >= 0; i--) {
		p2_double(&t, r);
		if (aw[i]) {
			p1p1_to_p3(&u, &t);
			add_cached(&t, &u,
				   &odd_a[(aw[i] > 0 ? aw[i] : -aw[i]) / 2],
				   aw[i] < 0);
		}
		if (bw[i]) {
			p1p1_to_p3(&u, &t);
			add_precomp(
				&t, &u,
				&ed25519_base_odd[(bw[i] > 0 ? bw[i] : -bw[i]) /
						  2],
				bw[i] < 0);
		}
		p1p1_to_p2(r, &t);
	}
}
