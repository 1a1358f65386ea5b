#include "basic/log/ZVCVPLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "basic/filesystem/ZVCRegularFile.h"
#include "basic/zv_system.h"

namespace {

constexpr size_t kLineSize = 2048;
constexpr long kMaxFileSize = 20 * 1024 * 1024;
constexpr const char* kFileName = "melvoFilter-run.log";
constexpr const char* kTraceSource = "cpp\\basic\\log\\ZVCVPLog.cpp";

// Guarded by Lock(): whether the first line made the file, and the shared
// line buffer. Nothing here has a destructor: threads may log while the
// process exits.
std::mutex& Lock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}
bool g_file_made = false;
char g_line[kLineSize];

// Opens the log for appending (made when missing) only as a regular file
// of its own name: a link there is not followed (its target would be
// written to), and a FIFO neither waits for a reader nor is written to.
// -1 otherwise.
int OpenLogFile(const char* name) {
    return zvf_open_regular_file(name, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0666);
}

bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

const char* AfterLastBackslash(const char* path) {
    if (!path)
        return "";
    const char* separator = strrchr(path, '\\');
    return separator ? separator + 1 : path;
}

}  // namespace

int ZVCVPLog(const char* level, const char* file, const char* function, int line,
             uint32_t thread_id, const char* format, ...) {
    std::lock_guard<std::mutex> guard(Lock());
    memset(g_line, 0, sizeof(g_line));
    if (!g_file_made) {
        int created = OpenLogFile(kFileName);
        if (created < 0)
            return -1;
        close(created);
        g_file_made = true;
    }

    time_t now = time(nullptr);
    struct tm local;
    char when[32] = {};
    if (localtime_r(&now, &local))
        asctime_r(&local, when);
    when[24] = 0;  // the calendar form's line feed
    // Room for the line feed is kept back from the head and the message.
    size_t room = sizeof(g_line) - 1;
    int n = snprintf(g_line, room, "[%s][%s][%s][%s][%d][0x%08x]^^^^", when, level ? level : "",
                     AfterLastBackslash(file), function ? function : "", line, thread_id);
    size_t used = n < 0 ? 0 : (static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room - 1);
    if (format && used < room - 1) {
        va_list args;
        va_start(args, format);
        int m = vsnprintf(g_line + used, room - used, format, args);
        va_end(args);
        if (m > 0)
            used += static_cast<size_t>(m) < room - used ? static_cast<size_t>(m) : room - used - 1;
    }
    g_line[used++] = '\n';

    int out = OpenLogFile(kFileName);
    if (out < 0)
        return -1;
    struct stat info;
    if (fstat(out, &info) == 0 && info.st_size >= kMaxFileSize && ftruncate(out, 0) == 0) {
        static const char kRecovered[] = "log too much, recover it!!\n";
        WriteAll(out, kRecovered, sizeof(kRecovered) - 1);
    }
    WriteAll(out, g_line, used);
    close(out);
    return 0;
}

namespace zv_base {

LOG_Trace::LOG_Trace(const char* name) : name_(name) {
    ZVCVPLog("DEBUG", kTraceSource, "zv_base::LOG_Trace::LOG_Trace", __LINE__,
             zvf_current_thread_id(), "Enter [%s]", name_ ? name_ : "");
}

LOG_Trace::~LOG_Trace() {
    ZVCVPLog("DEBUG", kTraceSource, "zv_base::LOG_Trace::~LOG_Trace", __LINE__,
             zvf_current_thread_id(), "Out [%s]", name_ ? name_ : "");
}

}  // namespace zv_base
