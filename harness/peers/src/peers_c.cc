// The C face of the helpers, for tests written in C. No exception leaves
// these functions: a failure is their result.
#include "peers/peers.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "peers/files.h"
#include "peers/ports.h"
#include "peers/process.h"
#include "peers/stats.h"
#include "peers/wait.h"
#include "peers/xvfb.h"

// Opaque handle that owns a child process; peers_process_finish frees it.
struct peers_process {
    peers::Process child;
};

struct peers_xvfb {
    peers_xvfb(uint32_t width, uint32_t height, bool until_last_client)
        : server(width, height, until_last_client) {}
    peers::Xvfb server;
};

extern "C" {

// The path is copied with strdup, so the caller frees it; a null prefix takes the default one, and
// any exception gives null.
char* peers_temp_dir(const char* prefix) {
    try {
        return strdup(peers::TempDir(prefix ? prefix : "pavok-test").Release().c_str());
    } catch (...) {
        return nullptr;
    }
}

void peers_remove_tree(const char* path) {
    if (path) {
        peers::RemoveTree(path);
    }
}

// The buffer comes from malloc and is one byte longer than the file, so an empty file still gives
// a non-null pointer; *size is 0 on every failure and stays 0 until the copy is made. The caller
// frees the buffer.
void* peers_read_file(const char* path, size_t* size) {
    *size = 0;
    try {
        if (access(path, R_OK) != 0) {
            return nullptr;
        }
        const peers::Bytes bytes = peers::ReadFile(path);
        void* out = malloc(bytes.size() + 1);
        if (out && !bytes.empty()) {
            memcpy(out, bytes.data(), bytes.size());
            *size = bytes.size();
        }
        return out;
    } catch (...) {
        return nullptr;
    }
}

bool peers_write_file(const char* path, const void* data, size_t size) {
    try {
        const uint8_t* p = static_cast<const uint8_t*>(data);
        return peers::WriteFile(path, peers::Bytes(p, p + size));
    } catch (...) {
        return false;
    }
}

uint16_t peers_free_tcp_port(void) {
    return peers::FreeTcpPort();
}

uint16_t peers_free_udp_port(void) {
    return peers::FreeUdpPort();
}

// Wraps the C callback and its argument into the predicate WaitUntil polls; an exception from
// WaitUntil becomes false.
bool peers_wait_until(bool (*done)(void*), void* arg, uint32_t timeout_ms) {
    try {
        return peers::WaitUntil([&] { return done(arg); }, std::chrono::milliseconds(timeout_ms));
    } catch (...) {
        return false;
    }
}

// argv must end with a null pointer. The child's stdout and stderr go to /dev/null; null comes
// back when starting fails, with nothing left to free.
struct peers_process* peers_process_start(const char* const argv[]) {
    try {
        std::vector<std::string> args;
        for (size_t i = 0; argv[i]; ++i) {
            args.emplace_back(argv[i]);
        }
        peers::ProcessOptions quiet;
        quiet.out = peers::Sink::Discard();
        quiet.err = peers::Sink::Discard();
        auto* process = new peers_process{peers::Process(args, quiet)};
        if (!process->child.started()) {
            delete process;
            return nullptr;
        }
        return process;
    } catch (...) {
        return nullptr;
    }
}

// Frees the handle on every path except a null one, so it must not be used again. On timeout the
// child is killed and -1 returned; cpu_seconds is read after that kill, once the child has been
// reaped.
int peers_process_finish(struct peers_process* process, uint32_t timeout_ms, double* cpu_seconds) {
    if (!process) {
        return -1;
    }
    const int status = process->child.Wait(std::chrono::milliseconds(timeout_ms));
    if (status < 0) {
        process->child.Kill();
    }
    if (cpu_seconds) {
        *cpu_seconds = process->child.cpu_seconds();
    }
    delete process;
    return status;
}

// Shared by both start functions; a server that is not ok is destroyed here rather than handed
// out.
static struct peers_xvfb* StartXvfb(uint32_t width, uint32_t height, bool until_last_client) {
    try {
        auto* xvfb = new peers_xvfb(width, height, until_last_client);
        if (!xvfb->server.ok()) {
            delete xvfb;
            return nullptr;
        }
        return xvfb;
    } catch (...) {
        return nullptr;
    }
}

struct peers_xvfb* peers_xvfb_start(uint32_t width, uint32_t height) {
    return StartXvfb(width, height, false);
}

struct peers_xvfb* peers_xvfb_start_until_last_client(uint32_t width, uint32_t height) {
    return StartXvfb(width, height, true);
}

pid_t peers_xvfb_pid(const struct peers_xvfb* xvfb) {
    return xvfb->server.pid();
}

// The pointer belongs to the handle's string: it is invalid after peers_xvfb_stop.
const char* peers_xvfb_display(const struct peers_xvfb* xvfb) {
    return xvfb->server.display().c_str();
}

void peers_xvfb_stop(struct peers_xvfb* xvfb) {
    delete xvfb;
}

// A null samples pointer counts as zero samples whatever count says; any exception gives NaN for
// all three values and a count of 0.
struct peers_summary peers_summarize(const double* samples, size_t count) {
    peers_summary out{};
    try {
        const peers::Summary s =
            peers::Summarize(std::vector<double>(samples, samples + (samples ? count : 0)));
        out = {s.median, s.low, s.high, s.count};
    } catch (...) {
        const double none = std::numeric_limits<double>::quiet_NaN();
        out = {none, none, none, 0};
    }
    return out;
}

// Always returns text. With size 0 nothing is written; otherwise text is emptied first, so an
// exception still leaves a terminated string, and snprintf cuts the description to fit size.
const char* peers_describe(char* text, size_t size, struct peers_summary summary, int decimals,
                           const char* unit) {
    if (size == 0) {
        return text;
    }
    text[0] = '\0';
    try {
        peers::Summary s;
        s.median = summary.median;
        s.low = summary.low;
        s.high = summary.high;
        s.count = summary.count;
        std::snprintf(text, size, "%s", peers::Describe(s, decimals, unit).c_str());
    } catch (...) {
    }
    return text;
}

}  // extern "C"
