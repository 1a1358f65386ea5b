#include "peers/stats.h"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace peers {

double Summary::RelativeSpread() const {
    return (high - low) / 2 / median;
}

Summary Summarize(std::vector<double> samples) {
    Summary s;
    s.count = samples.size();
    if (samples.empty()) {
        s.median = s.low = s.high = std::numeric_limits<double>::quiet_NaN();
        return s;
    }
    std::sort(samples.begin(), samples.end());
    const size_t middle = samples.size() / 2;
    s.median = samples.size() % 2 ? samples[middle] : (samples[middle - 1] + samples[middle]) / 2;
    s.low = samples.front();
    s.high = samples.back();
    return s;
}

std::string Describe(const Summary& summary, int decimals, const char* unit) {
    const bool spaced = unit && unit[0];
    char text[200];
    std::snprintf(text, sizeof(text), "%.*f%s%s (%.*f..%.*f, %zu run%s)", decimals, summary.median,
                  spaced ? " " : "", spaced ? unit : "", decimals, summary.low, decimals,
                  summary.high, summary.count, summary.count == 1 ? "" : "s");
    return text;
}

}  // namespace peers
