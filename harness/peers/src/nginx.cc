// nginx with its RTMP module, from a folder of its own.
#include "peers/nginx.h"

#include <sys/stat.h>
#include <csignal>
#include <cstdlib>
#include <string>

#include <chrono>
#include <cstdio>
#include <sstream>

#include "peers/ports.h"
#include "peers/wait.h"

namespace peers {

namespace {

const char kNginx[] = "/usr/sbin/nginx";
const char kModule[] = "/usr/lib/nginx/modules/ngx_rtmp_module.so";

}  // namespace

const char NginxRtmp::kLive[] = "application live { live on; record off; }";
const char NginxRtmp::kRecordAll[] =
    "application live { live on; record all; record_path @RECORDINGS@; }";

NginxRtmp::NginxRtmp(const std::string& applications) : applications_(applications) {
    // The worker runs unprivileged: it must reach the folder and write
    // recordings.
    chmod(folder_.path().c_str(), 0755);
    MakeFolders(recording_folder());
    chmod(recording_folder().c_str(), 0777);
    // The port may be taken between asking and binding: try a few.
    for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
        ready_ = Launch(applications);
    }
    if (!ready_) {
        std::fprintf(stderr, "peers::NginxRtmp did not start:\n%s\n", log().c_str());
    }
}

NginxRtmp::~NginxRtmp() {
    if (master_.pid() > 0) {
        Stop();
    }
}

namespace {

// True once the process has a handler of its own for SIGTERM (its
// SigCgt mask in /proc/PID/status).
bool CatchesSigterm(pid_t pid) {
    const std::string status = ReadText("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("SigCgt:");
    if (at == std::string::npos)
        return false;
    const unsigned long long caught = std::strtoull(status.c_str() + at + 7, nullptr, 16);
    return (caught >> (SIGTERM - 1)) & 1ULL;
}

}  // namespace

bool NginxRtmp::Launch(const std::string& applications, bool samePort) {
    if (!samePort) {
        port_ = FreeTcpPort();
    }
    const std::string dir = folder_.path();
    std::string apps = applications;
    const std::string placeholder = "@RECORDINGS@";
    for (size_t at = apps.find(placeholder); at != std::string::npos;
         at = apps.find(placeholder, at))
        apps.replace(at, placeholder.size(), recording_folder());
    // Passing -e keeps nginx from opening /var/log/nginx first.
    WriteText(folder_.File("nginx.conf"),
              "daemon off; master_process on; worker_processes 1;\n"
              "pid " +
                  dir + "/nginx.pid; error_log " + dir + "/error.log info;\n" + "load_module " +
                  kModule + ";\n" +
                  "events { worker_connections 64; }\n"
                  "rtmp { server { listen 127.0.0.1:" +
                  std::to_string(port_) + "; chunk_size 4096;\n" + apps + "\n} }\n");
    master_.Start(
        {kNginx, "-p", dir, "-c", folder_.File("nginx.conf"), "-e", folder_.File("error.log")},
        LogTo(folder_.File("nginx.out")));
    if (!master_.started()) {
        return false;
    }
    // The port accepts as soon as nginx listens, which is before it sets up
    // its signal handlers: a Stop() in between would kill it by SIGTERM
    // instead of letting it shut down. Ready means both.
    const bool accepts = WaitUntil(
        [&] { return (TcpAccepts(port_) && CatchesSigterm(master_.pid())) || !master_.running(); },
        std::chrono::seconds(10));
    if (accepts && master_.running()) {
        return true;
    }
    master_.Kill();
    return false;
}

std::string NginxRtmp::Url(const std::string& app, const std::string& stream) const {
    return "rtmp://127.0.0.1:" + std::to_string(port_) + "/" + app + "/" + stream;
}

std::string NginxRtmp::log() const {
    return ReadText(folder_.File("error.log")) + ReadText(folder_.File("nginx.out"));
}

int NginxRtmp::Plays(const std::string& stream) const {
    // One info line a play command: "... [info] PID#TID: *N play: name='cam' args=...".
    const std::string play = " play: name='" + stream + "' ";
    std::istringstream lines(ReadText(folder_.File("error.log")));
    int plays = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("[info]") != std::string::npos && line.find(play) != std::string::npos) {
            ++plays;
        }
    }
    return plays;
}

bool NginxRtmp::Restart() {
    Stop();
    // The old listening socket may linger a moment: a few tries on the port.
    for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
        ready_ = Launch(applications_, true);
    }
    return ready_;
}

int NginxRtmp::Stop() {
    ready_ = false;
    return master_.Stop(std::chrono::seconds(10));
}

}  // namespace peers
