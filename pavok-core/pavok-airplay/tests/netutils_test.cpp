// Socket, address, clock, NTP and byte-reader helpers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "byteutils.h"
#include "netutils.h"
#include "test_util.hpp"
#include "timeutils.h"

namespace {

uint16_t bound_port(int fd)
{
	sockaddr_storage addr{};
	socklen_t len = sizeof(addr);
	EXPECT_EQ(0, getsockname(fd, (sockaddr *)&addr, &len));
	if (addr.ss_family == AF_INET6)
		return ntohs(((sockaddr_in6 *)&addr)->sin6_port);
	return ntohs(((sockaddr_in *)&addr)->sin_port);
}

bool ipv6_available()
{
	int fd = socket(AF_INET6, SOCK_STREAM, 0);
	if (fd < 0)
		return false;
	close(fd);
	return true;
}

int lowest_free_fd()
{
	int fd = dup(0);
	close(fd);
	return fd;
}

TEST(NetSockets, PortZeroReportsThePortTheSystemChose)
{
	ASSERT_EQ(0, net_startup());
	for (int v6 : {0, 1}) {
		if (v6 && !ipv6_available())
			continue;
		for (int udp : {0, 1}) {
			uint16_t port = 0;
			int fd = net_open_bound_socket(&port, v6, udp);
			ASSERT_GE(fd, 0) << "v6 " << v6 << " udp " << udp;
			EXPECT_NE(0, port);
			EXPECT_EQ(bound_port(fd), port);
			int type = 0;
			socklen_t len = sizeof(type);
			getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len);
			EXPECT_EQ(udp ? SOCK_DGRAM : SOCK_STREAM, type);
			close(fd);
		}
	}
	net_cleanup();
}

TEST(NetSockets, AChosenPortIsBoundAndAFailureKeepsItsError)
{
	uint16_t port = 0;
	int first = net_open_bound_socket(&port, 0, 0);
	ASSERT_GE(first, 0);
	ASSERT_EQ(0, listen(first, 1));

	// A listening socket holds the port despite SO_REUSEADDR: bind fails
	// and the caller sees bind's error, with no socket left open.
	int before = lowest_free_fd();
	uint16_t same = port;
	errno = 0;
	EXPECT_EQ(-1, net_open_bound_socket(&same, 0, 0));
	EXPECT_EQ(EADDRINUSE, errno);
	EXPECT_EQ(before, lowest_free_fd());
	close(first);

	// The port is free again and can be chosen explicitly.
	uint16_t again = port;
	int fd = net_open_bound_socket(&again, 0, 0);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(port, again);
	EXPECT_EQ(port, bound_port(fd));
	close(fd);
}

TEST(NetSockets, TheIpv6SocketTakesIpv6Only)
{
	if (!ipv6_available())
		GTEST_SKIP() << "no IPv6 on this machine";
	// Both families can hold the same port: one listener per family. The
	// port the system picks for IPv6 may already be another program's on
	// IPv4 (tests run side by side): then another port is tried.
	int v4 = -1, v6 = -1, error = 0;
	uint16_t port = 0, v4_port = 0;
	for (int attempt = 0; attempt < 50 && v4 < 0; attempt++) {
		port = 0;
		v6 = net_open_bound_socket(&port, 1, 0);
		ASSERT_GE(v6, 0);
		v4_port = port;
		v4 = net_open_bound_socket(&v4_port, 0, 0);
		error = errno;
		if (v4 < 0)
			close(v6);
		if (v4 < 0 && error != EADDRINUSE)
			break;
	}
	ASSERT_GE(v4, 0) << strerror(error);
	EXPECT_EQ(port, v4_port);
	close(v4);
	close(v6);
}

TEST(NetAddresses, ParsesNumericAddressesOfTheRequestedFamilyOnly)
{
	struct {
		int family;
		const char *text;
		socklen_t capacity;
		int expect;
		// clang-format off
	} cases[] = {
		{AF_INET, "192.168.1.20", 128, (int)sizeof(sockaddr_in)},
		{AF_INET6, "192.168.1.20", 128, -1},
		{AF_INET6, "fe80::1", 128, (int)sizeof(sockaddr_in6)},
		{AF_INET, "fe80::1", 128, -1},
		{AF_INET, "localhost", 128, -1}, // names are never looked up
		{AF_INET, "300.1.1.1", 128, -1},
		{AF_INET, "10.0.0.1", 8, -1},	  // does not fit
		{AF_UNIX, "10.0.0.1", 128, -1}, // not an IP family
	};
	// clang-format on
	for (const auto &c : cases) {
		sockaddr_storage out{};
		EXPECT_EQ(c.expect,
			  net_parse_address(c.family, c.text, (sockaddr *)&out,
					    c.capacity))
			<< c.text << " family " << c.family;
		if (c.expect > 0) {
			EXPECT_EQ(c.family, out.ss_family);
		}
	}
	sockaddr_storage out{};
	EXPECT_EQ(-1,
		  net_parse_address(AF_INET, nullptr, (sockaddr *)&out, 128));
	EXPECT_EQ(-1, net_parse_address(AF_INET, "1.2.3.4", nullptr, 128));

	ASSERT_EQ((int)sizeof(sockaddr_in),
		  net_parse_address(AF_INET, "192.168.1.20", (sockaddr *)&out,
				    128));
	EXPECT_EQ(htonl(0xc0a80114), ((sockaddr_in *)&out)->sin_addr.s_addr);
}

TEST(NetAddresses, AddressBytesUnwrapIpv4MappedAddresses)
{
	struct {
		int family;
		const char *text;
		std::string bytes;
		// clang-format off
	} cases[] = {
		{AF_INET, "10.1.2.3", "0a010203"},
		{AF_INET6, "::ffff:10.1.2.3", "0a010203"},
		{AF_INET6, "fe80::1", "fe800000000000000000000000000001"},
		// not mapped: the ten zero bytes are not followed by ff ff
		{AF_INET6, "::10.1.2.3", "0000000000000000000000000a010203"},
		{AF_INET6, "::fffe:10.1.2.3", "00000000000000000000fffe0a010203"},
	};
	// clang-format on
	for (const auto &c : cases) {
		sockaddr_storage addr{};
		ASSERT_GT(net_parse_address(c.family, c.text, (sockaddr *)&addr,
					    sizeof(addr)),
			  0);
		int len = -1;
		const uint8_t *bytes =
			net_address_bytes((sockaddr *)&addr, &len);
		ASSERT_NE(nullptr, bytes) << c.text;
		EXPECT_EQ(c.bytes, to_hex(bytes, (size_t)len)) << c.text;
		// a pointer into the record itself
		EXPECT_TRUE(bytes > (uint8_t *)&addr &&
			    bytes < (uint8_t *)(&addr + 1));
	}
	sockaddr_un unix_addr{};
	unix_addr.sun_family = AF_UNIX;
	int len = -1;
	EXPECT_EQ(nullptr, net_address_bytes((sockaddr *)&unix_addr, &len));
	EXPECT_EQ(0, len);
}

TEST(NtpTime, WritesAndReadsTheWireFormat)
{
	struct {
		uint64_t us;
		std::string wire;
		// clang-format off
	} cases[] = {
		{1500000, "83aa7e8180000000"},
		{0, "83aa7e8000000000"},
		{1, "83aa7e80000010c6"},		       // 2^32 / 10^6 = 4294.97
		{999999, "83aa7e80ffffef39"},
		{1700000000250000ULL, "e8fe6f8040000000"}, // 2023-11-14
	};
	// clang-format on
	for (const auto &c : cases) {
		uint8_t buf[12] = {0xaa, 0xbb};
		ntp_timestamp_write(buf, 2, c.us);
		EXPECT_EQ(c.wire, to_hex(buf + 2, 8)) << c.us;
		EXPECT_EQ(0xaa, buf[0]);
		EXPECT_EQ(0, buf[10]);
		// Reading keeps the 1900 epoch; the fraction truncates.
		uint64_t back = ntp_timestamp_to_us(buf, 2);
		EXPECT_LE(back, c.us + NTP_EPOCH_OFFSET * 1000000);
		EXPECT_GE(back + 1, c.us + NTP_EPOCH_OFFSET * 1000000) << c.us;
	}
	Bytes one_and_a_half = from_hex("0000000180000000");
	EXPECT_EQ(1500000u, ntp_timestamp_to_us(one_and_a_half.data(), 0));

	// The mirror header holds the same numbers in one little-endian word.
	EXPECT_EQ(1500000u, mirror_timestamp_to_us(0x0000000180000000ULL));
	EXPECT_EQ(4294967295ULL * 1000000 + 999999,
		  mirror_timestamp_to_us(~0ULL));
	Bytes header = from_hex("0000008001000000");
	EXPECT_EQ(1500000u,
		  mirror_timestamp_to_us(read_le64(header.data(), 0)));
}

TEST(NtpTime, ClockCountsFrom1970)
{
	// Bounded by CLOCK_REALTIME, the clock both read: time() follows the
	// coarse clock, which lags it by up to a tick.
	auto realtime_us = [] {
		struct timespec ts;
		clock_gettime(CLOCK_REALTIME, &ts);
		return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
	};
	const int64_t before = realtime_us();
	clock_value now;
	EXPECT_EQ(0, clock_get_time(0, &now));
	const int64_t us = (int64_t)clock_now_us();
	const int64_t after = realtime_us();
	EXPECT_GE(now.nanoseconds, 0);
	EXPECT_LT(now.nanoseconds, 1000000000);
	const int64_t now_us = now.seconds * 1000000 + now.nanoseconds / 1000;
	EXPECT_GE(now_us, before);
	EXPECT_LE(now_us, us);
	EXPECT_LE(us, after);
}

TEST(ByteReaders, ReadLittleAndBigEndianValuesAtAnOffset)
{
	Bytes buf = from_hex("ff0102030405060708090000c03f");
	EXPECT_EQ(0x0201, read_le16(buf.data(), 1));
	EXPECT_EQ(0x04030201u, read_le32(buf.data(), 1));
	EXPECT_EQ(0x0807060504030201ULL, read_le64(buf.data(), 1));
	EXPECT_EQ(0x01020304u, read_be32(buf.data(), 1));
	EXPECT_EQ(1.5f, read_le_float(buf.data(), 10));
	EXPECT_EQ(0x01ff, read_le16(buf.data(), 0));
}

} // namespace
