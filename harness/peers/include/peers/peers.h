/*
 * The test helpers for tests written in C (the C++ ones include the headers
 * beside this one). Every function reports failure by its result (NULL,
 * false or 0) and a line on stderr.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A private folder under $TMPDIR (or /tmp), its path malloc'd; remove it with
 * peers_remove_tree and free the path. */
char* peers_temp_dir(const char* prefix);
void peers_remove_tree(const char* path);

/* A whole file, malloc'd, its size in *size (NULL when it cannot be read). */
void* peers_read_file(const char* path, size_t* size);
bool peers_write_file(const char* path, const void* data, size_t size);

/* A TCP or UDP port that was free on 127.0.0.1 a moment ago; 0 on failure. */
uint16_t peers_free_tcp_port(void);
uint16_t peers_free_udp_port(void);

/* Polls done(arg) until it returns true (true) or timeout_ms pass (false). */
bool peers_wait_until(bool (*done)(void* arg), void* arg, uint32_t timeout_ms);

/* A child process from an argument vector (NULL-ended; a name without '/' is
 * looked up on PATH), its output and errors dropped. */
struct peers_process;
struct peers_process* peers_process_start(const char* const argv[]);
/* Waits up to timeout_ms for it to end: its exit status (128 + the signal
 * that ended it), with its processor time in *cpu_seconds when asked; else
 * -1, and it is killed. Reaped and freed either way. */
int peers_process_finish(struct peers_process* process, uint32_t timeout_ms, double* cpu_seconds);

/* A private Xvfb with one screen of width x height (24-bit colour); see
 * peers::Xvfb. */
struct peers_xvfb;
struct peers_xvfb* peers_xvfb_start(uint32_t width, uint32_t height);
/* The same for a host that holds a display connection while it needs the
 * server: in a process group of its own, ending with its last client (see
 * peers::Xvfb's until_last_client). */
struct peers_xvfb* peers_xvfb_start_until_last_client(uint32_t width, uint32_t height);
/* The server's process id. */
pid_t peers_xvfb_pid(const struct peers_xvfb* xvfb);
/* ":N" */
const char* peers_xvfb_display(const struct peers_xvfb* xvfb);
/* Stops and reaps it; NULL is ignored. */
void peers_xvfb_stop(struct peers_xvfb* xvfb);

/* The median and range of a repeated measurement (see peers::Summarize);
 * count 0 and NaN figures for no samples. */
struct peers_summary {
    double median;
    double low;
    double high;
    size_t count;
};
struct peers_summary peers_summarize(const double* samples, size_t count);
/* "1.23 ms (1.10..1.40, 7 runs)" into text, cut to size; returns text. The
 * unit may be NULL or empty. */
const char* peers_describe(char* text, size_t size, struct peers_summary summary, int decimals,
                           const char* unit);

#ifdef __cplusplus
}
#endif
