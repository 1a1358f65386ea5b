// The host's side of the capture source's two pipes, as the front end
// plays it: the phone-stream pipe it creates and reads state codes from,
// and the capture pipe it connects to and sends commands on.
#pragma once

#include <peers/wait.h>
#include <winobj_pipe.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

class HostPipes {
public:
    HostPipes() = default;
    ~HostPipes();

    // Creates the phone-stream pipe and starts reading codes from it.
    bool create_phone_stream_pipe();
    // Waits until the source's end of the phone-stream pipe was accepted
    // (the host's reader takes it on its own thread, whenever it runs).
    bool wait_connected(int timeout_ms);
    // Connects to the capture pipe that the source created.
    bool connect_capture_pipe();

    // Command messages: command, value, 4 unread bytes, then the address
    // text with its NUL (when given).
    bool send_command(int32_t command, int32_t value, const std::string* address = nullptr);
    bool send_raw(const std::string& bytes);
    void close_capture_pipe();

    // Waits until `count` codes arrived (or the pipe ended); a copy.
    std::vector<int32_t> wait_codes(size_t count, int timeout_ms);
    std::vector<int32_t> codes();
    // Waits until a code equal to `code` arrived after `from` codes.
    bool wait_code(int32_t code, size_t from, int timeout_ms);

private:
    void read_codes();

    winobj_pipe* phone_ = nullptr;
    winobj_pipe* capture_ = nullptr;
    std::thread reader_;
    peers::Notifier changes_;
    std::vector<int32_t> codes_;  // under changes_.Lock()
    bool connected_ = false;      // under changes_.Lock()
    bool ended_ = false;          // under changes_.Lock()
};

// The full pipe names, as the host spells them.
extern const char kCapturePipeName[];
extern const char kPhoneStreamPipeName[];
