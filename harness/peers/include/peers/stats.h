// The figures of a measurement repeated a few times. On a shared machine a
// single run, or the best of several, says more about the neighbours than
// about the code: benchmarks print the median with the range around it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace peers {

struct Summary {
    double median = 0;  // the mean of the middle two for an even count
    double low = 0;     // the smallest sample
    double high = 0;    // the largest sample
    size_t count = 0;   // 0: no samples (the figures are NaN)

    // Half the range as a share of the median: 0.05 is "within 5 %".
    double RelativeSpread() const;
};

Summary Summarize(std::vector<double> samples);

// The processor time of the whole process so far (every thread), in
// seconds: work handed to other threads counts too.
double ProcessCpuSeconds();

// The processor time so far of another running process (every thread), in
// seconds, from /proc; -1 when it cannot be read (the process ended). Two
// readings around a window give a child's steady rate, its start-up left
// out.
double ProcessCpuSecondsOf(int pid);

// "1.23 ms (1.10..1.40, 7 runs)": the figures with `decimals` places, the
// unit (if any) after the median.
std::string Describe(const Summary& summary, int decimals = 2, const char* unit = "");

// Our figure against a named reference, one pair per repeat (taken side by
// side, so that whatever else the machine does falls on both), and the
// ratio of each pair.
class Comparison {
public:
    void Add(double ours, double reference);
    size_t Count() const { return ours_.size(); }
    // Three lines, indented, labels aligned: our figures, the reference's
    // and "ratio <ratio_label>" with `ratio_decimals` places.
    void Print(const std::string& ours_label, const std::string& reference_label,
               const std::string& ratio_label, int decimals, const char* unit,
               int ratio_decimals = 2) const;

private:
    std::vector<double> ours_, reference_, ratio_;
};

}  // namespace peers
