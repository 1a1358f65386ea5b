// kmn_core of the stand-in: contexts, run modes and init parameters, the
// configuration read from kmn.ini, the call log and the log function
// (kmn_state.h), and the test interface of kmn_script.h.
#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>

#include "kmn_script.h"
#include "kmn_state.h"

// Answers the KMN C interface from a configuration instead of a model, and records every call for
// tests to inspect. All process-wide data sits in one State behind one mutex: the configuration
// (read from kmn.ini or set by a script), the live contexts, the call log and the log function.
// Each exported function builds a Call before it takes the lock, so the lock is released first and
// the Call's destructor then appends the call-log entry and hands any error lines to the log
// function outside the lock. Results follow one scheme: 0 for success, 1 for a failure that
// kmn.ini asks for, and 3 for a refused argument.
struct KMNContextRecord {
    int number;
};

namespace kmnstandin {

namespace {

// A control file is a few lines; anything larger is no control file.
constexpr std::streamsize kMaxConfigBytes = 1 << 20;

// Every field is read and written only while `lock` is held. While `scripted` is true, a
// configuration set by kmn_script_set replaces kmn.ini. `calls` holds at most KMN_CALL_LOG_LIMIT
// entries. `contexts` maps each live context pointer to its number; numbering starts at 1 and
// numbers are never reused, so 0 can mean "none or unknown".
struct State {
    std::mutex lock;
    Config config;
    bool scripted = false;
    KMNLogFuncSimple log = nullptr;
    std::deque<kmn_call> calls;
    std::map<KMNContext, int> contexts;
    int nextContext = 1;
};

// The function-local static is initialised once, even when the first calls come from several
// threads at the same time.
State& state() {
    // Never destroyed: a host may call in while the process exits.
    static State* instance = new State();
    return *instance;
}

// Formats into a 256-byte stack buffer first and allocates only when the text does not fit. For
// example, a 300-byte result gives needed = 300: the string is sized to 301 so vsnprintf has room
// for its terminator, then it is trimmed back to 300. A negative return means a formatting error,
// and that yields an empty string.
std::string vformat(const char* format, va_list args) {
    char small[256];
    va_list copy;
    // vsnprintf consumes the va_list it is given, so the first attempt uses a copy and `args`
    // stays usable for the second attempt.
    va_copy(copy, args);
    const int needed = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (needed < 0)
        return std::string();
    if (size_t(needed) < sizeof small)
        return std::string(small, size_t(needed));
    std::string text(size_t(needed) + 1, '\0');
    std::vsnprintf(&text[0], text.size(), format, args);
    text.resize(size_t(needed));
    return text;
}

// Reads at most one byte more than the limit, which is how oversize is detected without checking
// the file's size first. A file of exactly 1048576 bytes is accepted; one of 1048577 bytes reads
// 1048577 bytes and is refused.
bool readFile(const std::string& path, std::string* text, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot open";
        return false;
    }
    std::string data(size_t(kMaxConfigBytes) + 1, '\0');
    in.read(&data[0], kMaxConfigBytes + 1);
    if (in.gcount() > kMaxConfigBytes) {
        *error = "larger than 1 MiB";
        return false;
    }
    data.resize(size_t(in.gcount()));
    *text = std::move(data);
    return true;
}

// Only a regular file counts, so a directory named kmn.ini is treated as if there were no file at
// all.
bool fileExists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Gives the text shown in the call log, such as "param=d3d"; any kind not listed here is shown as
// "none".
const char* paramKindName(int32_t kind) {
    switch (kind) {
        case KMN_INIT_PARAM_CPU:
            return "cpu";
        case KMN_INIT_PARAM_OPENCL:
            return "opencl";
        case KMN_INIT_PARAM_OPENGL:
            return "opengl";
        case KMN_INIT_PARAM_D3D:
            return "d3d";
        default:
            return "none";
    }
}

// Shared body of the four KMNGetInitParam4* functions. A null `param` returns 3 before the
// forced-failure check, so no error line is logged in that case. A forced failure returns 1 and
// leaves `param` untouched. On success the whole struct is zeroed, and only the kind and the
// device are set.
int initParam(const char* function, int device, int32_t kind, KMNInitParam* param) {
    Call call(function);
    call.arguments("device=%d", device);
    // This lock is declared after `call`, so it is released first; the destructor of `call` then
    // takes the lock again to write the call log.
    auto lock = lockState();
    if (param == nullptr)
        return call.finish(3);
    if (failing(function, &call))
        return call.finish(1);
    std::memset(param, 0, sizeof *param);
    param->kind = kind;
    param->device = device;
    return call.finish(0);
}

}  // namespace

Call::Call(const char* function) : function_(function) {}

// Runs after the caller's lock has been released, because every caller declares its Call before
// its lock. logCall takes the lock itself, and deliverErrors calls the log function without the
// lock.
Call::~Call() {
    logCall(function_, arguments_, result_);
    deliverErrors(errors_);
}

// Replaces any earlier text. KMNInitialize relies on this to add the context number once it is
// known.
void Call::arguments(const char* format, ...) {
    va_list args;
    va_start(args, format);
    arguments_ = vformat(format, args);
    va_end(args);
}

// Prefixes the function name, which gives lines such as "KMNInitialize: fails as kmn.ini asks".
void Call::error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    errors_.push_back(function_ + ": " + vformat(format, args));
    va_end(args);
}

int Call::finish(int result) {
    result_ = result;
    return result;
}

std::unique_lock<std::mutex> lockState() {
    return std::unique_lock<std::mutex>(state().lock);
}

const Config& currentConfig() {
    return state().config;
}

// With PAVOK_KMN_DIR unset and an empty `folder`, this returns without changing the configuration,
// which is what KMNInitialize relies on. A folder with no kmn.ini resets the configuration to the
// defaults. An unreadable or unparsable file also gives the defaults and adds one error to `call`.
void reloadConfig(const std::string& folder, Call* call) {
    State& s = state();
    if (s.scripted)
        return;
    const char* override = std::getenv("PAVOK_KMN_DIR");
    // An empty variable is treated the same as an unset one.
    std::string where = override != nullptr && override[0] != '\0' ? override : folder;
    if (where.empty())
        return;
    const std::string path = where + "/kmn.ini";
    Config config;
    if (fileExists(path)) {
        std::string text;
        std::string error;
        if (!readFile(path, &text, &error) || !parseConfig(text, &config, &error)) {
            call->error("%s: %s; the defaults hold", path.c_str(), error.c_str());
            config = Config();
        }
    }
    s.config = std::move(config);
}

// The name must match exactly; each "fail=NAME" line adds one name.
bool failing(const char* function, Call* call) {
    if (state().config.fail.count(function) == 0)
        return false;
    call->error("fails as kmn.ini asks");
    return true;
}

// A pointer that was never returned by KMNInitialize, or that was already uninitialised, is not in
// the map and gives 0.
int contextNumber(KMNContext context) {
    auto it = state().contexts.find(context);
    return it == state().contexts.end() ? 0 : it->second;
}

// Truncates the function and arguments to the fixed fields of kmn_call. It takes the state lock
// itself, so it must be called only while the lock is not held. When the log is full, the oldest
// entry is dropped to make room.
void logCall(const std::string& function, const std::string& arguments, int result) {
    kmn_call entry;
    std::memset(&entry, 0, sizeof entry);
    std::snprintf(entry.function, sizeof entry.function, "%s", function.c_str());
    std::snprintf(entry.arguments, sizeof entry.arguments, "%s", arguments.c_str());
    entry.result = result;
    entry.thread = uint64_t(pthread_self());
    pthread_getname_np(pthread_self(), entry.thread_name, sizeof entry.thread_name);
    std::lock_guard<std::mutex> guard(state().lock);
    std::deque<kmn_call>& calls = state().calls;
    if (calls.size() >= KMN_CALL_LOG_LIMIT)
        calls.pop_front();
    calls.push_back(entry);
}

// Copies the function pointer under the lock and calls it after releasing the lock, so the log
// function may call back into KMN without deadlocking. Every line is sent at level 3.
void deliverErrors(const std::vector<std::string>& lines) {
    if (lines.empty())
        return;
    KMNLogFuncSimple log;
    {
        std::lock_guard<std::mutex> guard(state().lock);
        log = state().log;
    }
    if (log == nullptr)
        return;
    for (const std::string& line : lines)
        log(3, line.c_str());
}

// Any error rejects the whole text and leaves `config` unchanged, because results are built in
// `parsed` and moved out only at the end. `number` counts every line, blank ones included, so
// errors report the line as it appears in the file.
bool parseConfig(const std::string& text, Config* config, std::string* error) {
    Config parsed;
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    auto fail = [&](const std::string& what) {
        *error = "line " + std::to_string(number) + ": " + what;
        return false;
    };
    while (std::getline(lines, line)) {
        ++number;
        // A '#' anywhere starts a comment, so a value cannot contain '#'. For example, "modes=5,6
        // # trailing" is read as "modes=5,6".
        const size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        std::istringstream words(line);
        std::vector<std::string> tokens;
        for (std::string word; words >> word;)
            tokens.push_back(word);
        if (tokens.empty())
            continue;
        std::map<std::string, std::string> keys;
        for (const std::string& token : tokens) {
            const size_t eq = token.find('=');
            // "=x" has no key and is refused. "a=" is accepted and gives an empty value.
            if (eq == std::string::npos || eq == 0)
                return fail("not key=value: " + token);
            if (!keys.emplace(token.substr(0, eq), token.substr(eq + 1)).second)
                return fail("key given twice: " + token.substr(0, eq));
        }
        // The key of the first token decides what kind of line this is. For example, "score=1
        // gesture=x" counts as a score line, and its two keys then fail the one-key rule.
        const std::string first = tokens[0].substr(0, tokens[0].find('='));
        const std::string value = keys[first];
        // Parses a comma-separated list. An empty item (as in "1,,2") or an item with extra
        // characters fails the whole list.
        auto numbers = [](const std::string& list, std::vector<double>* out) {
            out->clear();
            std::istringstream in(list);
            for (std::string item; std::getline(in, item, ',');) {
                char* end = nullptr;
                const double v = std::strtod(item.c_str(), &end);
                if (item.empty() || *end != '\0')
                    return false;
                out->push_back(v);
            }
            return true;
        };
        // Accepts only base-10 integers from -1000000 to 1000000.
        auto integer = [](const std::string& item, int* out) {
            char* end = nullptr;
            const long v = std::strtol(item.c_str(), &end, 10);
            if (item.empty() || *end != '\0' || v < -1000000 || v > 1000000)
                return false;
            *out = int(v);
            return true;
        };
        std::vector<double> list;
        // Gesture lines may carry score and rect besides the label. A missing score or rect keeps
        // its zero default, and lines are kept in file order.
        if (first == "gesture") {
            GestureLine gesture;
            gesture.label = value;
            if (value.empty() || value.size() >= 64)
                return fail("a label of 1 to 63 bytes");
            for (const auto& key : keys) {
                if (key.first == "gesture")
                    continue;
                if (key.first == "score") {
                    if (!numbers(key.second, &list) || list.size() != 1)
                        return fail("score=S");
                    gesture.score = list[0];
                } else if (key.first == "rect") {
                    if (!numbers(key.second, &list) || list.size() != 4)
                        return fail("rect=X,Y,W,H");
                    for (int i = 0; i < 4; ++i) {
                        // Written so that a NaN, for which both comparisons are false, is refused
                        // as well.
                        if (!(list[size_t(i)] >= 0 && list[size_t(i)] <= 1))
                            return fail("rect values are fractions of 0 to 1");
                        gesture.rect[i] = list[size_t(i)];
                    }
                } else {
                    return fail("unknown key on a gesture line: " + key.first);
                }
            }
            parsed.gestures.push_back(gesture);
            continue;
        }
        if (keys.size() != 1)
            return fail("one key a line (but on gesture lines)");
        if (first == "modes") {
            if (!numbers(value, &list) || list.empty())
                return fail("modes=M,...");
            // A later modes line replaces an earlier one, and each value is truncated toward zero
            // (5.9 becomes 5). Fail lines, in contrast, add up.
            parsed.modes.clear();
            for (double mode : list)
                parsed.modes.push_back(int(mode));
        } else if (first == "fail") {
            if (value.empty())
                return fail("fail=NAME");
            parsed.fail.insert(value);
        } else if (first == "segment") {
            if (value == "ellipse")
                parsed.segment = SegmentKind::Ellipse;
            else if (value == "picture")
                parsed.segment = SegmentKind::Picture;
            else
                return fail("segment=ellipse or segment=picture");
        } else if (first == "ellipse") {
            if (!numbers(value, &list) || list.size() != 4)
                return fail("ellipse=CX,CY,RX,RY");
            for (int i = 0; i < 4; ++i)
                parsed.ellipse[i] = list[size_t(i)];
        } else if (first == "background_luma") {
            if (!integer(value, &parsed.backgroundLuma))
                return fail("background_luma=V");
        } else if (first == "threshold") {
            if (!integer(value, &parsed.threshold))
                return fail("threshold=T");
        } else if (first == "hand") {
            if (value == "picture")
                parsed.handPicture = true;
            else if (value == "script")
                parsed.handPicture = false;
            else
                return fail("hand=picture or hand=script");
        } else if (first == "hand_luma") {
            if (!integer(value, &parsed.handLuma))
                return fail("hand_luma=V");
        } else {
            return fail("unknown key: " + first);
        }
    }
    *config = std::move(parsed);
    return true;
}

}  // namespace kmnstandin

using kmnstandin::Call;
using kmnstandin::lockState;

extern "C" {

// This call is logged like the others. A null `func` turns log delivery off.
KMN_API int KMNSetLogFuncSimple(KMNLogFuncSimple func) {
    Call call("KMNSetLogFuncSimple");
    call.arguments("%s", func != nullptr ? "func" : "null");
    auto lock = lockState();
    kmnstandin::state().log = func;
    return call.finish(0);
}

// A null `supported` returns 3 and writes nothing.
KMN_API int KMNIsSupportModelRunningMode(int mode, int* supported) {
    Call call("KMNIsSupportModelRunningMode");
    call.arguments("mode=%d", mode);
    auto lock = lockState();
    if (supported == nullptr)
        return call.finish(3);
    const std::vector<int>& modes = kmnstandin::currentConfig().modes;
    *supported = std::find(modes.begin(), modes.end(), mode) != modes.end() ? 1 : 0;
    return call.finish(0);
}

KMN_API int KMNGetInitParam4CPU(int device, KMNInitParam* param) {
    return kmnstandin::initParam("KMNGetInitParam4CPU", device, KMN_INIT_PARAM_CPU, param);
}

KMN_API int KMNGetInitParam4OpenCL(int device, KMNInitParam* param) {
    return kmnstandin::initParam("KMNGetInitParam4OpenCL", device, KMN_INIT_PARAM_OPENCL, param);
}

KMN_API int KMNGetInitParam4OpenGL(int device, KMNInitParam* param) {
    return kmnstandin::initParam("KMNGetInitParam4OpenGL", device, KMN_INIT_PARAM_OPENGL, param);
}

// The native pointers are stored only on success, which also guarantees that `param` is not null
// at that point. Null native pointers are accepted.
KMN_API int KMNGetInitParam4D3D(int device, void* d3dDevice, void* d3dContext,
                                KMNInitParam* param) {
    const int result =
        kmnstandin::initParam("KMNGetInitParam4D3D", device, KMN_INIT_PARAM_D3D, param);
    if (result == 0) {
        param->native[0] = d3dDevice;
        param->native[1] = d3dContext;
    }
    return result;
}

// The configuration is reloaded before the forced-failure check, so a kmn.ini in the override
// folder can make this very call fail.
KMN_API int KMNInitialize(const KMNInitParam* param, KMNContext* context) {
    Call call("KMNInitialize");
    auto lock = lockState();
    kmnstandin::State& s = kmnstandin::state();
    call.arguments("param=%s", param != nullptr ? kmnstandin::paramKindName(param->kind) : "null");
    if (param == nullptr || context == nullptr)
        return call.finish(3);
    // With an empty folder, only the PAVOK_KMN_DIR folder is read; if that is unset, the current
    // configuration stays as it is.
    kmnstandin::reloadConfig(std::string(), &call);
    if (kmnstandin::failing("KMNInitialize", &call))
        return call.finish(1);
    // The first context gets #1; its record is the handle and lives until KMNUninitialize deletes
    // it.
    auto* record = new KMNContextRecord{s.nextContext++};
    s.contexts[record] = record->number;
    *context = record;
    call.arguments("param=%s context=#%d", kmnstandin::paramKindName(param->kind), record->number);
    return call.finish(0);
}

// The count is only checked (it must be at least 1), never stored.
KMN_API int KMNSetParallelTaskCount(KMNContext context, int count) {
    Call call("KMNSetParallelTaskCount");
    auto lock = lockState();
    const int number = kmnstandin::contextNumber(context);
    call.arguments("context=#%d count=%d", number, count);
    if (number == 0 || count < 1)
        return call.finish(3);
    if (kmnstandin::failing("KMNSetParallelTaskCount", &call))
        return call.finish(1);
    return call.finish(0);
}

// After this, the pointer is unknown, so a second call with it returns 3.
KMN_API int KMNUninitialize(KMNContext context) {
    Call call("KMNUninitialize");
    auto lock = lockState();
    const int number = kmnstandin::contextNumber(context);
    call.arguments("context=#%d", number);
    if (number == 0)
        return call.finish(3);
    kmnstandin::state().contexts.erase(context);
    delete context;
    return call.finish(0);
}

// Takes no Call, so these calls never appear in the call log. A null or unparsable text returns 1,
// leaves the configuration as it was, and sends one error line. A valid text replaces the whole
// configuration, so keys not given return to their defaults.
KMN_API int kmn_script_set(const char* text) {
    kmnstandin::Config config;
    std::string error;
    std::vector<std::string> errors;
    int result = 0;
    if (text == nullptr || !kmnstandin::parseConfig(text, &config, &error)) {
        errors.push_back("kmn_script_set: " + (text == nullptr ? std::string("null") : error));
        result = 1;
    } else {
        auto lock = lockState();
        kmnstandin::state().config = std::move(config);
        kmnstandin::state().scripted = true;
    }
    kmnstandin::deliverErrors(errors);
    return result;
}

// Restores the defaults and lets the next reload read kmn.ini again.
KMN_API void kmn_script_reset(void) {
    auto lock = lockState();
    kmnstandin::state().config = kmnstandin::Config();
    kmnstandin::state().scripted = false;
}

KMN_API size_t kmn_script_call_count(void) {
    auto lock = lockState();
    return kmnstandin::state().calls.size();
}

// Index 0 is the oldest entry still kept. A null `out` or an index past the end returns 1.
KMN_API int kmn_script_call(size_t index, kmn_call* out) {
    auto lock = lockState();
    const std::deque<kmn_call>& calls = kmnstandin::state().calls;
    if (out == nullptr || index >= calls.size())
        return 1;
    *out = calls[index];
    return 0;
}

KMN_API void kmn_script_clear_calls(void) {
    auto lock = lockState();
    kmnstandin::state().calls.clear();
}

}  // extern "C"
