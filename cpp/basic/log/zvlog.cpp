// The log call, the record and the text line each record becomes. A line
// reads
//   [I][2018-12-25 +8.0 22:05:57.123][5120, 6248*][][Impl, Impl::start, 120][start push
// with a line feed: level, local time with the zone's standard offset,
// process and thread id ("*" for the thread that loaded the library), tag,
// file base name, short function name, line, then the text; no bracket
// closes the text.
#include "basic/log/zvlog.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "basic/ZVCBuffer.h"
#include "basic/ZVCTlsSlot.h"
#include "basic/log/zvlog_appender.h"
#include "basic/zv_system.h"

namespace {

// At 6, zvf_log drops every level from V (0) to F (5) until the minimum is lowered. With no
// appender, zvclogger_write drops every record.
std::atomic<int> g_min_level{6};
std::atomic<zvclogger_appender_func> g_appender{nullptr};
// The thread that runs the library's load-time initialisation.
const int64_t g_main_thread_id = zvf_current_thread_id();
// Lines that did not fit their buffer since the last report of it.
std::atomic<int> g_format_failures{0};

// Size of the head text; snprintf cuts a longer head to 1,023 bytes.
constexpr size_t kHeadSize = 1024;
// Room a line keeps free behind its body (the line feed and more).
constexpr size_t kBodyReserve = 130;
// The body is bounded at this many bytes, however much room the buffer has.
constexpr size_t kMaxBody = 65535;
// A line buffer with less room than this takes the failure line instead.
constexpr size_t kMinLineRoom = 5 * 1024;
// Bounds how far a text is measured for the failure line's length field.
constexpr size_t kMaxMeasuredText = 1024 * 1024;
// The recursion note of a thread that logged while storing.
constexpr size_t kNoteSize = 16 * 1024;
// The recursion note's formatted message, its copied text part (at most 4,096 bytes) and the index
// where the whole note is cut off with a terminator.
constexpr size_t kNoteMessageSize = 256;
constexpr size_t kNoteTextPart = 4096;
constexpr size_t kNoteLength = 4095;
// Deeper nested records are dropped without a note.
constexpr intptr_t kMaxDepth = 10;

// Saves errno on entry and writes it back on scope exit. A log call therefore leaves errno as the
// caller set it, whatever the formatting and storing underneath change.
class ErrnoKeeper {
public:
    ErrnoKeeper() : saved_(errno) {}
    ~ErrnoKeeper() { errno = saved_; }

private:
    int saved_;
};

long StandardOffsetSeconds() {
    // Computed on first use only. A function-local static is initialised once, even if several
    // threads arrive at the same time.
    static const long offset = zvf_standard_utc_offset_seconds();
    return offset;
}

// "%d-%02d-%02d %+.1f %02d:%02d:%02d.%.3d", or nothing for a zero time.
void FormatTime(const zvclogger_info& info, char* out, size_t size) {
    // Left empty for a zero time or when localtime_r fails. An offset of 28,800 seconds prints as
    // "+8.0", and tv_usec 123456 prints as "123".
    out[0] = 0;
    if (info.tv_sec == 0)
        return;
    time_t seconds = info.tv_sec;
    struct tm local;
    if (!localtime_r(&seconds, &local))
        return;
    snprintf(out, size, "%d-%02d-%02d %+.1f %02d:%02d:%02d.%.3d", local.tm_year + 1900,
             local.tm_mon + 1, local.tm_mday, StandardOffsetSeconds() / 3600.0, local.tm_hour,
             local.tm_min, local.tm_sec, info.tv_usec / 1000);
}

// The cleanup for NoteSlot, so a note still pending when its thread ends is freed when ended
// threads are swept.
void FreeNote(void* note) {
    free(note);
}

// Per-thread nesting depth of the appender entry (in the slot's pointer
// value) and the thread's pending recursion note. Never destroyed: threads
// may log while the process exits.
ZVCTlsSlot& DepthSlot() {
    // No cleanup is given here: the slot holds an integer depth cast to a pointer, not memory.
    static ZVCTlsSlot* slot = new ZVCTlsSlot(nullptr);
    return *slot;
}

ZVCTlsSlot& NoteSlot() {
    static ZVCTlsSlot* slot = new ZVCTlsSlot(&FreeNote);
    return *slot;
}

// A note of a record logged while the same thread was storing one: that
// record's line at level F with the recursion message as its body, then the
// record's own text. The record itself is not stored.
void MakeRecursionNote(const zvclogger_info* info, const char* log, intptr_t depth) {
    // calloc zeroes the 16 KiB, so the note is always terminated. The appender calls this only
    // when the thread holds no note, so set never replaces an earlier one.
    char* note = static_cast<char*>(calloc(1, kNoteSize));
    if (!note)
        return;
    NoteSlot().set(note);
    zvclogger_info copy = {};
    if (info) {
        copy = *info;
        copy.level = ZVLOG_FATAL;
    }
    char message[kNoteMessageSize];
    snprintf(message, sizeof(message), "ERROR!!! zvclogger_appender Recursive calls!!!, count:%d",
             static_cast<int>(depth));
    ZVCPtrBuffer buffer(note, 0, kNoteSize);
    // 16 KiB is more than the 5 KiB minimum, so the note takes the normal head-and-body path
    // rather than the failure line.
    zvclogger_formatlog(info ? &copy : nullptr, message, buffer);
    if (log)
        buffer.Write(log, strnlen(log, kNoteTextPart));
    // Whatever was formatted, the note is cut to 4,095 characters.
    note[kNoteLength] = 0;
    zvf_debug_output(note);
}

void VAssert(const char* file, int line, const char* function, const char* expression,
             const char* format, va_list args) {
    char text[kZvAssertTextSize];
    // The message after "[ASSERT(...)]" is added only when the prefix left room. For example,
    // "grown" and "_len=%llu" give "[ASSERT(grown)]_len=7".
    int n = snprintf(text, sizeof(text), "[ASSERT(%s)]", expression ? expression : "");
    if (format && n >= 0 && static_cast<size_t>(n) < sizeof(text) - 1)
        vsnprintf(text + n, sizeof(text) - static_cast<size_t>(n), format, args);
    // The ids are filled here directly, so zvclogger_write's fill for all-unset ids does not
    // apply.
    zvclogger_info info = {ZVLOG_FATAL, "", file, function, line, 0, 0, -1, -1, -1};
    zvclogger_fill_time(&info);
    info.pid = zvf_process_id();
    info.tid = zvf_current_thread_id();
    info.maintid = g_main_thread_id;
    zvclogger_write(&info, text);
}

}  // namespace

// While set, the appender also passes each record to zvclogger_consolelog, at every nesting depth.
std::atomic<bool> zvclogger_console_enabled{false};

int zvclogger_min_level() {
    return g_min_level.load(std::memory_order_relaxed);
}

void zvclogger_set_min_level(int level) {
    g_min_level.store(level, std::memory_order_relaxed);
}

void zvclogger_set_appender(zvclogger_appender_func appender) {
    g_appender.store(appender);
}

void zvclogger_fill_time(zvclogger_info* info) {
    // The filetime value divided by 10 is split into whole seconds and the remainder below one
    // million. Seconds beyond INT32_MAX are clamped instead of wrapping.
    uint64_t micros = zvf_system_filetime() / 10u;
    uint64_t seconds = micros / 1000000u;
    info->tv_sec = seconds > INT32_MAX ? INT32_MAX : static_cast<int32_t>(seconds);
    info->tv_usec = static_cast<int32_t>(micros % 1000000u);
}

int zvf_log(int level, const char* file, int line, const char* function, const char* format, ...) {
    // The level check comes first, so a filtered call formats nothing and does not touch errno.
    if (level < g_min_level.load(std::memory_order_relaxed))
        return 0;
    ErrnoKeeper keep_errno;
    char text[kZvLogTextSize];
    // A null format leaves an empty text. A longer text is cut to kZvLogTextSize - 1 bytes.
    text[0] = 0;
    if (format) {
        va_list args;
        va_start(args, format);
        vsnprintf(text, sizeof(text), format, args);
        va_end(args);
    }
    zvclogger_info info = {level, "", file, function, line, 0, 0, -1, -1, -1};
    zvclogger_fill_time(&info);
    zvclogger_write(&info, text);
    return 0;
}

int zvf_assert(const char* file, int line, const char* function, const char* expression) {
    ErrnoKeeper keep_errno;
    // An empty va_list is enough because VAssert skips vsnprintf when the format is null.
    va_list none{};
    VAssert(file, line, function, expression, nullptr, none);
    return 0;
}

int zvf_assert_msg(const char* file, int line, const char* function, const char* expression,
                   const char* format, ...) {
    ErrnoKeeper keep_errno;
    va_list args;
    va_start(args, format);
    VAssert(file, line, function, expression, format, args);
    va_end(args);
    return 0;
}

int zvclogger_write(zvclogger_info* info, const char* log) {
    zvclogger_appender_func appender = g_appender.load();
    if (!appender)
        return 0;
    // Ids are filled only when all three are -1; any preset id keeps the whole set as given.
    if (info && info->pid == -1 && info->tid == -1 && info->maintid == -1) {
        info->pid = zvf_process_id();
        info->tid = zvf_current_thread_id();
        info->maintid = g_main_thread_id;
    }
    // A null text becomes a fixed note at level F, so the appender always receives a string.
    if (!log) {
        if (info)
            info->level = ZVLOG_FATAL;
        log = "NULL == _log";
    }
    appender(info, log);
    return 0;
}

const char* zvclogger_level_letter(int level) {
    static const char* const kLetters[] = {"V", "D", "I", "W", "E", "F"};
    // Any level outside 0 to 5 shows as "F".
    if (level < 0 || level > 5)
        return "F";
    return kLetters[level];
}

const char* zvclogger_file_basename(const char* path) {
    if (!path)
        return "";
    // A backslash is looked for first. In "a\\b/c" the result is "b/c", because a slash is used
    // only when there is no backslash. A path ending in its separator is returned whole.
    const char* separator = strrchr(path, '\\');
    if (!separator)
        separator = strrchr(path, '/');
    if (!separator || separator[1] == 0)
        return path;
    return separator + 1;
}

void zvclogger_funcname(const char* function, char* out) {
    constexpr size_t kMax = 127;
    out[0] = 0;
    if (!function)
        return;
    const char* start = function;
    const char* paren = nullptr;
    const char* end = nullptr;
    // Spaces before the first '(' and each "::" move start forward. A single ':' or ']' ends the
    // name. The string's end sets end at the '(' if one was seen, else null. For "-[Capture
    // start]", the space moves start to "start]" and ']' ends it, giving "start".
    for (const char* p = function;; ++p) {
        if (*p == 0) {
            end = paren;
            break;
        }
        if (*p == ' ' && !paren) {
            start = p + 1;
        } else if (*p == ':' && p[1] == ':') {
            start = p + 2;
            ++p;
        } else if (*p == ':' || *p == ']') {
            end = p;
            break;
        } else if (*p == '(') {
            paren = p;
        }
    }
    const char* from = function;
    size_t length = strnlen(function, kMax);
    // A name shorter than two characters, or no end at all, falls back to the whole string. For
    // "a(int)", end - start is 1, so "a(int)" is kept.
    if (end && end > start + 1) {
        from = start;
        length = static_cast<size_t>(end - start);
        if (length > kMax)
            length = kMax;
    }
    memcpy(out, from, length);
    out[length] = 0;
}

void zvclogger_formatlog(const zvclogger_info* info, const char* log, ZVCPtrBuffer& buffer) {
    if (!buffer.Ptr())
        return;
    // For example, capacity 5,120 with nothing used gives 5120 <= 0 + 5120, so the failure line is
    // written instead of the record.
    if (buffer.Capacity() <= buffer.Length() + kMinLineRoom) {
        // Counted even when nothing gets written, so the next failure line reports those misses
        // too.
        int failures = ++g_format_failures;
        size_t text_length = log ? strnlen(log, kMaxMeasuredText) : 0;
        if (buffer.Free() < 128)
            return;
        char note[1024];
        int n = snprintf(note, sizeof(note), "[F]log_size <= 5*1024, err(%d, %d)\n", failures,
                         static_cast<int>(text_length));
        if (n > 0)
            buffer.Write(note, static_cast<size_t>(n) < sizeof(note) ? n : sizeof(note) - 1);
        g_format_failures = 0;
        return;
    }
    if (info) {
        char time_text[64];
        FormatTime(*info, time_text, sizeof(time_text));
        char function[128];
        zvclogger_funcname(info->func_name, function);
        char head[kHeadSize];
        // A null text marks the head "F" whatever the record's level. A tid equal to maintid adds
        // "*" after the tid.
        int n = snprintf(head, sizeof(head), "[%s][%s][%lld, %lld%s][%s][%s, %s, %d][",
                         log ? zvclogger_level_letter(info->level) : "F", time_text,
                         static_cast<long long>(info->pid), static_cast<long long>(info->tid),
                         info->tid == info->maintid ? "*" : "", info->tag ? info->tag : "",
                         zvclogger_file_basename(info->filename), function, info->line);
        if (n > 0)
            buffer.Write(head, static_cast<size_t>(n) < sizeof(head) ? n : sizeof(head) - 1);
    }
    if (!log)
        log = "error!! NULL==logbody";
    // The body gets the free room minus 130, capped at 65,535. For example, 16,384 free bytes give
    // 16,254.
    size_t room = buffer.Free() > kBodyReserve ? buffer.Free() - kBodyReserve : 0;
    if (room > kMaxBody)
        room = kMaxBody;
    size_t length = strnlen(log, room);
    buffer.Write(log, length);
    // A line feed is added only when the last byte written is not already one, so a body ending in
    // '\n' is not doubled.
    if (buffer.Pos() == 0 || buffer.Ptr()[buffer.Pos() - 1] != '\n')
        buffer.Write("\n", 1);
}

void zvclogger_appender(const zvclogger_info* info, const char* log) {
    if (zvclogger_appender_closed())
        return;
    ErrnoKeeper keep_errno;
    ZVCTlsSlot& depth_slot = DepthSlot();
    // The per-thread depth counts entries into the appender, including nested ones. A record
    // reached from inside a store has depth 2 or more.
    intptr_t depth = reinterpret_cast<intptr_t>(depth_slot.get()) + 1;
    depth_slot.set(reinterpret_cast<void*>(depth));
    if (zvclogger_console_enabled.load(std::memory_order_relaxed))
        zvclogger_consolelog(info, log);
    char* note = static_cast<char*>(NoteSlot().get());
    // A top-level record is stored. A pending note is flushed at any depth and the record stored
    // after it. A nested record without a note becomes the note instead, up to depth 10. Deeper
    // records are dropped.
    if (depth < 2 || note) {
        if (note) {
            // The slot is cleared before the note is written and freed, so it never holds a freed
            // pointer.
            NoteSlot().set(nullptr);
            zvclogger_tips2file("%s", note);
            free(note);
        }
        zvclogger_appender_async(info, log);
    } else if (depth <= kMaxDepth) {
        MakeRecursionNote(info, log, depth);
    }
    // Restored on every path, so the next top-level call on this thread sees depth 1 again.
    depth_slot.set(reinterpret_cast<void*>(depth - 1));
}

void zvclogger_consolelog(const zvclogger_info* info, const char* log) {
    // Both a record and a text are needed; otherwise nothing is printed.
    if (!info || !log)
        return;
    char function[128];
    zvclogger_funcname(info->func_name, function);
    char line[kZvLogTextSize];
    // The text is cut so the whole line, its line feed included, fits kZvLogTextSize bytes. For
    // example, pid 5120 and tid 6248 print as "[5120,6248]".
    snprintf(line, sizeof(line), "[%llu,%llu][%s][%s, %s, %d]:%s\n",
             static_cast<unsigned long long>(info->pid), static_cast<unsigned long long>(info->tid),
             zvclogger_level_letter(info->level), zvclogger_file_basename(info->filename), function,
             info->line, log);
    zvf_debug_output(line);
}

void zvclogger_tips2console(const char* format, ...) {
    char note[kZvAssertTextSize];
    va_list args;
    va_start(args, format);
    vsnprintf(note, sizeof(note), format, args);
    va_end(args);
    // Level 0, a null tag, file and function, and zero ids make the line start "[0,0][V][, , 0]".
    zvclogger_info info = {0, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0, 0};
    zvclogger_fill_time(&info);
    zvclogger_consolelog(&info, note);
}
