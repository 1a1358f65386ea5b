// Machine facts for the quality reports, in their Linux form: the kernel
// stands where the system library's version stood, the root folder's birth
// time where the system library's creation time stood.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "basic/zv_system.h"
#include "basic/zvf_util.h"
#include "winobj.h"

namespace {

// The leading release numbers of the running kernel ("6.1.0-18-amd64" gives
// 6, 1, 0); how many were read.
int KernelRelease(unsigned* numbers, int most) {
    struct utsname name;
    if (uname(&name) != 0)
        return 0;
    const char* p = name.release;
    int count = 0;
    while (count < most && *p >= '0' && *p <= '9') {
        char* end = nullptr;
        unsigned long value = strtoul(p, &end, 10);
        numbers[count++] = static_cast<unsigned>(value > 65535 ? 65535 : value);
        if (*end != '.')
            break;
        p = end + 1;
    }
    return count;
}

std::string CpuFeatureFlags() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
#if defined(__x86_64__) || defined(__i386__)
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
        edx = 0;
#endif
    return std::to_string(edx);
}

// The birth time of the root folder in 100-ns units since 1970 (its change
// time where the file system keeps no birth time).
std::string RootBirthTime() {
    struct statx info;
    if (statx(AT_FDCWD, "/", 0, STATX_BTIME | STATX_CTIME, &info) != 0)
        return "0.0.0.0";
    struct statx_timestamp stamp = (info.stx_mask & STATX_BTIME) ? info.stx_btime : info.stx_ctime;
    if (stamp.tv_sec < 0)
        return "0.0.0.0";
    uint64_t units = static_cast<uint64_t>(stamp.tv_sec) * 10000000u + stamp.tv_nsec / 100u;
    return std::to_string(units);
}

std::string CurrentVolumeSize() {
    struct statvfs info;
    if (statvfs(".", &info) != 0)
        return "0";
    return std::to_string(static_cast<uint64_t>(info.f_blocks) * info.f_frsize);
}

std::string HostName() {
    char name[256] = {};
    if (gethostname(name, sizeof(name) - 1) != 0)
        return std::string();
    return std::string(name).substr(0, 15);
}

std::string ComputeDeviceId() {
    std::string facts = zvf_get_sys_version() + "," + CpuFeatureFlags() + "," + RootBirthTime() +
                        "," + CurrentVolumeSize() + "," + HostName();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!EVP_Digest(facts.data(), facts.size(), digest, &length, EVP_md5(), nullptr) ||
        length != 16)
        memset(digest, 0, 16);
    char text[40];
    snprintf(text, sizeof(text),
             "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", digest[0],
             digest[1], digest[2], digest[3], digest[4], digest[5], digest[6], digest[7], digest[8],
             digest[9], digest[10], digest[11], digest[12], digest[13], digest[14], digest[15]);
    return text;
}

// Processor times of a process (user + system) and of the machine, in
// 100-ns units.
bool ProcessTimes(pid_t pid, uint64_t* busy) {
    char path[64];
    if (pid == 0)
        snprintf(path, sizeof(path), "/proc/self/stat");
    else
        snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
    std::ifstream file(path);
    std::string line;
    if (!std::getline(file, line))
        return false;
    // The command name may hold blanks and parentheses: fields follow the
    // last ")".
    size_t close = line.rfind(')');
    if (close == std::string::npos)
        return false;
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14)
            utime = strtoull(field.c_str(), nullptr, 10);
        if (index == 15) {
            stime = strtoull(field.c_str(), nullptr, 10);
            long ticks = sysconf(_SC_CLK_TCK);
            if (ticks <= 0)
                return false;
            *busy = (utime + stime) * 10000000u / static_cast<uint64_t>(ticks);
            return true;
        }
    }
    return false;
}

// The machine's idle, kernel (idle included) and user times.
struct SystemTimes {
    uint64_t idle = 0, kernel = 0, user = 0;
};

bool ReadSystemTimes(SystemTimes* out) {
    std::ifstream file("/proc/stat");
    std::string name;
    unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0,
                       steal = 0;
    if (!(file >> name >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal) ||
        name != "cpu")
        return false;
    long ticks = sysconf(_SC_CLK_TCK);
    if (ticks <= 0)
        return false;
    uint64_t scale = 10000000u / static_cast<uint64_t>(ticks);
    out->idle = (idle + iowait) * scale;
    out->kernel = (system + irq + softirq + steal + idle + iowait) * scale;
    out->user = (user + nice) * scale;
    return true;
}

}  // namespace

std::string zvf_get_os_name() {
    struct utsname name;
    unsigned numbers[2];
    if (uname(&name) != 0 || KernelRelease(numbers, 2) < 2)
        return "unknow";
    return std::string(name.sysname) + " " + std::to_string(numbers[0]) + "." +
           std::to_string(numbers[1]);
}

std::string zvf_get_sys_version() {
    unsigned numbers[3] = {0, 0, 0};
    if (KernelRelease(numbers, 3) == 0)
        return "0.0.0.0";
    return std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "." +
           std::to_string(numbers[2]) + ".0";
}

std::string zvf_get_app_version() {
    return "0.0.0.0";
}

std::string zvf_get_app_name() {
    std::string path = zvf_process_module_path();
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return "brindo.dll";
    return path.substr(slash + 1);
}

std::string zvf_get_device_id() {
    // Never destroyed: threads of the SDK (a session stopping on its own
    // loop, the report sender) may still ask while the process exits.
    static const std::string* const id = new std::string(ComputeDeviceId());
    return *id;
}

std::string zvf_create_guid() {
    winobj_guid guid;
    if (winobj_guid_create(&guid) != 0) {
        uint32_t tick = static_cast<uint32_t>(zvf_tick_ms());
        guid.data1 = tick;
        guid.data2 = static_cast<uint16_t>(tick);
        guid.data3 = static_cast<uint16_t>(tick >> 16);
        memset(guid.data4, 0, sizeof(guid.data4));
        memcpy(guid.data4, &tick, 4);
    }
    char text[40];
    snprintf(text, sizeof(text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", guid.data1,
             guid.data2, guid.data3, guid.data4[0], guid.data4[1], guid.data4[2], guid.data4[3],
             guid.data4[4], guid.data4[5], guid.data4[6], guid.data4[7]);
    return text;
}

float zvf_process_cpu_usage(pid_t pid) {
    static const long processors =
        sysconf(_SC_NPROCESSORS_ONLN) > 0 ? sysconf(_SC_NPROCESSORS_ONLN) : 1;
    // The previous sample, shared by every caller.
    static uint64_t last_busy = 0;
    static uint64_t last_wall = 0;
    uint64_t busy = 0;
    if (!ProcessTimes(pid, &busy))
        return 0.0f;
    busy /= static_cast<uint64_t>(processors);
    uint64_t wall = zvf_system_filetime();
    while (last_wall == 0 || wall <= last_wall) {
        last_busy = busy;
        last_wall = wall;
        if (!ProcessTimes(pid, &busy))
            return 0.0f;
        busy /= static_cast<uint64_t>(processors);
        wall = zvf_system_filetime();
    }
    uint64_t busy_delta = busy > last_busy ? busy - last_busy : 0;
    uint64_t wall_delta = wall - last_wall;
    last_busy = busy;
    last_wall = wall;
    uint64_t percent = (busy_delta * 100 + wall_delta / 2) / wall_delta;
    // The process times move in clock ticks while the wall clock is finer:
    // over a short interval (the first call's) one tick can read as many
    // processors' worth. The figure is a share of the whole machine.
    if (percent > 100)
        percent = 100;
    return static_cast<float>(percent) / 100.0f;
}

float zvf_system_cpu_usage() {
    static SystemTimes last;
    static bool have_last = false;
    static uint64_t computed_at = 0;
    static float cached = 0.0f;
    uint64_t now_ms = zvf_gettimems();
    if (have_last && now_ms - computed_at < 2000)
        return cached;
    SystemTimes current;
    if (!have_last) {
        if (!ReadSystemTimes(&last))
            return cached;
        have_last = true;
    }
    if (!ReadSystemTimes(&current))
        return cached;
    uint64_t kernel = current.kernel - last.kernel;
    uint64_t user = current.user - last.user;
    uint64_t idle = current.idle - last.idle;
    last = current;
    computed_at = now_ms;
    cached = kernel + user == 0 ? 0.0f
                                : static_cast<float>(static_cast<double>(kernel + user - idle) /
                                                     static_cast<double>(kernel + user));
    return cached;
}
