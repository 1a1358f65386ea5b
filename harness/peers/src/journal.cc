// The log decoder as a child process over a folder's files.
#include "peers/journal.h"

#include <chrono>
#include <filesystem>
#include <vector>

#include "peers/process.h"

namespace peers {

std::string DecodeLogFolder(const std::string& folder, bool written_only) {
    std::vector<std::string> argv = {"/usr/bin/python3", PEERS_JRNL_DECODER};
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (written_only && entry.path().extension() == ".mmap2")
            continue;
        argv.push_back(entry.path().string());
    }
    Process reader(argv, Collect());
    reader.Wait(std::chrono::seconds(10));
    return reader.output();
}

}  // namespace peers
