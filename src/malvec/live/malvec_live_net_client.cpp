// The transport context: the "quic_network" thread, client creation, and
// the release of clients on that thread (a client's socket lives there, so
// it must die there too).
#include "malvec/live/malvec_live_net_client.h"

#include "basic/ZVCSettings.h"
#include "malvec/live/malvec_live_sync_quic_client.h"
#include "malvec/quic/quic_malvec_session.h"
#include "malvec/tcp/malvec_live_sync_tcp_client.h"
#include "netkit/log.h"
#include "netkit/thread.h"
#include "netkit/weak_ptr.h"

namespace malvec {

// Numeric fields go through std::to_string and the two strings are copied as they are. Because
// operator[] is used, a key already in `out` is overwritten and every other entry of the map is
// left alone.
void MalvecConnectionStatistics::Fill(std::map<std::string, std::string>* out) const {
    auto& map = *out;
    map["start_time"] = std::to_string(start_time);
    map["end_time"] = std::to_string(end_time);
    map["conn_close_time"] = std::to_string(conn_close_time);
    map["conn_errcode"] = std::to_string(conn_errcode);
    map["conn_close_reason"] = std::to_string(conn_close_reason);
    map["data_pending_nums"] = std::to_string(data_pending_nums);
    map["host"] = host;
    map["ip"] = ip;
    map["port"] = std::to_string(port);
    map["quic_version"] = std::to_string(quic_version);
    map["total_ping_nums"] = std::to_string(total_ping_nums);
    map["total_packets_nums"] = std::to_string(total_packets_nums);
    map["total_lost_packets_nums"] = std::to_string(total_lost_packets_nums);
    map["public_rest_packet_nums"] = std::to_string(public_rest_packet_nums);
    // The report's RTT field has always carried the connect result.
    map["lastest_update_rtt"] = std::to_string(static_cast<int64_t>(conn_errcode));
    map["rtt_list_str"] = rtt_list_str;
}

// Shared state of the context. The config is copied once at construction. The thread and the
// factory exist only after Init. `weak` lets queued release tasks see whether this State still
// exists.
struct MalvecLiveNetClientContext::State {
    explicit State(const MalvecLiveNetClientConfig& c) : config(c) {}
    MalvecLiveNetClientConfig config;
    std::unique_ptr<netkit::Thread> thread;
    // Lives on the thread; its weak reference is taken once, here, and
    // copied to each client.
    std::unique_ptr<net::QuicMalvecSessionFactory> factory;
    netkit::WeakPtr<net::QuicMalvecSessionFactory> factory_ref;
    // A release task that runs after State is destroyed finds its weak pointer empty and skips the
    // delete.
    netkit::WeakPtrFactory<State> weak{this};
};

MalvecLiveNetClientContext::MalvecLiveNetClientContext(const MalvecLiveNetClientConfig& config)
    : state_(new State(config)) {
    NETKIT_LOG(LOG_INFO, "MalvecLiveNetClientContext Create");
}

// Order matters here. The factory is moved into a task so that it is deleted on the network
// thread, and Stop then drains that task. After the move `factory` is null, so the reset below
// does nothing in the threaded case. Without a thread, the reset deletes the factory on the
// caller's thread.
MalvecLiveNetClientContext::~MalvecLiveNetClientContext() {
    NETKIT_LOG(LOG_INFO, "MalvecLiveNetClientContext Release");
    NETKIT_LOG(LOG_INFO, "teardown, stop quic_network thread.");
    // The factory goes on its own thread (Stop runs the tasks posted).
    if (state_->thread) {
        state_->thread->task_runner()->PostTask(
            "~QuicMalvecSessionFactory", [factory = state_->factory.release()] { delete factory; });
        state_->thread->Stop();
    }
    state_->factory.reset();
    state_->thread.reset();
    state_.reset();
}

// The function returns early when a thread exists, so repeated calls are harmless. If the thread
// fails to start, this is only logged, and the factory is still built on that thread's task
// runner.
void MalvecLiveNetClientContext::Init() {
    if (state_->thread)
        return;
    state_->thread.reset(new netkit::Thread("quic_network"));
    if (!state_->thread->StartWithIOLoop())
        NETKIT_LOG(LOG_ERROR, "quic_network thread could not start");
    state_->factory =
        std::make_unique<net::QuicMalvecSessionFactory>(state_->thread->task_runner());
    state_->factory_ref = state_->factory->GetWeakPtr();
}

// Called before Init, `runner` is null and the QUIC client gets an empty factory reference. The
// TCP client takes the config's write and receive buffer sizes. The QUIC settings are read from
// ZVCSettings on each call, with the defaults shown.
MalvecLiveSyncNetClient* MalvecLiveNetClientContext::NewSyncNetClient(bool is_tcp) {
    auto runner = state_->thread ? state_->thread->task_runner() : nullptr;
    const auto& config = state_->config;
    MalvecLiveSyncNetClient* client;
    if (is_tcp) {
        client = new MalvecLiveSyncTcpClientImpl(runner, false, config.pending_write_length,
                                                 config.receive_buffer_size);
        NETKIT_LOG(LOG_INFO, "Create MalvecLiveSyncTcpClientImpl %p", static_cast<void*>(client));
    } else {
        netkit::QuicClientConfig quic;
        quic.server_name = zv_setting_string("QuicServerName", "");
        quic.alpn = zv_setting_string("QuicAlpn", "pavok-rtmp");
        quic.ca_file = zv_setting_string("CAFile", "");
        quic.max_packet_length = config.max_packet_length;
        quic.udp_send_buffer = config.udp_send_buffer;
        // The cast comes before the multiplication, so the product cannot overflow int. For
        // example, the default 240 s becomes 240000 ms.
        quic.idle_timeout_ms = static_cast<int64_t>(config.idle_network_timeout_s) * 1000;
        quic.handshake_timeout_ms = static_cast<int64_t>(config.time_before_handshake_s) * 1000;
        quic.keep_alive_ms = config.ping_timeout_ms;
        quic.idle_before_handshake_ms =
            static_cast<int64_t>(config.idle_time_before_handshake_s) * 1000;
        client = new MalvecLiveSyncQuicClientImpl(runner, state_->factory_ref, quic,
                                                  config.keep_session_on_close, config.clock);
        NETKIT_LOG(LOG_INFO, "Create MalvecLiveSyncQuicClientImpl %p", static_cast<void*>(client));
    }
    return client;
}

// Null is ignored. Deletion is posted to the network thread. If there is no thread or the post
// fails, the client is deleted right here on the caller's thread.
void MalvecLiveNetClientContext::ReleaseSyncNetClient(ZVCTransportClient* client) {
    if (!client)
        return;
    NETKIT_LOG(LOG_INFO, "Release MalvecLiveSyncNetClientImpl %p", static_cast<void*>(client));
    auto weak = state_->weak.GetWeakPtr();
    bool posted = state_->thread &&
                  state_->thread->task_runner()->PostTask("ReleaseSyncNetClient", [weak, client] {
                      if (weak.get())
                          delete client;
                  });
    // Without a running thread nothing else can touch the client any more.
    if (!posted)
        delete client;
}

}  // namespace malvec

// Builds a context with the default config and starts its network thread before handing it out.
std::unique_ptr<ZVCTransportContext> ZVCNewTransportContext() {
    auto context =
        std::make_unique<malvec::MalvecLiveNetClientContext>(malvec::MalvecLiveNetClientConfig());
    context->Init();
    return context;
}
