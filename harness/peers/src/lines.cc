/*
 * Collects logged lines with their levels under one mutex, so any thread may add, clear or search
 * them; With returns copies of the lines whose text contains a substring, and ProgramLines gives
 * one shared record.
 */
#include "peers/lines.h"

namespace peers {

void LineRecord::Add(int level, std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back({level, std::move(text)});
}

void LineRecord::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}

std::vector<LoggedLine> LineRecord::With(const std::string& part) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<LoggedLine> found;
    for (const LoggedLine& line : lines_)
        if (line.text.find(part) != std::string::npos)
            found.push_back(line);
    return found;
}

LineRecord& ProgramLines() {
    static LineRecord* record = new LineRecord;
    return *record;
}

}  // namespace peers
