/* The C face of the helpers, as a C test calls it. */
#include <peers/peers.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "peers_c_test.h"

/* Predicate for peers_wait_until that counts its own calls through the int it is given and holds
   from the third call on, so a wait that succeeds must leave the count at exactly 3. */
static bool counted_to_three(void* arg) {
    int* count = arg;
    return ++*count >= 3;
}

/* A predicate that never holds, so peers_wait_until has to run out its limit and return false. */
static bool never(void* arg) {
    (void)arg;
    return false;
}

/* Returns 0 or the number of the first failed check; once failed is set, later checks are skipped,
   but the tree is still removed and dir is still freed. */
int peers_c_folder_and_files(void) {
    char* dir = peers_temp_dir("peers-c");
    if (!dir)
        return 1;
    char path[4096];
    /* The "sub" folder does not exist yet, so the write has to create it. */
    snprintf(path, sizeof(path), "%s/sub/file", dir);
    /* With the inner NUL, sizeof(text) is 15 (5 + 1 + 8 + 1), so the round trip checks that the
       full byte count is written and read, not just the C string up to its first NUL. */
    static const char text[] = "bytes\0and more";
    int failed = 0;
    if (!peers_write_file(path, text, sizeof(text)))
        failed = 2;
    size_t size = 0;
    char* read = peers_read_file(path, &size);
    if (!failed && (!read || size != sizeof(text) || memcmp(read, text, sizeof(text)) != 0))
        failed = 3;
    free(read);
    /* A file that was never written must read as NULL. */
    snprintf(path, sizeof(path), "%s/missing", dir);
    if (!failed && peers_read_file(path, &size) != NULL)
        failed = 4;
    peers_remove_tree(dir);
    struct stat st;
    /* Once the tree is removed, stat on the folder itself must fail. */
    if (!failed && stat(dir, &st) == 0)
        failed = 5;
    free(dir);
    return failed;
}

int peers_c_ports_and_waiting(void) {
    if (peers_free_tcp_port() == 0 || peers_free_udp_port() == 0)
        return 1;
    int count = 0;
    if (!peers_wait_until(counted_to_three, &count, 10000) || count != 3)
        return 2;
    if (peers_wait_until(never, NULL, 20))
        return 3;
    return 0;
}

int peers_c_process(void) {
    const char* const exits[] = {"/bin/sh", "-c", "exit 3", NULL};
    double cpu = -1;
    /* The shell's exit code 3 comes back as the status, and cpu is overwritten from -1 with a
       non-negative processor time. */
    if (peers_process_finish(peers_process_start(exits), 10000, &cpu) != 3 || cpu < 0)
        return 1;
    const char* const sleeps[] = {"sleep", "60", NULL};
    /* sleep 60 outlasts the limit of 20, so finishing reports -1. */
    if (peers_process_finish(peers_process_start(sleeps), 20, NULL) != -1)
        return 2;
    const char* const missing[] = {"/nonexistent/program", NULL};
    if (peers_process_start(missing) != NULL)
        return 3;
    /* A NULL handle finishes as -1 instead of being rejected. */
    return peers_process_finish(NULL, 0, NULL) == -1 ? 0 : 4;
}

int peers_c_xvfb(void) {
    struct peers_xvfb* xvfb = peers_xvfb_start(640, 480);
    if (!xvfb)
        return 1;
    const char* display = peers_xvfb_display(xvfb);
    /* An X display name starts with ':'. */
    int failed = display[0] == ':' ? 0 : 2;
    peers_xvfb_stop(xvfb);
    peers_xvfb_stop(NULL);
    return failed;
}

int peers_c_summary(void) {
    const double samples[] = {4, 1, 3, 2};
    const struct peers_summary s = peers_summarize(samples, 4);
    /* For an even count the median is the mean of the middle two: sorted 1, 2, 3, 4 gives (2 + 3)
       / 2 = 2.5. */
    if (s.count != 4 || s.median != 2.5 || s.low != 1 || s.high != 4)
        return 1;
    char text[64];
    if (strcmp(peers_describe(text, sizeof(text), s, 1, "ms"), "2.5 ms (1.0..4.0, 4 runs)") != 0)
        return 2;
    char cut[4];
    /* Four bytes hold three characters and the NUL, so the text is cut to "2.5". */
    if (strcmp(peers_describe(cut, sizeof(cut), s, 1, NULL), "2.5") != 0)
        return 3;
    const struct peers_summary none = peers_summarize(NULL, 0);
    /* A value unequal to itself is NaN, so an empty summary must carry a NaN median. */
    if (none.count != 0 || none.median == none.median)
        return 4;
    return 0;
}
