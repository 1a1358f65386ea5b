/*
 * Plays the host side of two pipes: it creates the phone-stream pipe and reads four-byte
 * little-endian codes from it on a reader thread, and opens the capture pipe to write command
 * messages. The reader and the waiting methods share codes_, connected_ and ended_ under changes_,
 * which wakes waiters on each change. create_phone_stream_pipe must run before any wait, and
 * connect_capture_pipe before sending.
 */
#include "host_peer.hpp"

#include <chrono>

const char kCapturePipeName[] = "\\\\.\\pipe\\\\.pipe\x0clv_capture_pipe";
const char kPhoneStreamPipeName[] = "\\\\.\\pipe\\\\.pipephone_stream_pipe";

HostPipes::~HostPipes() {
    // Cancels the phone pipe first, so a reader blocked forever in accept or read can end before
    // the join.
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
        {
            auto lock = changes_.Lock();
            connected_ = true;
            changes_.Notify();
        }
        for (;;) {
            uint8_t b[16];
            size_t n = 0;
            if (winobj_pipe_read(phone_, b, sizeof(b), &n, WINOBJ_PIPE_FOREVER) != 0)
                break;
            // Bytes 01 00 00 00 give code 1; a read that is not exactly four bytes is stored as
            // -1000 minus its length, so a 2-byte read becomes -1002.
            int32_t code = -1;
            if (n == 4)
                code = (int32_t)((uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 |
                                 (uint32_t)b[3] << 24);
            auto lock = changes_.Lock();
            codes_.push_back(n == 4 ? code : -1000 - (int)n);
            changes_.Notify();
        }
    }
    // Reached after a failed accept or read; ended_ lets wait_codes stop waiting early.
    auto lock = changes_.Lock();
    ended_ = true;
    changes_.Notify();
}

bool HostPipes::connect_capture_pipe() {
    return winobj_pipe_open(kCapturePipeName, &capture_) == 0;
}

bool HostPipes::send_raw(const std::string& bytes) {
    return winobj_pipe_write(capture_, bytes.data(), bytes.size(), 1) == 0;
}

bool HostPipes::send_command(int32_t command, int32_t value, const std::string* address) {
    // Bytes 0-3 hold command and 4-7 hold value, low byte first; bytes 8-11 stay zero.
    std::string m(12, '\0');
    for (int i = 0; i < 4; i++) {
        m[i] = (char)((uint32_t)command >> (8 * i));
        m[4 + i] = (char)((uint32_t)value >> (8 * i));
    }
    // The address text follows with one terminating NUL.
    if (address)
        m += *address + std::string(1, '\0');
    return send_raw(m);
}

void HostPipes::close_capture_pipe() {
    winobj_pipe_close(capture_);
    // Cleared so the handle is not used again after closing.
    capture_ = nullptr;
}

bool HostPipes::wait_connected(int timeout_ms) {
    return changes_.WaitUntil([&] { return connected_; }, std::chrono::milliseconds(timeout_ms));
}

std::vector<int32_t> HostPipes::wait_codes(size_t count, int timeout_ms) {
    // Also returns on timeout, so the result may hold fewer than count codes.
    changes_.WaitUntil([&] { return ended_ || codes_.size() >= count; },
                       std::chrono::milliseconds(timeout_ms));
    return codes();
}

std::vector<int32_t> HostPipes::codes() {
    auto lock = changes_.Lock();
    return codes_;
}

bool HostPipes::wait_code(int32_t code, size_t from, int timeout_ms) {
    return changes_.WaitUntil(
        [&] {
            // Only codes at index from onward count, so earlier matches are ignored.
            for (size_t i = from; i < codes_.size(); i++)
                if (codes_[i] == code)
                    return true;
            return false;
        },
        std::chrono::milliseconds(timeout_ms));
}
