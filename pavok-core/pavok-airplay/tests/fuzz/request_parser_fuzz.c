/*
 * Fuzz target for the request parser. The first byte picks the parser type,
 * the second where the input is cut in two; the rest is the input. Every
 * way of feeding it (one piece, two pieces, byte by byte) must give the
 * same items and outcome, and no call may consume more than it was given.
 * URL splitting gets the same bytes.
 */
#include <stdint.h>
#include <stdlib.h>

#include "parser_record.h"
#include "request_parser.h"

static void must(int condition)
{
	if (!condition)
		abort();
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2)
		return 0;
	enum request_parser_type type = (enum request_parser_type)(data[0] % 3);
	const char *input = (const char *)data + 2;
	size_t n = size - 2;
	size_t cut = n ? (size_t)data[1] * n / 256 : 0;

	parse_record whole, split;
	parse_record_init(&whole);
	parse_record_run(&whole, type, input, n, NULL, 0);
	must(whole.consumed <= n);
	must(whole.stopped || whole.errno_value != HPE_OK ||
	     whole.consumed == n);

	if (cut > 0 && cut < n) {
		parse_record_init(&split);
		parse_record_run(&split, type, input, n, &cut, 1);
		must(parse_record_compare(&whole, &split) == NULL);
		parse_record_free(&split);
	}
	if (n > 1 && n <= 4096) {
		size_t *cuts = malloc((n - 1) * sizeof(*cuts));
		must(cuts != NULL);
		for (size_t i = 1; i < n; i++)
			cuts[i - 1] = i;
		parse_record_init(&split);
		parse_record_run(&split, type, input, n, cuts, n - 1);
		must(parse_record_compare(&whole, &split) == NULL);
		parse_record_free(&split);
		free(cuts);
	}
	parse_record_free(&whole);

	request_parser_url_t url;
	if (request_parser_parse_url(input, n, data[0] & 1, &url) == 0) {
		for (int f = 0; f < REQUEST_URL_FIELD_COUNT; f++)
			if (url.field_set & (1 << f))
				must((size_t)url.field_data[f].off +
					     url.field_data[f].len <=
				     n);
	}
	return 0;
}
