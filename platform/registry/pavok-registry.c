/*
 * Reads of our registry store (see pavok-registry.h).  The file is small and
 * read rarely, so every call parses it again; a file above the size limit is
 * refused as a whole rather than read in part.
 */

#include "pavok-registry.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#define REGISTRY_MAX_FILE (1024 * 1024)
#define REGISTRY_MAX_LINE 4096

static const char *const root_names[] = {
	[PAVOK_REGISTRY_CURRENT_USER] = "HKEY_CURRENT_USER",
	[PAVOK_REGISTRY_LOCAL_MACHINE] = "HKEY_LOCAL_MACHINE",
};

bool pavok_registry_store_path(char *buf, size_t size)
{
	const char *file = getenv("PAVOK_REGISTRY_FILE");
	const char *xdg = getenv("XDG_CONFIG_HOME");
	const char *home = getenv("HOME");
	int n;

	if (file && *file)
		n = snprintf(buf, size, "%s", file);
	else if (xdg && *xdg)
		n = snprintf(buf, size, "%s/pavok/registry.reg", xdg);
	else if (home && *home)
		n = snprintf(buf, size, "%s/.config/pavok/registry.reg", home);
	else
		return false;

	return n > 0 && (size_t)n < size;
}

/* "[ROOT\key]" names the section of (root, key) */
static bool section_matches(const char *line, size_t len, const char *root,
			    const char *key)
{
	size_t root_len = strlen(root);
	size_t key_len = strlen(key);

	if (len < 2 || line[0] != '[' || line[len - 1] != ']')
		return false;
	line++;
	len -= 2;

	if (len != root_len + 1 + key_len)
		return false;
	return strncasecmp(line, root, root_len) == 0 &&
	       line[root_len] == '\\' &&
	       strncasecmp(line + root_len + 1, key, key_len) == 0;
}

/* Reads "name" (with \\ and \" escapes) into out; returns the position
 * after the closing quote, or NULL. */
static const char *read_quoted(const char *p, const char *end, char *out,
			       size_t out_size)
{
	size_t n = 0;

	if (p >= end || *p != '"')
		return NULL;
	for (p++; p < end; p++) {
		char c = *p;

		if (c == '"') {
			out[n] = 0;
			return p + 1;
		}
		if (c == '\\' && p + 1 < end)
			c = *++p;
		if (n + 1 >= out_size)
			return NULL;
		out[n++] = c;
	}
	return NULL;
}

static bool parse_dword(const char *p, const char *end, uint32_t *value)
{
	static const char prefix[] = "dword:";
	uint32_t v = 0;
	int digits = 0;

	if ((size_t)(end - p) < sizeof(prefix) - 1 ||
	    strncasecmp(p, prefix, sizeof(prefix) - 1) != 0)
		return false;

	for (p += sizeof(prefix) - 1; p < end; p++) {
		char c = *p;
		unsigned d;

		if (c >= '0' && c <= '9')
			d = (unsigned)(c - '0');
		else if (c >= 'a' && c <= 'f')
			d = (unsigned)(c - 'a' + 10);
		else if (c >= 'A' && c <= 'F')
			d = (unsigned)(c - 'A' + 10);
		else
			break;
		if (++digits > 8)
			return false;
		v = (v << 4) | d;
	}
	while (p < end && (*p == ' ' || *p == '\t'))
		p++;

	if (!digits || p != end)
		return false;
	*value = v;
	return true;
}

/*
 * Only a regular file is read, and the open does not wait: a FIFO where the
 * store belongs would otherwise hold every settings read until someone
 * writes to it, and a device could be read without end.  The kind is judged
 * on the opened file, so nothing can be swapped in between the check and
 * the read.  A link to a regular file is followed: the store is the user's
 * own file, which may well live elsewhere.
 */
static FILE *open_store(const char *path)
{
	int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	struct stat st;
	FILE *f;

	if (fd < 0)
		return NULL;
	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
		close(fd);
		return NULL;
	}
	f = fdopen(fd, "rb");
	if (!f)
		close(fd);
	return f;
}

static char *read_store(size_t *size)
{
	char path[4096];
	FILE *f;

	if (!pavok_registry_store_path(path, sizeof(path)))
		return NULL;
	f = open_store(path);
	if (!f)
		return NULL;

	char *buf = malloc(REGISTRY_MAX_FILE + 1);
	size_t n = buf ? fread(buf, 1, REGISTRY_MAX_FILE + 1, f) : 0;
	fclose(f);

	if (!buf || n > REGISTRY_MAX_FILE) {
		free(buf);
		return NULL;
	}
	buf[n] = 0;
	*size = n;
	return buf;
}

/* Finds the last line of value `name` in section (root, key) and hands
 * its text after the "=" to parse; the result of that parse. */
static bool find_value(enum pavok_registry_root root, const char *key,
		       const char *name,
		       bool (*parse)(const char *p, const char *end, void *out),
		       void *out)
{
	bool in_section = false;
	bool found = false;
	size_t size = 0;

	if ((unsigned)root >= sizeof(root_names) / sizeof(root_names[0]) ||
	    !key || !name || !out)
		return false;

	char *text = read_store(&size);
	if (!text)
		return false;

	const char *found_at = NULL, *found_end = NULL;
	const char *end_of_text = text + size;
	for (const char *line = text; line < end_of_text;) {
		const char *eol = memchr(line, '\n', end_of_text - line);
		const char *next = eol ? eol + 1 : end_of_text;
		const char *end = eol ? eol : end_of_text;

		while (line < end && (*line == ' ' || *line == '\t'))
			line++;
		while (end > line &&
		       (end[-1] == '\r' || end[-1] == ' ' || end[-1] == '\t'))
			end--;

		if (end - line > REGISTRY_MAX_LINE || line == end ||
		    *line == ';') {
			line = next;
			continue;
		}

		if (*line == '[') {
			in_section = section_matches(line, end - line,
						     root_names[root], key);
		} else if (in_section && *line == '"') {
			char value_name[REGISTRY_MAX_LINE];
			const char *p = read_quoted(line, end, value_name,
						    sizeof(value_name));

			if (p && p < end && *p == '=' &&
			    strcasecmp(value_name, name) == 0) {
				found_at = p + 1;
				found_end = end;
			}
		}
		line = next;
	}

	if (found_at)
		found = parse(found_at, found_end, out);
	free(text);
	return found;
}

static bool parse_dword_value(const char *p, const char *end, void *out)
{
	return parse_dword(p, end, out);
}

struct string_out {
	char *buf;
	size_t size;
};

static bool parse_string_value(const char *p, const char *end, void *out)
{
	struct string_out *s = out;
	const char *after = read_quoted(p, end, s->buf, s->size);

	while (after && after < end && (*after == ' ' || *after == '\t'))
		after++;
	return after == end;
}

bool pavok_registry_get_dword(enum pavok_registry_root root, const char *key,
			      const char *name, uint32_t *value)
{
	uint32_t result = 0;

	if (!value || !find_value(root, key, name, parse_dword_value, &result))
		return false;
	*value = result;
	return true;
}

bool pavok_registry_get_string(enum pavok_registry_root root, const char *key,
			       const char *name, char *buf, size_t size)
{
	if (!buf || !size)
		return false;

	char *text = malloc(REGISTRY_MAX_LINE);
	struct string_out out = {text, REGISTRY_MAX_LINE};
	bool found = text &&
		     find_value(root, key, name, parse_string_value, &out);

	if (found && strlen(text) < size)
		memcpy(buf, text, strlen(text) + 1);
	else
		found = false;
	free(text);
	return found;
}
