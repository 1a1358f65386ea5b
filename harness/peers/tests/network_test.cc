// Ports and private network namespaces.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peers/crowd.h"
#include "peers/files.h"
#include "peers/nameserver.h"
#include "peers/netns.h"
#include "peers/ports.h"
#include "peers/process.h"
#include "peers/report.h"
#include "peers/rtmphostile.h"
#include "peers/tcpserve.h"
#include "peers/udprelay.h"
#include "peers/wait.h"

namespace {

using namespace std::chrono_literals;

// A socket of `type` bound to 127.0.0.1:port (listening, for TCP); -1 when
// the port is taken.
int BindLoopback(int type, uint16_t port) {
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        (type == SOCK_STREAM && listen(fd, 4) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(Ports, FreePortsCanBeBoundAndAcceptingIsSeen) {
    const uint16_t tcp = peers::FreeTcpPort();
    const uint16_t udp = peers::FreeUdpPort();
    ASSERT_NE(tcp, 0);
    ASSERT_NE(udp, 0);
    EXPECT_FALSE(peers::TcpAccepts(tcp));
    EXPECT_FALSE(peers::TcpListening(tcp));
    const int listener = BindLoopback(SOCK_STREAM, tcp);
    ASSERT_GE(listener, 0);
    EXPECT_TRUE(peers::TcpListening(tcp));
    EXPECT_TRUE(peers::TcpAccepts(tcp));
    close(listener);
    EXPECT_FALSE(peers::TcpListening(tcp));
    const int datagrams = BindLoopback(SOCK_DGRAM, udp);
    EXPECT_GE(datagrams, 0);
    close(datagrams);
}

TEST(Ports, HandedOutOutsideTheKernelsOwnRangeAndToOneCallerOfTheRunOnly) {
    int low = 0, high = 0;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    ASSERT_GT(low, 0);
    for (int i = 0; i < 20; i++) {
        const uint16_t port = i % 2 ? peers::FreeUdpPort() : peers::FreeTcpPort();
        ASSERT_NE(port, 0);
        EXPECT_TRUE(port < low || port > high) << port << " lies where a connect may take it";
    }
    // Eight ports shared by this process and a python one, in a namespace of
    // their own, where the rest of the run holds none of them.
    ASSERT_TRUE(peers::RunInPrivateNetwork([] {
        const char* range = "PEERS_PORT_RANGE=30000-30007";
        setenv("PEERS_PORT_RANGE", "30000-30007", 1);
        std::set<int> taken;
        for (int i = 0; i < 4; i++)
            taken.insert(peers::FreeTcpPort());
        peers::ProcessOptions options = peers::Collect();
        options.input_pipe = true;
        options.env = {range};
        peers::Process other({"/usr/bin/python3", "-c",
                              "import sys, peers\n"
                              "print(*[peers.free_tcp_port() for _ in range(5)], flush=True)\n"
                              "sys.stdin.read()"},
                             options);
        std::string line;
        ASSERT_TRUE(other.ReadLine(&line, 30s)) << other.output();
        std::istringstream theirs(line);
        int port = 0;
        for (int i = 0; i < 4 && theirs >> port; i++)
            taken.insert(port);
        ASSERT_TRUE(theirs >> port) << line;
        EXPECT_EQ(port, 0) << "a ninth port out of eight: " << line;
        EXPECT_EQ(taken.size(), 8u) << line;
        EXPECT_GE(*taken.begin(), 30000);
        EXPECT_LE(*taken.rbegin(), 30007);
        EXPECT_EQ(peers::FreeUdpPort(), 0) << "a port the python process holds";
        other.CloseInput();
        EXPECT_EQ(other.Wait(10s), 0);
        const uint16_t freed = peers::FreeTcpPort();
        EXPECT_TRUE(freed >= 30000 && freed <= 30007) << freed << ": not freed with its holder";
        unsetenv("PEERS_PORT_RANGE");
    }));
}

bool NamespaceListed(const std::string& name) {
    peers::Process list({"/usr/bin/ip", "netns", "list"}, peers::Collect());
    list.Wait(10s);
    return list.output().find(name) != std::string::npos;
}

// A namespace has only its own loopback, up; a thread that enters it
// listens where peers outside cannot reach, and the namespace goes with
// its holder.
TEST(NetworkNamespace, PeersInsideMeetOnlyEachOther) {
    std::string name;
    {
        peers::NetworkNamespace ns("peers-test");
        ASSERT_TRUE(ns.ok()) << "network namespaces need root";
        name = ns.name();
        EXPECT_TRUE(NamespaceListed(name));
        peers::Process links(ns.Wrap({"/usr/bin/ip", "-o", "link"}), peers::Collect());
        ASSERT_EQ(links.Wait(10s), 0);
        EXPECT_NE(links.output().find("lo:"), std::string::npos);
        EXPECT_NE(links.output().find("UP"), std::string::npos);
        EXPECT_EQ(links.output().find("eth"), std::string::npos) << links.output();

        const uint16_t port = peers::FreeTcpPort();
        int inside = -1;
        std::thread([&] {
            if (ns.Enter()) {
                inside = BindLoopback(SOCK_STREAM, port);
            }
        }).join();
        ASSERT_GE(inside, 0);
        EXPECT_FALSE(peers::TcpAccepts(port)) << "reached from outside the namespace";
        // A peer run inside reaches it.
        EXPECT_EQ(
            ns.Run({"/bin/bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port)}, 10s),
            0);
        close(inside);
    }
    EXPECT_FALSE(NamespaceListed(name));
}

// A UDP socket bound to address:0; -1 when it cannot be.
int BindUdp(const char* address, sockaddr_in* bound) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, address, &addr.sin_addr);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(bound), &len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Both ends of a veth pair live in the namespace with their addresses, up;
// a datagram between the two carries its sender's address; the host's own
// network has neither address.
TEST(NetworkNamespace, VethPairGivesPrivateAddressesInside) {
    peers::NetworkNamespace ns("peers-test");
    ASSERT_TRUE(ns.ok()) << "network namespaces need root";
    ASSERT_TRUE(ns.AddVethPair("10.250.7.1/24", "10.250.7.2/24"));
    peers::Process addresses(ns.Wrap({"/usr/bin/ip", "-o", "-4", "addr"}), peers::Collect());
    ASSERT_EQ(addresses.Wait(10s), 0);
    EXPECT_NE(addresses.output().find("veth0a    inet 10.250.7.1/24"), std::string::npos)
        << addresses.output();
    EXPECT_NE(addresses.output().find("veth0b    inet 10.250.7.2/24"), std::string::npos)
        << addresses.output();
    peers::Process outside({"/usr/bin/ip", "-o", "-4", "addr"}, peers::Collect());
    ASSERT_EQ(outside.Wait(10s), 0);
    EXPECT_EQ(outside.output().find("10.250.7."), std::string::npos) << outside.output();

    std::string from;
    std::thread([&] {
        if (!ns.Enter()) {
            return;
        }
        sockaddr_in a{}, b{};
        const int fa = BindUdp("10.250.7.1", &a);
        const int fb = BindUdp("10.250.7.2", &b);
        if (fa >= 0 && fb >= 0 &&
            sendto(fa, "x", 1, 0, reinterpret_cast<sockaddr*>(&b), sizeof b) == 1) {
            char byte = 0;
            sockaddr_in sender{};
            socklen_t len = sizeof sender;
            timeval wait{5, 0};
            setsockopt(fb, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            if (recvfrom(fb, &byte, 1, 0, reinterpret_cast<sockaddr*>(&sender), &len) == 1) {
                char text[INET_ADDRSTRLEN] = "";
                inet_ntop(AF_INET, &sender.sin_addr, text, sizeof text);
                from = text;
            }
        }
        close(fa);
        close(fb);
    }).join();
    EXPECT_EQ(from, "10.250.7.1");
}

TEST(NetworkNamespace, PrivateNetworkOfTheCallingThread) {
    const uint16_t outside_port = peers::FreeTcpPort();
    const int outside = BindLoopback(SOCK_STREAM, outside_port);
    ASSERT_GE(outside, 0);
    const int result = peers::RunInChild([&] {
        if (!peers::EnterPrivateNetwork()) {
            return 1;
        }
        if (peers::TcpAccepts(outside_port)) {
            return 2;
        }
        const uint16_t port = peers::FreeTcpPort();
        const int fd = BindLoopback(SOCK_STREAM, port);
        return fd >= 0 && peers::TcpAccepts(port) ? 0 : 3;
    });
    EXPECT_EQ(result, 0) << "1: no namespace, 2: the outside reached, 3: no loopback inside";
    close(outside);
}

// A test that needs a port someone on the machine holds runs inside; what
// it starts is inside with it, and the caller's thread stays outside.
TEST(NetworkNamespace, RunInPrivateNetworkWithAPortHeldOutside) {
    const uint16_t port = peers::FreeTcpPort();
    const int outside = BindLoopback(SOCK_STREAM, port);
    ASSERT_GE(outside, 0);
    int inside = -1;
    bool reached_from_inside = true, reached_by_its_thread = false;
    ASSERT_TRUE(peers::RunInPrivateNetwork([&] {
        reached_from_inside = peers::TcpAccepts(port);
        inside = BindLoopback(SOCK_STREAM, port);
        std::thread([&] { reached_by_its_thread = peers::TcpAccepts(port); }).join();
    })) << "network namespaces need root";
    EXPECT_FALSE(reached_from_inside) << "the listener outside was reached from inside";
    ASSERT_GE(inside, 0) << "the port taken outside could not be bound inside";
    EXPECT_TRUE(reached_by_its_thread);
    close(inside);
    // the caller's thread is still outside
    EXPECT_TRUE(peers::TcpAccepts(port));
    close(outside);
}

// The resolver's only server reads the queries, over UDP or (use-vc) TCP,
// and never answers: a lookup on a thread started inside asks it for the
// name, in both families. Over UDP the lookup gives up after the options'
// time-out with the resolver's "try again"; over TCP it waits on its
// connection until the server goes. The caller's thread keeps the
// machine's own resolv.conf.
TEST(SilentNameServer, ReadsTheQueriesAndNeverAnswers) {
    const std::string outside = peers::ReadText("/etc/resolv.conf");
    for (const bool tcp : {false, true}) {
        const std::string options = tcp ? "timeout:1 attempts:1 use-vc" : "timeout:1 attempts:1";
        SCOPED_TRACE(options);
        std::string unready, seen_inside;
        std::atomic<int> code{0};
        std::atomic<bool> returned{false};
        bool asked = false, returned_while_served = true;
        std::vector<std::string> questions;
        ASSERT_TRUE(peers::RunInPrivateNetwork([&] {
            auto server = std::make_unique<peers::SilentNameServer>(options);
            if (!server->ready()) {
                unready = server->error();
                return;
            }
            seen_inside = peers::ReadText("/etc/resolv.conf");
            std::thread lookup([&] {
                addrinfo hints = {};
                hints.ai_socktype = SOCK_STREAM;
                addrinfo* list = nullptr;
                code = getaddrinfo("silent.pavok.test", "1935", &hints, &list);
                if (list)
                    freeaddrinfo(list);
                returned = true;
            });
            asked = server->WaitForQuestion("silent.pavok.test", 10s);
            questions = server->Questions();
            if (tcp) {
                // Far past the options' time-out, which a read over TCP
                // does not keep.
                returned_while_served = peers::WaitUntil([&] { return returned.load(); }, 3s);
                server.reset();
            }
            lookup.join();
        })) << "network namespaces need root";
        ASSERT_EQ(unready, "");
        EXPECT_EQ(seen_inside, "nameserver 127.0.0.77\noptions " + options + "\n");
        EXPECT_TRUE(asked);
        EXPECT_EQ(code, EAI_AGAIN) << gai_strerror(code);
        if (tcp)
            EXPECT_FALSE(returned_while_served);
        else
            EXPECT_GE(std::count(questions.begin(), questions.end(), "silent.pavok.test"), 2);
        EXPECT_EQ(std::count(questions.begin(), questions.end(), ""), 0);
        EXPECT_EQ(peers::ReadText("/etc/resolv.conf"), outside);
    }
}

// A plain client socket connected to 127.0.0.1:port, or -1.
int ConnectLoopback(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    // Reads give up after 5 s rather than hang the test.
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string ReadAll(int fd, size_t count) {
    std::string got;
    char buf[256];
    while (got.size() < count) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, n);
    }
    return got;
}

TEST(TcpServe, EachModeDoesWhatItSays) {
    peers::TcpServe send("send", {"--bytes", "30"});
    ASSERT_TRUE(send.ok()) << send.process().output();
    int fd = ConnectLoopback(send.port());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ReadAll(fd, 30), "abcdefghijklmnopqrstuvwxyzabcd");
    close(fd);
    EXPECT_TRUE(peers::WaitUntil([&] { return send.accepted() == 1; }, 5s));

    peers::TcpServe echo("echo");
    ASSERT_TRUE(echo.ok());
    fd = ConnectLoopback(echo.port());
    ASSERT_EQ(::send(fd, "ping", 4, 0), 4);
    EXPECT_EQ(ReadAll(fd, 4), "ping");
    close(fd);

    peers::TcpServe closer("close");
    ASSERT_TRUE(closer.ok());
    fd = ConnectLoopback(closer.port());
    char byte;
    EXPECT_EQ(recv(fd, &byte, 1, 0), 0) << "the end of the stream at once";
    close(fd);

    // held as it is until the test asks, then reset
    peers::TcpServe resetter("reset");
    ASSERT_TRUE(resetter.ok());
    fd = ConnectLoopback(resetter.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(peers::WaitUntil([&] { return resetter.accepted() == 1; }, 5s));
    EXPECT_EQ(peers::TcpConnections(resetter.port()), 2) << "both ends";
    EXPECT_EQ(recv(fd, &byte, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN) << "open, and nothing sent";
    ASSERT_TRUE(resetter.Reset());
    EXPECT_EQ(peers::TcpConnections(resetter.port()), 0);
    EXPECT_EQ(recv(fd, &byte, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, ECONNRESET) << "taken before Reset returned";
    close(fd);
}

// One answer of the rtmpt bridge: its status line and its body.
std::pair<std::string, std::string> ReadTunnelAnswer(int fd) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1)
        head += c;
    size_t at = head.find("Content-Length: ");
    size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
    return {head.substr(0, head.find("\r\n")), ReadAll(fd, length)};
}

void Post(int fd, const std::string& path, const std::string& body) {
    std::string post = "POST " + path +
                       " HTTP/1.1\r\nContent-length: " + std::to_string(body.size()) + "\r\n\r\n" +
                       body;
    ASSERT_EQ(::send(fd, post.data(), post.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(post.size()));
}

TEST(TcpServe, RtmptRelaysPostsAndRefusesWrongOnesWhenStrict) {
    peers::TcpServe echo("echo");
    ASSERT_TRUE(echo.ok());
    peers::TcpServe tunnel("rtmpt", {"--target", std::to_string(echo.port()), "--strict"});
    ASSERT_TRUE(tunnel.ok()) << tunnel.process().output();
    int fd = ConnectLoopback(tunnel.port());
    ASSERT_GE(fd, 0);
    Post(fd, "/open/1", std::string(1, '\0'));
    EXPECT_EQ(ReadTunnelAnswer(fd),
              std::make_pair(std::string("HTTP/1.1 200 OK"), std::string("tunnel1\n")));
    Post(fd, "/send/tunnel1/2", "ping");
    // a polling byte, then what the server has sent so far
    std::string relayed;
    auto answer = ReadTunnelAnswer(fd);
    EXPECT_EQ(answer.second.substr(0, 1), "\x01");
    relayed += answer.second.substr(1);
    for (int seq = 3; relayed.size() < 4 && seq < 100; seq++) {
        Post(fd, "/idle/tunnel1/" + std::to_string(seq), std::string(1, '\0'));
        answer = ReadTunnelAnswer(fd);
        ASSERT_EQ(answer.first, "HTTP/1.1 200 OK");
        relayed += answer.second.substr(1);
    }
    EXPECT_EQ(relayed, "ping");
    EXPECT_TRUE(tunnel.process().WaitFor("post /send/tunnel1/2 4\n", 5s));

    // a number out of turn ends the tunnel
    Post(fd, "/idle/tunnel1/999", std::string(1, '\0'));
    EXPECT_EQ(ReadTunnelAnswer(fd).first, "HTTP/1.1 400 Bad Request");
    EXPECT_TRUE(tunnel.process().WaitFor("refused /idle/tunnel1/999", 5s));
    close(fd);

    // and so does another tunnel's id, on a connection of its own
    fd = ConnectLoopback(tunnel.port());
    Post(fd, "/open/1", std::string(1, '\0'));
    EXPECT_EQ(ReadTunnelAnswer(fd).second, "tunnel2\n");
    Post(fd, "/idle/tunnel1/2", std::string(1, '\0'));
    EXPECT_EQ(ReadTunnelAnswer(fd).first, "HTTP/1.1 400 Bad Request");
    close(fd);
}

// Idle clients send nothing, trickling ones their opening and then the
// message a byte at a time (its last byte over and over) or whole; the
// crowd sees which ones the server closed, from the addresses given.
TEST(ClientCrowd, IdleAndTricklingClientsAndTheOnesTheServerClosed) {
    const int listener = BindLoopback(SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const uint16_t port = ntohs(addr.sin_port);

    for (bool whole : {false, true}) {
        SCOPED_TRACE(whole ? "whole messages" : "a byte at a time");
        peers::CrowdOptions options;
        options.idle = 2;
        options.trickling = 1;
        options.opening = "open:";
        options.message = "ab";
        options.whole_messages = whole;
        options.interval = 50ms;
        options.addresses = {"127.0.0.1", "127.0.0.2"};
        peers::ClientCrowd crowd(port, options);
        ASSERT_EQ(crowd.size(), 3u);
        EXPECT_EQ(crowd.WaitConnected(5s), 3);

        // accepted in the order of connecting; each from its address
        std::vector<int> accepted;
        std::vector<std::string> from;
        for (int i = 0; i < 3; i++) {
            sockaddr_in peer{};
            socklen_t peer_len = sizeof peer;
            int fd = accept(listener, reinterpret_cast<sockaddr*>(&peer), &peer_len);
            ASSERT_GE(fd, 0);
            timeval limit{5, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            accepted.push_back(fd);
            char text[INET_ADDRSTRLEN];
            from.push_back(inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text));
        }
        EXPECT_EQ(from, (std::vector<std::string>{"127.0.0.1", "127.0.0.2", "127.0.0.1"}));
        const std::string expected = whole ? "open:ababab" : "open:abbbb";
        EXPECT_EQ(ReadAll(accepted[2], expected.size()).substr(0, expected.size()), expected);
        ASSERT_EQ(send(accepted[2], "answer", 6, 0), 6);
        EXPECT_TRUE(peers::WaitUntil([&] { return crowd.Received(2) == 6; }, 5s));
        EXPECT_EQ(crowd.Received(0), 0u);
        // the idle ones sent nothing
        char byte;
        EXPECT_EQ(recv(accepted[0], &byte, 1, MSG_DONTWAIT), -1);
        EXPECT_EQ(crowd.ClosedByServer(), 0);
        EXPECT_EQ(crowd.Open(), 3);

        close(accepted[1]);
        EXPECT_TRUE(peers::WaitUntil([&] { return crowd.ClosedByServer(1); }, 5s));
        EXPECT_FALSE(crowd.ClosedByServer(0));
        EXPECT_EQ(crowd.Open(), 2);
        EXPECT_EQ(crowd.Sockets(), 3) << "the one the server closed still holds its socket";
        crowd.Close();
        EXPECT_EQ(crowd.Sockets(), 0);
        EXPECT_EQ(ReadAll(accepted[0], 1), "") << "closed by the crowd";
        for (int fd : {accepted[0], accepted[2]})
            close(fd);
    }
    close(listener);
}

// A crowd that comes back: each client in turn is closed and connects
// again from its own address, as many times as the rate and time give and
// then no more; one silent after its opening sends that and nothing else.
TEST(ClientCrowd, ComesBackAtItsRateForItsTimeAndThenStops) {
    const int listener = BindLoopback(SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    // taken as they come: the listen backlog here is short
    std::vector<int> accepted;
    std::map<std::string, int> from;
    std::atomic<bool> accepting{true};
    std::thread acceptor([&] {
        while (accepting) {
            pollfd p = {listener, POLLIN, 0};
            if (poll(&p, 1, 20) != 1)
                continue;
            sockaddr_in peer{};
            socklen_t peer_len = sizeof peer;
            int fd = accept(listener, reinterpret_cast<sockaddr*>(&peer), &peer_len);
            if (fd < 0)
                continue;
            char text[INET_ADDRSTRLEN];
            from[inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text)]++;
            accepted.push_back(fd);
        }
    });

    peers::CrowdOptions options;
    options.trickling = 3;
    options.opening = "open:";
    options.silent_after_opening = true;
    options.interval = 10ms;
    options.addresses = peers::LoopbackAddresses(2, 4);
    options.reopen_per_second = 50;
    options.reopen_for = 200ms;
    EXPECT_EQ(options.addresses, (std::vector<std::string>{"127.0.0.2", "127.0.0.3", "127.0.0.4"}));
    peers::ClientCrowd crowd(ntohs(addr.sin_port), options);
    ASSERT_EQ(crowd.size(), 3u);
    EXPECT_TRUE(peers::WaitUntil([&] { return crowd.DoneReopening(); }, 10s));
    EXPECT_EQ(crowd.Reopened(), 10);
    EXPECT_EQ(crowd.WaitConnected(5s), 3);
    // what came in a while after it was done: nothing more
    std::this_thread::sleep_for(300ms);
    accepting = false;
    acceptor.join();

    // 3 connects, then 10 more in turn: each address its share
    EXPECT_EQ(accepted.size(), 13u);
    EXPECT_EQ(from,
              (std::map<std::string, int>{{"127.0.0.2", 5}, {"127.0.0.3", 4}, {"127.0.0.4", 4}}));
    // each sent its opening and nothing after it (every 10 ms it could
    // have); the last three are still open
    int open = 0;
    for (int fd : accepted) {
        std::string got;
        char buf[64];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
            got.append(buf, static_cast<size_t>(n));
        EXPECT_TRUE(got == "open:" || got.empty()) << got;
        open += n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        close(fd);
    }
    EXPECT_EQ(open, 3);
    crowd.Close();
    close(listener);
}

TEST(HostileRtmpServer, TricklesTheHandshakeOrFloodsChunkSizesAndSaysWhatEachConnectionReached) {
    // C0 and a C1 of a recognisable pattern.
    std::string c0c1(1 + 1536, '\0');
    c0c1[0] = 3;
    for (size_t i = 1; i < c0c1.size(); ++i)
        c0c1[i] = static_cast<char>(i * 7);

    peers::HostileRtmpServer trickle("trickle", {"--interval", "0.01"});
    ASSERT_TRUE(trickle.ok()) << trickle.output();
    int fd = ConnectLoopback(trickle.port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, c0c1.data(), c0c1.size(), 0), static_cast<ssize_t>(c0c1.size()));
    EXPECT_TRUE(trickle.WaitFor("handshake", 1, 10s)) << trickle.output();
    // One byte at a time: the first read gets S0 alone.
    char first[8];
    EXPECT_EQ(recv(fd, first, sizeof first, 0), 1);
    EXPECT_EQ(first[0], 3);
    close(fd);
    EXPECT_TRUE(trickle.WaitFor("closed", 1, 10s)) << trickle.output();

    peers::HostileRtmpServer flood("chunkflood");
    ASSERT_TRUE(flood.ok()) << flood.output();
    fd = ConnectLoopback(flood.port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, c0c1.data(), c0c1.size(), 0), static_cast<ssize_t>(c0c1.size()));
    // Exactly `count` bytes, the rest left for the next read.
    const auto read_exactly = [](int socket_fd, size_t count) {
        std::string got(count, '\0');
        size_t have = 0;
        while (have < count) {
            const ssize_t n = recv(socket_fd, &got[have], count - have, 0);
            if (n <= 0)
                break;
            have += static_cast<size_t>(n);
        }
        got.resize(have);
        return got;
    };
    const std::string answer = read_exactly(fd, 1 + 2 * 1536);
    ASSERT_EQ(answer.size(), 1u + 2 * 1536);
    EXPECT_EQ(answer[0], 3);
    EXPECT_EQ(answer.substr(1 + 1536), c0c1.substr(1)) << "S2 echoes C1";
    ASSERT_EQ(::send(fd, answer.data() + 1, 1536, 0), 1536) << "C2";
    // Set Chunk Size messages (12-byte header on chunk stream 2, type 1,
    // 4 body bytes) keep coming.
    const std::string messages = read_exactly(fd, 5 * 16);
    ASSERT_EQ(messages.size(), 5u * 16);
    for (size_t at = 0; at < messages.size(); at += 16) {
        EXPECT_EQ(messages[at], 2);
        EXPECT_EQ(messages[at + 7], 1);
    }
    close(fd);
    EXPECT_TRUE(flood.WaitFor("closed", 1, 10s)) << flood.output();
    EXPECT_EQ(flood.Count("accepted"), 1);
}

TEST(HostileRtmpServer, SpeaksTheTunnelAndTricklesItsOpenAnswer) {
    // One post and its whole answer: head and body.
    const auto exchange = [](int fd, const std::string& path, const std::string& body) {
        const std::string post = "POST " + path +
                                 " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\n\r\n" + body;
        if (::send(fd, post.data(), post.size(), 0) != static_cast<ssize_t>(post.size()))
            return std::string();
        std::string got;
        char c;
        while (got.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1)
            got.push_back(c);
        const size_t at = got.find("Content-Length: ");
        if (at == std::string::npos)
            return std::string();
        size_t length = std::stoul(got.substr(at + 16));
        std::string answer;
        while (answer.size() < length && recv(fd, &c, 1, 0) == 1)
            answer.push_back(c);
        return answer;
    };
    peers::HostileRtmpServer plain("pings", {"--tunnel", "plain"});
    ASSERT_TRUE(plain.ok()) << plain.output();
    EXPECT_EQ(plain.TunnelUrl("live", "x"),
              "rtmpt://127.0.0.1:" + std::to_string(plain.port()) + "/live/x");
    int fd = ConnectLoopback(plain.port());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(exchange(fd, "/open/1", std::string(1, '\0')), "tunnel1\n");
    std::string c0c1(1 + 1536, '\x05');
    c0c1[0] = 3;
    // S0, S1 and S2 (echoing C1) come in the answers to the send and the
    // idle posts, each behind its polling byte.
    std::string rtmp = exchange(fd, "/send/tunnel1/2", c0c1).substr(1);
    EXPECT_TRUE(plain.WaitFor("handshake", 1, 10s)) << plain.output();
    for (int seq = 3; seq < 100 && rtmp.size() < 1 + 2 * 1536; ++seq) {
        const std::string answer = exchange(fd, "/idle/tunnel1/" + std::to_string(seq), "x");
        ASSERT_FALSE(answer.empty());
        rtmp += answer.substr(1);
    }
    ASSERT_GE(rtmp.size(), 1u + 2 * 1536);
    EXPECT_EQ(rtmp[0], 3);
    EXPECT_EQ(rtmp.substr(1 + 1536, 1536), c0c1.substr(1)) << "S2 echoes C1";
    EXPECT_TRUE(plain.WaitFor("post", 2, 10s)) << plain.output();
    close(fd);

    peers::HostileRtmpServer trickle("pings", {"--tunnel", "trickle-open", "--interval", "0.01"});
    ASSERT_TRUE(trickle.ok()) << trickle.output();
    fd = ConnectLoopback(trickle.port());
    ASSERT_GE(fd, 0);
    const std::string open = "POST /open/1 HTTP/1.1\r\nContent-Length: 1\r\n\r\n";
    ASSERT_EQ(::send(fd, open.data(), open.size() + 1, 0), static_cast<ssize_t>(open.size() + 1));
    // One byte at a time: the first read gets the "H" of "HTTP/1.1" alone.
    char first[8];
    EXPECT_EQ(recv(fd, first, sizeof first, 0), 1);
    EXPECT_EQ(first[0], 'H');
    close(fd);
}

TEST(ReportServer, AnswersEachFrameWithItsModuleAndListsThePackets) {
    const uint16_t port = peers::FreeTcpPort();
    peers::ReportServerOptions options;
    options.ports = {port};
    options.resend_times = 2;
    peers::ReportServer server(options);
    ASSERT_TRUE(server.Start());
    int fd = ConnectLoopback(port);
    ASSERT_GE(fd, 0);
    // head: field 7 = 1004, field 11 = "t"; body: one entry ("k", "v").
    const std::string head("\x38\xec\x07\x5a\x01t", 6);
    const std::string body("\x0a\x06\x0a\x01k\x12\x01v", 8);
    std::string packet = "(";
    for (uint32_t length : {static_cast<uint32_t>(head.size()), static_cast<uint32_t>(body.size())})
        for (int shift = 24; shift >= 0; shift -= 8)
            packet.push_back(static_cast<char>(length >> shift));
    packet += head + body + ")";
    ASSERT_EQ(::send(fd, packet.data(), packet.size(), 0), static_cast<ssize_t>(packet.size()));
    // reply: ( len=9 {1: 1004, 3: 0, 5: 1, 9: 2} )
    const std::string reply = ReadAll(fd, 15);
    EXPECT_EQ(reply, std::string("(\0\0\0\x09\x08\xec\x07\x18\x00\x28\x01\x48\x02)", 15))
        << "module id, result, long connection, resend times";
    ASSERT_TRUE(server.WaitForPackets(1, 5s));
    auto packets = server.Packets();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].port, port);
    EXPECT_EQ(packets[0].connection, 1);
    EXPECT_EQ(packets[0].Head(7), "1004");
    EXPECT_EQ(packets[0].Head(11), "t");
    EXPECT_EQ(packets[0].body, (std::vector<std::pair<std::string, std::string>>{{"k", "v"}}));
    close(fd);

    peers::ReportPacket parsed;
    EXPECT_FALSE(peers::ParseReportPacket(packet.substr(0, packet.size() - 1), &parsed));
    std::string lying = packet;
    lying[8] = 0x40;  // a body length beyond the frame
    EXPECT_FALSE(peers::ParseReportPacket(lying, &parsed));
}

// A client socket on loopback sending to `port`; answers read back.
class UdpClient {
public:
    explicit UdpClient(uint16_t port) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        connect(fd_, reinterpret_cast<struct sockaddr*>(&to), sizeof(to));
        struct timeval wait = {3, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    }
    ~UdpClient() { close(fd_); }
    void Send(const std::string& bytes) { send(fd_, bytes.data(), bytes.size(), 0); }
    std::string Receive() {
        char buffer[2048];
        ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    }

private:
    int fd_ = -1;
};

TEST(UdpPeers, RelayHoldsDatagramsBackBothWaysInOrderAndEchoSendsThemBack) {
    peers::UdpEcho echo;
    ASSERT_TRUE(echo.ok());
    peers::DelayingUdpRelay relay(echo.port(), 300ms);
    ASSERT_TRUE(relay.ok());
    UdpClient client(relay.port());
    auto sent = std::chrono::steady_clock::now();
    client.Send("one");
    client.Send("two");
    EXPECT_EQ(client.Receive(), "one");
    // Held on the way there and on the way back: never sooner (a load can
    // only make it later).
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 600ms);
    EXPECT_EQ(client.Receive(), "two");
    // Both peers count a datagram after sending it, so the client can see it
    // before the count moves.
    EXPECT_TRUE(peers::WaitUntil([&] { return echo.echoed() == 2 && relay.relayed() == 4; }, 2s))
        << echo.echoed() << " echoed, " << relay.relayed() << " relayed";
}

}  // namespace
