// A stream client that plays a server's bytes from a script and records
// every write, for the RTMP library's table tests and its chunk fuzzer. The
// record owns and deletes its client, so what the client saw lives in a
// shared state the test keeps.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "basic/networks/ZVCSyncNetClientWrapper.h"

struct ScriptedStreamState {
    std::string input;  // what the server sends
    size_t position = 0;
    std::vector<std::string> writes;
    bool connected = true;
    bool deleted = false;
    // A send result to give instead of sending (0 for none).
    int sendFailure = 0;

    std::string Written() const {
        std::string all;
        for (const auto& w : writes)
            all += w;
        return all;
    }
};

class ScriptedStreamClient : public CZVSyncNetClientWrapper {
public:
    explicit ScriptedStreamClient(std::shared_ptr<ScriptedStreamState> state)
        : CZVSyncNetClientWrapper(NoTransport{}), state_(std::move(state)) {}
    ~ScriptedStreamClient() override { state_->deleted = true; }

    bool isConnected() override { return state_->connected; }
    bool connect(const char*, int, int) override { return state_->connected = true; }
    bool connect(const struct sockaddr*, int, int) override { return state_->connected = true; }
    bool close() override {
        state_->connected = false;
        return true;
    }
    int send(const void* data, int length) override {
        if (!state_->connected)
            return -1;
        if (state_->sendFailure)
            return state_->sendFailure;
        state_->writes.emplace_back((const char*)data, length);
        return length;
    }
    // The script's end reads as the receive time-out.
    int recv(void* buffer, int capacity) override {
        if (!state_->connected)
            return -1;
        size_t left = state_->input.size() - state_->position;
        if (left == 0)
            return -3;
        int n = (int)std::min<size_t>(left, (size_t)capacity);
        memcpy(buffer, state_->input.data() + state_->position, n);
        state_->position += n;
        return n;
    }
    bool setRecvTimeout(int) override { return true; }
    bool setSendTimeout(int) override { return true; }
    void getLastError(int* code, char** text) override {
        static char empty[1] = {0};
        if (code)
            *code = 0;
        if (text)
            *text = empty;
    }

private:
    std::shared_ptr<ScriptedStreamState> state_;
};
