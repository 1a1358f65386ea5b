#include "peers/kmn.h"

#include <dlfcn.h>

#include <cstdint>

#include "peers/files.h"

namespace peers {

namespace {

// The layout of kmn_script.h's record.
struct CallRecord {
    char function[48];
    char arguments[256];
    int result;
    uint64_t thread;
    char threadName[16];
};

template <typename Function>
Function lookUp(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_DEFAULT, name));
}

}  // namespace

bool WriteKmnConfig(const std::string& folder, const std::string& text) {
    return WriteText(folder + "/kmn.ini", text);
}

std::vector<KmnCall> KmnCalls(const std::string& function) {
    std::vector<KmnCall> calls;
    auto count = lookUp<size_t (*)()>("kmn_script_call_count");
    auto read = lookUp<int (*)(size_t, CallRecord*)>("kmn_script_call");
    if (count == nullptr || read == nullptr)
        return calls;
    const size_t total = count();
    for (size_t i = 0; i < total; ++i) {
        CallRecord record;
        if (read(i, &record) != 0)
            break;
        if (!function.empty() && function != record.function)
            continue;
        calls.push_back(
            KmnCall{record.function, record.arguments, record.result, record.threadName});
    }
    return calls;
}

std::vector<std::string> KmnCallNames(size_t first) {
    std::vector<std::string> names;
    const std::vector<KmnCall> calls = KmnCalls();
    for (size_t i = first; i < calls.size(); ++i)
        names.push_back(calls[i].function);
    return names;
}

int KmnCallCount(const std::string& function) {
    return int(KmnCalls(function).size());
}

void KmnClearCalls() {
    if (auto clear = lookUp<void (*)()>("kmn_script_clear_calls"))
        clear();
}

}  // namespace peers
