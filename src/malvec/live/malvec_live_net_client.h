// The transport layer under the SDK's stream clients: the parameters of the
// transport context, the connection statistics every client keeps, the
// abstract synchronous client, and the context that runs every socket on
// its one "quic_network" thread and creates and releases the clients (a
// TCP client's Write and Recv run on their caller's thread while its socket
// can serve them; see tcp/malvec_live_sync_tcp_client.h).
//
// Client results: those of ZVCTransport.h (ZVCTransportResult), and the
// network kit's codes (netkit/errors.h).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "basic/networks/ZVCTransport.h"

namespace netkit {
class TaskRunner;
}  // namespace netkit

namespace malvec {

// The time by which the QUIC client's blocking calls wait and its connect
// waves are spaced: the kit's monotonic clock and the network thread's
// delayed tasks, unless a test gives a clock it steps itself.
class MalvecClientClock {
public:
    virtual ~MalvecClientClock() = default;
    virtual int64_t NowMillis() = 0;
    // Waits on `cond` (with `lock` held) until `ready` holds or `wait_ms`
    // have passed on this clock; what `ready` says at the end.
    virtual bool WaitFor(std::condition_variable& cond, std::unique_lock<std::mutex>& lock,
                         int64_t wait_ms, const std::function<bool()>& ready) = 0;
    // Posts `task` to `runner` once `delay_ms` have passed on this clock.
    virtual bool PostDelayedTask(const std::shared_ptr<netkit::TaskRunner>& runner,
                                 const char* location, std::function<void()> task,
                                 int64_t delay_ms) = 0;
};

struct MalvecLiveNetClientConfig {
    bool require_confirmation = true;
    bool extra_quic_option = false;
    int session_flags = 0;
    std::vector<uint32_t> connection_options;
    bool socket_setup_flags[2] = {false, false};
    int idle_network_timeout_s = 240;
    int idle_time_before_handshake_s = 4;
    int time_before_handshake_s = 8;
    int max_packet_length = 1350;
    int udp_send_buffer = 29040;
    int pending_write_length = 4096;
    int receive_buffer_size = 16384;
    int server_config_cache = 0;
    std::string cache_directory;
    bool keep_session_on_close = false;
    int ping_timeout_ms = 60000;
    // For tests: the QUIC clients' clock (null: the kit's own).
    std::shared_ptr<MalvecClientClock> clock;
};

// One connection's figures. Times are the kit's monotonic milliseconds.
struct MalvecConnectionStatistics {
    int64_t start_time = 0;
    int64_t end_time = 0;
    int64_t conn_close_time = 0;
    int conn_errcode = 0;
    int conn_close_reason = 0;
    int data_pending_nums = 0;
    std::string host;
    std::string ip;
    uint16_t port = 0;
    int quic_version = 0;
    int total_ping_nums = 0;
    int total_packets_nums = 0;
    int total_lost_packets_nums = 0;
    int public_rest_packet_nums = 0;
    int64_t lastest_update_rtt = 0;
    std::string rtt_list;
    std::string rtt_list_str;

    // Adds or overwrites the sixteen report keys in `out`.
    void Fill(std::map<std::string, std::string>* out) const;
};

// The SDK's transport client, with what the transport's own users add.
class MalvecLiveSyncNetClient : public ZVCTransportClient {
public:
    virtual int ComplexConnect(const std::vector<std::string>& addresses, int64_t timeout_ms) = 0;
    virtual int64_t GetSendRate() = 0;
    virtual int64_t GetBytesInFlight() = 0;
};

class MalvecLiveNetClientContext : public ZVCTransportContext {
public:
    explicit MalvecLiveNetClientContext(const MalvecLiveNetClientConfig& config);
    ~MalvecLiveNetClientContext() override;
    MalvecLiveNetClientContext(const MalvecLiveNetClientContext&) = delete;
    MalvecLiveNetClientContext& operator=(const MalvecLiveNetClientContext&) = delete;

    // Starts the "quic_network" thread; nothing when it runs already.
    void Init();
    // A new client of the transport's own kind (the base's, typed); dropping
    // the handle gives it back.
    ZVCTransportClientHandle<MalvecLiveSyncNetClient> CreateSyncNetClient(bool is_tcp) {
        return ZVCTransportClientHandle<MalvecLiveSyncNetClient>(NewSyncNetClient(is_tcp),
                                                                 ZVCTransportClientRelease(this));
    }

protected:
    MalvecLiveSyncNetClient* NewSyncNetClient(bool is_tcp) override;
    // Deletes the client on the network thread, without waiting.
    void ReleaseSyncNetClient(ZVCTransportClient* client) override;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace malvec
