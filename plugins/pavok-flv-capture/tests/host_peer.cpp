#include "host_peer.hpp"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

const char kCapturePipeName[] = "\\\\.\\pipe\\\\.pipe\x0clv_capture_pipe";
const char kPhoneStreamPipeName[] = "\\\\.\\pipe\\\\.pipephone_stream_pipe";

HostPipes::~HostPipes() {
    if (phone_)
        winobj_pipe_cancel(phone_);
    if (reader_.joinable())
        reader_.join();
    winobj_pipe_close(phone_);
    winobj_pipe_close(capture_);
}

bool HostPipes::create_phone_stream_pipe() {
    if (winobj_pipe_create(kPhoneStreamPipeName, &phone_) != 0)
        return false;
    reader_ = std::thread([this] { read_codes(); });
    return true;
}

void HostPipes::read_codes() {
    if (winobj_pipe_accept(phone_, WINOBJ_PIPE_FOREVER) == 0) {
        for (;;) {
            uint8_t b[16];
            size_t n = 0;
            if (winobj_pipe_read(phone_, b, sizeof(b), &n, WINOBJ_PIPE_FOREVER) != 0)
                break;
            int32_t code = -1;
            if (n == 4)
                code = (int32_t)((uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 |
                                 (uint32_t)b[3] << 24);
            std::lock_guard<std::mutex> lock(mutex_);
            codes_.push_back(n == 4 ? code : -1000 - (int)n);
            changed_.notify_all();
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    changed_.notify_all();
}

bool HostPipes::connect_capture_pipe() {
    return winobj_pipe_open(kCapturePipeName, &capture_) == 0;
}

bool HostPipes::send_raw(const std::string& bytes) {
    return winobj_pipe_write(capture_, bytes.data(), bytes.size(), 1) == 0;
}

bool HostPipes::send_command(int32_t command, int32_t value, const std::string* address) {
    std::string m(12, '\0');
    for (int i = 0; i < 4; i++) {
        m[i] = (char)((uint32_t)command >> (8 * i));
        m[4 + i] = (char)((uint32_t)value >> (8 * i));
    }
    if (address)
        m += *address + std::string(1, '\0');
    return send_raw(m);
}

void HostPipes::close_capture_pipe() {
    winobj_pipe_close(capture_);
    capture_ = nullptr;
}

std::vector<int32_t> HostPipes::wait_codes(size_t count, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                      [&] { return ended_ || codes_.size() >= count; });
    return codes_;
}

std::vector<int32_t> HostPipes::codes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return codes_;
}

bool HostPipes::wait_code(int32_t code, size_t from, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        for (size_t i = from; i < codes_.size(); i++)
            if (codes_[i] == code)
                return true;
        return false;
    });
}

bool enter_private_network() {
    if (unshare(CLONE_NEWNET) != 0)
        return false;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr = {};
    snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "lo");
    bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    close(fd);
    return ok;
}
