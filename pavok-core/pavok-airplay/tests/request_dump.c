/*
 * Parses files of HTTP/RTSP requests and prints what the parser found, one
 * JSON line per file, for the tests that hold it against other parsers. It
 * also feeds the same bytes split at every offset and one byte at a time,
 * and reports whether every way gave the same items ("split_ok").
 *   request_dump FILE...
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "parser_record.h"

static void print_json_string(const char *p, size_t n)
{
	putchar('"');
	for (size_t i = 0; i < n; i++) {
		unsigned char c = (unsigned char)p[i];
		if (c == '"' || c == '\\')
			printf("\\%c", c);
		else if (c < 0x20 || c >= 0x7f)
			printf("\\u%04x", c); /* bytes as Latin-1 */
		else
			putchar(c);
	}
	putchar('"');
}

static int check_splits(const char *data, size_t size,
			const parse_record *whole)
{
	int ok = 1;

	/* Tries every two-piece cut from offset 1 to size-1 and stops at the first difference, which
	   it writes to stderr. */
	for (size_t cut = 1; cut < size && ok; cut++) {
		parse_record r;
		parse_record_init(&r);
		parse_record_run(&r, REQUEST_PARSER_REQUEST, data, size, &cut,
				 1);
		const char *diff = parse_record_compare(whole, &r);
		if (diff) {
			fprintf(stderr, "split at %zu: %s\n", cut, diff);
			ok = 0;
		}
		parse_record_free(&r);
	}

	/* At least one element is allocated, so an empty file still gets a buffer. For size n, the
	   cuts are 1 … n-1, which feeds one byte per piece. */
	size_t *cuts = malloc((size ? size : 1) * sizeof(*cuts));
	for (size_t i = 1; i < size; i++)
		cuts[i - 1] = i;
	parse_record r;
	parse_record_init(&r);
	parse_record_run(&r, REQUEST_PARSER_REQUEST, data, size, cuts,
			 size ? size - 1 : 0);
	const char *diff = parse_record_compare(whole, &r);
	if (diff) {
		fprintf(stderr, "byte by byte: %s\n", diff);
		ok = 0;
	}
	parse_record_free(&r);
	free(cuts);
	return ok;
}

static int dump_file(const char *path)
{
	/* Only the first 1 MiB of a file is read into this static buffer. */
	static char data[1 << 20];
	FILE *f = fopen(path, "rb");
	if (!f) {
		perror(path);
		return 2;
	}
	size_t size = fread(data, 1, sizeof(data), f);
	fclose(f);

	parse_record whole;
	parse_record_init(&whole);
	parse_record_run(&whole, REQUEST_PARSER_REQUEST, data, size, NULL, 0);
	int split_ok = check_splits(data, size, &whole);

	/* The outcome fields come first. The messages array is then built from the events in order,
	   with each message's JSON opened at 'B' and closed at 'C'. */
	printf("{\"error\": \"%s\", \"consumed\": %zu, \"split_ok\": %s, "
	       "\"messages\": [",
	       request_parser_errno_name(whole.errno_value), whole.consumed,
	       split_ok ? "true" : "false");
	int first_message = 1, first_header = 1;
	const char *pending_body = NULL;
	size_t body_len = 0;
	for (size_t i = 0; i < whole.count; i++) {
		const parse_event *e = &whole.events[i];
		/* Empty events use "" rather than pointing into the pool, which may never have been
		   allocated. */
		const char *bytes = e->len ? whole.pool + e->off : "";
		switch (e->kind) {
		case 'B':
			printf("%s{\"url\": ", first_message ? "" : ", ");
			first_message = 0;
			first_header = 1;
			pending_body = NULL;
			body_len = 0;
			break;
		case 'U':
			print_json_string(bytes, e->len);
			printf(", \"headers\": [");
			break;
		case 'F':
			printf("%s[", first_header ? "" : ", ");
			first_header = 0;
			print_json_string(bytes, e->len);
			break;
		case 'V':
			printf(", ");
			print_json_string(bytes, e->len);
			printf("]");
			break;
		case 'D':
			/* chunked bodies come in several items */
			if (!pending_body)
				pending_body = bytes;
			/* The chunk events between body pieces add no pool bytes, so the pieces lie next to
			   each other in the pool. For pieces "abc" at off 40 and "de" at off 43, the span from
			   40 to 45 gives body_len 5. */
			body_len = (size_t)(bytes + e->len - pending_body);
			break;
		case 'C':
			/* The leading "]" closes the headers array opened after the url. */
			printf("], \"method\": \"%s\", \"major\": %d, "
			       "\"minor\": %d, \"keep_alive\": %d, "
			       "\"body\": ",
			       request_parser_method_name(e->method),
			       e->http_major, e->http_minor, e->keep_alive);
			print_json_string(pending_body ? pending_body : "",
					  body_len);
			printf("}");
			break;
		default:
			break;
		}
	}
	printf("]}\n");
	parse_record_free(&whole);
	return 0;
}

int main(int argc, char **argv)
{
	if (argc < 2) {
		fprintf(stderr, "usage: %s FILE...\n", argv[0]);
		return 2;
	}
	/* Stops at the first file that fails to open and returns 2. */
	for (int i = 1; i < argc; i++)
		if (dump_file(argv[i]) != 0)
			return 2;
	return 0;
}
