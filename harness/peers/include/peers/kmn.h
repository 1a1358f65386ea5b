// The inference stand-in (platform/kmn) for a test: its control file, and
// its call log read through kmn_script.h. The call-log readers find the
// stand-in's functions in the process (a test links kmn_core); without it
// they see no calls.
#pragma once

#include <string>
#include <vector>

namespace peers {

// Writes `folder`/kmn.ini with `text` (its key=value lines).
bool WriteKmnConfig(const std::string& folder, const std::string& text);

struct KmnCall {
    std::string function;
    std::string arguments;
    int result = 0;
    std::string threadName;
};

// Every logged call, oldest first; only those of `function` when it is not
// empty.
std::vector<KmnCall> KmnCalls(const std::string& function = std::string());
// The functions called, in order ("KMNInitialize", ...), from `first` on.
std::vector<std::string> KmnCallNames(size_t first = 0);
int KmnCallCount(const std::string& function);
void KmnClearCalls();

}  // namespace peers
