// CPU time of the uploader's ZipFolder on a 200 MB tree of log files
// against `zip -r -6` (Info-ZIP, the same deflate level) of the same tree,
// printed as a ratio (ZipFolder / zip). Both archive every file of the
// tree with its sub-folders, in turn over several rounds; each figure and
// the ratio are the median and range over the rounds.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "peers/files.h"
#include "peers/process.h"
#include "peers/stats.h"
#include "uploads.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFolders = 4;
constexpr int kFilesPerFolder = 25;
constexpr size_t kFileBytes = 2u << 20;  // 4 x 25 x 2 MB = 200 MB
// Half a minute a round; the figures hardly move from one to the next.
constexpr int kRounds = 3;

double cpuSeconds(const rusage& r) {
    return (double)r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1e6 + (double)r.ru_stime.tv_sec +
           r.ru_stime.tv_usec / 1e6;
}

double selfCpu() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return cpuSeconds(r);
}

// Log lines as the client writes them: time, level, module, a message
// with numbers; deterministic, about as compressible as real logs.
void writeLog(const fs::path& path, uint32_t seed) {
    static const char* const levels[] = {"I", "D", "W", "E"};
    static const char* const modules[] = {"push", "audio", "render", "net", "qos"};
    static const char* const words[] = {"frame",   "encoded", "bitrate", "queue", "dropped",
                                        "connect", "retry",   "session", "sent",  "bytes"};
    std::ofstream out(path, std::ios::binary);
    std::string line;
    size_t written = 0;
    uint32_t x = seed * 2654435761u + 1;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    for (unsigned n = 0; written < kFileBytes; n++) {
        char head[96];
        snprintf(head, sizeof(head), "2024-05-%02u %02u:%02u:%02u.%03u [%s][%s] ",
                 n / 86400 % 28 + 1, n / 3600 % 24, n / 60 % 60, n % 60, next() % 1000,
                 levels[next() % 4], modules[next() % 5]);
        line = head;
        for (int w = 0, k = (int)(next() % 6) + 3; w < k; w++) {
            line += words[next() % 10];
            line += ' ';
            line += std::to_string(next() % 100000);
            line += ' ';
        }
        line += '\n';
        out << line;
        written += line.size();
    }
}

}  // namespace

int main() {
    peers::TempDir folder("zipfolder-bench");
    const fs::path root = folder.path(), tree = root / "logs";
    for (int f = 0; f < kFolders; f++) {
        fs::path dir = tree / ("module" + std::to_string(f)) / "daily";
        fs::create_directories(dir);
        for (int i = 0; i < kFilesPerFolder; i++)
            writeLog(dir / ("Brindo_2024" + std::to_string(1000 + i) + ".jrnl"),
                     (uint32_t)(f * 100 + i));
    }

    const std::string ours = (root / "ours.zip").string();
    const std::string theirs = (root / "theirs.zip").string();
    std::vector<double> oursCpu, zipCpu, ratio;
    uintmax_t oursSize = 0, theirsSize = 0;
    for (int round = 0; round < kRounds; round++) {
        // zip adds to an archive that is there: both start from nothing
        fs::remove(ours);
        fs::remove(theirs);
        const double t0 = selfCpu();
        const bool ok = ZipFolder(ours, tree.string());
        oursCpu.push_back(selfCpu() - t0);

        peers::ProcessOptions inTree;
        inTree.cwd = tree.string();
        peers::Process zip({"/usr/bin/zip", "-r", "-6", "-q", theirs, "."}, inTree);
        const int status = zip.Wait(std::chrono::minutes(10));
        zipCpu.push_back(zip.cpu_seconds());
        if (!ok || status != 0) {
            fprintf(stderr, "archiving failed (ZipFolder %d, zip status %d)\n", ok, status);
            return 1;
        }
        ratio.push_back(oursCpu.back() / zipCpu.back());
        std::error_code ec;
        oursSize = fs::file_size(ours, ec);
        theirsSize = fs::file_size(theirs, ec);
    }
    printf("%zu MB of logs, %d rounds\n", (size_t)kFolders * kFilesPerFolder * kFileBytes >> 20,
           kRounds);
    printf("  ZipFolder   %s, archive %ju bytes\n",
           peers::Describe(peers::Summarize(oursCpu), 3, "s CPU").c_str(), oursSize);
    printf("  zip -r -6   %s, archive %ju bytes\n",
           peers::Describe(peers::Summarize(zipCpu), 3, "s CPU").c_str(), theirsSize);
    printf("  ratio (ZipFolder / zip -r -6 CPU time)  %s\n",
           peers::Describe(peers::Summarize(ratio)).c_str());
    return 0;
}
