/*
 * Provides timing helpers for benchmarks. They read CPU time for this process or another one,
 * reduce repeated samples to a median with a range, and print paired results next to their ratios.
 * Comparison stores each pair along with its ratio, then prints three aligned lines through
 * Summarize and Describe.
 */
#include "peers/stats.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>

namespace peers {

// Gives half the range relative to the median. For example, low 9, high 11 and median 10 give 0.1.
double Summary::RelativeSpread() const {
    return (high - low) / 2 / median;
}

double ProcessCpuSeconds() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Returns -1 when the stat text cannot be read or parsed.
double ProcessCpuSecondsOf(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name in parentheses may hold spaces: fields count from
    // the last ')'; utime and stime are fields 14 and 15.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    // Counting resumes at field 3 after ") ". The tick totals are divided by the clock rate; for
    // example, 250 ticks at 100 per second gives 2.5 seconds.
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14)
            user = std::stoull(field);
        if (index == 15) {
            system = std::stoull(field);
            return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
        }
    }
    return -1;
}

Summary Summarize(std::vector<double> samples) {
    Summary s;
    s.count = samples.size();
    // An empty input gives NaN for all three values, with count 0.
    if (samples.empty()) {
        s.median = s.low = s.high = std::numeric_limits<double>::quiet_NaN();
        return s;
    }
    std::sort(samples.begin(), samples.end());
    const size_t middle = samples.size() / 2;
    // With an even count, the two middle values are averaged. For example, {1,2,3,4} gives 2.5.
    s.median = samples.size() % 2 ? samples[middle] : (samples[middle - 1] + samples[middle]) / 2;
    s.low = samples.front();
    s.high = samples.back();
    return s;
}

// With one decimal and unit "ms", this produces text such as "2.5 ms (1.0..4.0, 4 runs)". A null
// or empty unit leaves out the space.
std::string Describe(const Summary& summary, int decimals, const char* unit) {
    const bool spaced = unit && unit[0];
    char text[200];
    std::snprintf(text, sizeof(text), "%.*f%s%s (%.*f..%.*f, %zu run%s)", decimals, summary.median,
                  spaced ? " " : "", spaced ? unit : "", decimals, summary.low, decimals,
                  summary.high, summary.count, summary.count == 1 ? "" : "s");
    return text;
}

void Comparison::Add(double ours, double reference) {
    ours_.push_back(ours);
    reference_.push_back(reference);
    ratio_.push_back(ours / reference);
}

void Comparison::Print(const std::string& ours_label, const std::string& reference_label,
                       const std::string& ratio_label, int decimals, const char* unit,
                       int ratio_decimals) const {
    const std::string ratio = "ratio " + ratio_label;
    // Pads every label to the longest one, so the three summaries line up.
    const int width = int(std::max({ours_label.size(), reference_label.size(), ratio.size()}));
    std::printf("  %-*s  %s\n", width, ours_label.c_str(),
                Describe(Summarize(ours_), decimals, unit).c_str());
    std::printf("  %-*s  %s\n", width, reference_label.c_str(),
                Describe(Summarize(reference_), decimals, unit).c_str());
    std::printf("  %-*s  %s\n", width, ratio.c_str(),
                Describe(Summarize(ratio_), ratio_decimals).c_str());
}

}  // namespace peers
