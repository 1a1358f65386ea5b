// Log lines that callbacks on any thread hand in and a test then looks
// through: a capture for libraries that log through a callback.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace peers {

struct LoggedLine {
    int level;
    std::string text;
};

class LineRecord {
public:
    void Add(int level, std::string text);
    void Clear();
    // Lines whose text holds `part`, in the order they came.
    std::vector<LoggedLine> With(const std::string& part) const;
    size_t Count(const std::string& part) const { return With(part).size(); }

private:
    mutable std::mutex mutex_;
    std::vector<LoggedLine> lines_;
};

// One record for the whole program, never destroyed: library threads may
// still log while the program exits.
LineRecord& ProgramLines();

}  // namespace peers
