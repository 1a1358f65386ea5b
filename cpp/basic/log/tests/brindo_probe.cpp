// Drives the SDK's log (and a few helpers) for tests in other processes:
// one command a line on standard input, fields separated by tabs, each
// answered with a line beginning "ok" once done.
//   init                                  zvInitLog()
//   log LEVEL FILE LINE FUNCTION TEXT     zvf_log from the main thread
//   thread-log LEVEL FILE LINE FUNCTION TEXT
//                                         the same from a new thread (joined);
//                                         answers "ok TID"
//   assert FILE LINE EXPRESSION           zvf_assert
//   flush                                 zvclogger_appender_flush()
//   seq N                                 the next compressed block's number
//   recurse-once TEXT                     the next store logs TEXT from inside
//                                         itself; then logs "outer"
//   recurse-deep                          every store logs "A d" and "B d"
//                                         (d: the nesting depth) from inside
//                                         itself while "outer" is logged
//   ids                                   answers "ok PID MAIN-THREAD-ID"
//   device-id                             answers "ok ID"
//   device-id-at-exit                     answers "ok"; prints "at exit ID"
//                                         when the process exits, after the
//                                         destructors of its statics ran
//   exit                                  returns from main (a clean exit)
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "basic/log/zvlog.h"
#include "basic/log/zvlog_appender.h"
#include "basic/zv_system.h"
#include "basic/zvf_util.h"

namespace {

std::atomic<int> g_hook_mode{0};
std::string g_inner_text;  // set on the main thread before the hook is armed
thread_local int t_hook_depth = 0;

void StoreHook() {
    int mode = g_hook_mode.load();
    if (mode == 1) {
        g_hook_mode = 0;
        zvf_log(ZVLOG_INFO, "probe\\hook", 1, "Probe::hook", "%s", g_inner_text.c_str());
    } else if (mode == 2) {
        int depth = ++t_hook_depth + 1;
        zvf_log(ZVLOG_INFO, "probe\\hook", 2, "Probe::hook", "A %d", depth);
        zvf_log(ZVLOG_INFO, "probe\\hook", 3, "Probe::hook", "B %d", depth);
        --t_hook_depth;
    }
}

std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, '\t'))
        fields.push_back(field);
    if (!line.empty() && line.back() == '\t')
        fields.push_back("");
    return fields;
}

void Log(const std::vector<std::string>& f) {
    zvf_log(atoi(f[1].c_str()), f[2].c_str(), atoi(f[3].c_str()), f[4].c_str(), "%s", f[5].c_str());
}

}  // namespace

int main() {
    zvclogger_set_store_hook(&StoreHook);
    std::string line;
    while (std::getline(std::cin, line)) {
        std::vector<std::string> f = Fields(line);
        if (f.empty())
            continue;
        const std::string& command = f[0];
        std::string answer = "ok";
        if (command == "init") {
            zvInitLog();
        } else if (command == "log" && f.size() == 6) {
            Log(f);
        } else if (command == "thread-log" && f.size() == 6) {
            uint32_t tid = 0;
            std::thread([&] {
                tid = zvf_current_thread_id();
                Log(f);
            }).join();
            answer += " " + std::to_string(tid);
        } else if (command == "assert" && f.size() == 4) {
            zvf_assert(f[1].c_str(), atoi(f[2].c_str()), "", f[3].c_str());
        } else if (command == "flush") {
            zvclogger_appender_flush();
        } else if (command == "seq" && f.size() == 2) {
            zvclogger_set_next_sequence(static_cast<uint16_t>(atoi(f[1].c_str())));
        } else if (command == "recurse-once" && f.size() == 2) {
            g_inner_text = f[1];
            g_hook_mode = 1;
            zvf_log(ZVLOG_INFO, "probe\\main", 10, "Probe::main", "outer");
        } else if (command == "recurse-deep") {
            g_hook_mode = 2;
            zvf_log(ZVLOG_INFO, "probe\\main", 11, "Probe::main", "outer");
            g_hook_mode = 0;
        } else if (command == "ids") {
            answer += " " + std::to_string(zvf_process_id()) + " " +
                      std::to_string(zvf_current_thread_id());
        } else if (command == "device-id") {
            answer += " " + zvf_get_device_id();
        } else if (command == "device-id-at-exit") {
            // Registered before the id is first made, so that it runs after
            // whatever the id's first use registers: as an SDK thread still
            // running while the process exits would ask.
            std::atexit([] { std::printf("at exit %s\n", zvf_get_device_id().c_str()); });
            zvf_get_device_id();
        } else if (command == "exit") {
            std::cout << "ok" << std::endl;
            return 0;
        } else {
            answer = "error: " + line;
        }
        std::cout << answer << std::endl;
    }
    return 0;
}
