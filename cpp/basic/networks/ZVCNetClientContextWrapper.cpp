/*
 * Builds the process's one transport context on the first GetInstance call and never deletes it.
 * The mutex makes racing first calls build it only once. Construction sets the network kit's
 * minimum log level and installs LogMessageHandlerFunction before the context exists.
 */
#include "basic/networks/ZVCNetClientContextWrapper.h"

#include <mutex>

#include "basic/log/zvlog.h"
#include "netkit/log.h"

namespace {
// The kit's lines are cut to this many characters in the SDK log.
constexpr size_t kMaxKitLine = 500;
std::mutex g_context_mutex;
CZVNetClientContextWrapper* g_context_wrapper = nullptr;
}  // namespace

bool LogMessageHandlerFunction(int /*severity*/, const char* file, int line,
                               size_t /*message_start*/, const std::string& text) {
    // substr keeps at most kMaxKitLine characters, so a shorter text passes whole.
    std::string cut = text.substr(0, kMaxKitLine);
    zvf_log(ZVLOG_ERROR, file, line, "LogMessageHandlerFunction",
            "\xA1\xBE"
            "QUIC-LOG"
            "\xA1\xBF"
            "%s",
            cut.c_str());
    return true;
}

CZVNetClientContextWrapper* CZVNetClientContextWrapper::GetInstance() {
    std::lock_guard<std::mutex> lock(g_context_mutex);
    if (!g_context_wrapper)
        g_context_wrapper = new CZVNetClientContextWrapper();
    return g_context_wrapper;
}

CZVNetClientContextWrapper::CZVNetClientContextWrapper() {
    // The level and hook are in place before ZVCNewTransportContext runs, so anything the kit logs
    // while the context starts already reaches the SDK log.
    netkit::SetMinLogLevel(netkit::LOG_INFO);
    netkit::SetLogMessageHandler(&LogMessageHandlerFunction);
    context_ = ZVCNewTransportContext();
}

CZVNetClientContextWrapper::~CZVNetClientContextWrapper() = default;
