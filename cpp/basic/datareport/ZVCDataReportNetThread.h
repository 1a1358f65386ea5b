// The one process-wide thread ("zv_dr_thread") that talks to the report
// server: it sends the framed packets the store queues, one at a time and
// in order, over a TCP stream client, keeps the server's reply bytes in a
// ring the store decodes, retries a packet whose send failed (up to the
// resend times the server gave), drops old packets when more than 200
// wait, and closes the connection after an idle minute. The thread starts
// with the first packet.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "basic/ZVCThread.h"
#include "basic/networks/ZVCSyncNetClientWrapper.h"

// Waits `us` microseconds; the sender's pauses go through one.
using ZVReportSenderSleep = void (*)(int us);

class CZVDataReportNetThread : public ZVCAbstractThread {
public:
    // Report service port, used unless a proxy with its own port is set.
    static constexpr int kServerPort = 20166;
    // Packets kept when more than kMaxQueued wait.
    static constexpr size_t kMaxQueued = 200;
    static constexpr size_t kQueuedAfterDrop = 150;
    // The longest pause after an exchange a server can ask for: a minute,
    // the time a connection may stand idle. The pause holds the thread
    // (nothing is sent, received or closed meanwhile), so a reply asking
    // for more, whatever its reason, must not stop reporting for longer.
    static constexpr int32_t kMaxSendIntervalMs = 60 * 1000;

    // A queued packet; it owns its bytes (malloc'ed by the store), which go
    // with it after a successful send or a drop.
    class CItem {
    public:
        CItem(uint8_t* packet, int32_t size) : data(packet), length(size) {}
        struct FreeBytes {
            void operator()(uint8_t* bytes) const { free(bytes); }
        };
        std::unique_ptr<uint8_t, FreeBytes> data;
        int32_t length;
    };

    // A byte ring of 4,096 slots holding at most 4,095 bytes; when full it
    // drops its 2,047 oldest bytes to make room.
    class CCycleQueue {
    public:
        static constexpr int32_t kSize = 4096;
        CCycleQueue();
        virtual ~CCycleQueue() = default;
        CCycleQueue(const CCycleQueue&) = delete;
        CCycleQueue& operator=(const CCycleQueue&) = delete;
        void Push(const uint8_t* data, int32_t n);
        // n when n bytes were held and taken, else 0 (nothing taken).
        int32_t Pop(uint8_t* buffer, int32_t n);
        int32_t Held() const { return capacity_ - free_; }

    private:
        std::unique_ptr<uint8_t[]> array_;
        int32_t free_;
        int32_t capacity_;
        int32_t size_;
        int32_t write_;
        int32_t read_;
    };

    static CZVDataReportNetThread* GetInstance();

    // Queues a framed packet (taken over; freed with free()).
    bool SendData(uint8_t* data, int32_t length);
    // An empty or null address clears the proxy.
    void SetProxy(const char* address, const int32_t* port);
    int32_t ReadReply(uint8_t* buffer, int32_t n);
    void SetShortConnection();
    void AddLoopTask(std::function<void()> task);
    // The server's extra pause after each exchange, in ms: what a reply
    // asks for, bounded to [0, kMaxSendIntervalMs].
    void SetSendInterval(int64_t ms);
    int32_t SendInterval() const { return send_interval_.load(); }
    void SetResendTimes(int32_t times) { resend_times_.store(times); }

    bool threadLoop() override;

    // For tests: packets waiting now; reply bytes as if received.
    size_t QueuedForTesting();
    // The proxy as kept: its URL text and port; true when one is in use.
    bool ProxyForTesting(std::string* url, int32_t* port) { return ProxyInUse(url, port); }
    void PushReplyForTesting(const uint8_t* data, int32_t n);
    // The sender's pauses (idle, after an exchange, without a server) go to
    // `sleep` instead of the wall clock; null restores it.
    static void SetSleepForTesting(ZVReportSenderSleep sleep);

private:
    CZVDataReportNetThread();
    // Never reached while the process runs (the one instance stays); the
    // loop uses the members, so it ends before they go.
    ~CZVDataReportNetThread() override { stop(); }

    void DropSendCache();  // send-queue lock held
    void ResolveServer();
    bool ConnectServer();
    bool ProxyInUse(std::string* url, int32_t* port);
    void PutBack(std::unique_ptr<CItem> item);
    // The first packet waiting, taken off the queue; null when none waits.
    std::unique_ptr<CItem> TakeFirst();
    void SleepAfterExchange();
    static void Pause(int us);

    std::vector<std::string> servers_;
    CZVSyncNetClientWrapper client_{false};
    int32_t idle_passes_ = 0;
    std::atomic<bool> resolved_{false};

    std::mutex queue_mutex_;
    std::list<std::unique_ptr<CItem>> queue_;

    std::mutex ring_mutex_;
    CCycleQueue ring_;

    std::mutex task_mutex_;
    std::vector<std::function<void()>> loop_tasks_;

    std::mutex short_mutex_;
    bool short_connection_ = false;

    std::atomic<int32_t> send_interval_{0};
    std::atomic<int32_t> resend_times_{30};
    int32_t send_failures_ = 0;

    // The proxy's url and port are written and read together.
    std::mutex proxy_mutex_;
    std::string proxy_url_;
    int32_t proxy_port_ = 1;
};
