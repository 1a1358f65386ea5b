#include "peers/kmn.h"

#include <dlfcn.h>

#include "kmn_script.h"
#include "peers/files.h"

namespace peers {

namespace {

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
    // Looked up rather than linked, so that tests without the stand-in link
    // alone; the pointer types are the header's own, so each call goes
    // through the function's real type.
    auto count = lookUp<decltype(&kmn_script_call_count)>("kmn_script_call_count");
    auto read = lookUp<decltype(&kmn_script_call)>("kmn_script_call");
    if (count == nullptr || read == nullptr)
        return calls;
    const size_t total = count();
    for (size_t i = 0; i < total; ++i) {
        kmn_call record;
        if (read(i, &record) != 0)
            break;
        if (!function.empty() && function != record.function)
            continue;
        calls.push_back(
            KmnCall{record.function, record.arguments, record.result, record.thread_name});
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
    if (auto clear = lookUp<decltype(&kmn_script_clear_calls)>("kmn_script_clear_calls"))
        clear();
}

}  // namespace peers
