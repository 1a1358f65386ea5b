// The service announcement: address texts, name limits, and the records
// avahi-daemon publishes, read back with avahi-browse.
#include "avahi_peer.hpp"
#include "receiver_identity.h"
#include "service_announcer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The seventh byte, 0xab, tells lowercase from uppercase digits; make pads longer addresses with
// 0x11.
const uint8_t kAddr[7] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0xab};

TEST(HwAddrText, ColonAndPlainForms)
{
	// Capacity 17 fails the colon form (6 bytes need 18) but suits the plain form (which needs
	// 13). Capacity 12 fails both. Length 0 with capacity 0 fails both, even though nothing would
	// be written.
	struct Case {
		int length;
		size_t capacity;
		int colon_result;
		const char *colon;
		int plain_result;
		const char *plain;
	} cases[] = {
		{6, 18, 18, "01:02:03:04:05:06", 13, "010203040506"},
		{7, 21, 21, "01:02:03:04:05:06:ab", 15, "010203040506AB"},
		{6, 17, -1, nullptr, 13, "010203040506"},
		{6, 12, -1, nullptr, -1, nullptr},
		{6, 13, -1, nullptr, 13, "010203040506"},
		{0, 1, 1, "", 1, ""},
		{0, 0, -1, nullptr, -1, nullptr},
		{1, 3, 3, "01", 3, "01"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE("length " + std::to_string(c.length) +
			     " capacity " + std::to_string(c.capacity));
		// One spare byte, with everything filled with 'x', so a terminator in the wrong place
		// shows up as stray characters in the comparison.
		std::vector<char> out(c.capacity + 1, 'x');
		EXPECT_EQ(hw_addr_to_colon_hex(out.data(), c.capacity, kAddr,
					       c.length),
			  c.colon_result);
		if (c.colon) {
			EXPECT_STREQ(out.data(), c.colon);
		}
		std::fill(out.begin(), out.end(), 'x');
		EXPECT_EQ(hw_addr_to_plain_hex(out.data(), c.capacity, kAddr,
					       c.length),
			  c.plain_result);
		if (c.plain) {
			EXPECT_STREQ(out.data(), c.plain);
		}
	}
}

class Announcer : public ::testing::Test {
      protected:
	service_announcer_t *make(const std::string &name, int addr_len)
	{
		// Starts at -1 so that the check proves create wrote 0.
		int error = -1;
		std::vector<uint8_t> addr(kAddr, kAddr + sizeof(kAddr));
		// Truncates or pads the copy of kAddr to addr_len bytes; for example, 128 gives kAddr
		// followed by 121 bytes of 0x11.
		addr.resize((size_t)addr_len, 0x11);
		service_announcer_t *a = service_announcer_create(
			name.c_str(), addr.data(), addr_len, &error);
		EXPECT_EQ(error, 0);
		made_.push_back(a);
		return a;
	}
	// Withdraw does nothing for services that were never registered, so every announcer is
	// withdrawn and freed the same way.
	void TearDown() override
	{
		for (auto *a : made_) {
			service_announcer_withdraw_raop(a);
			service_announcer_withdraw_airplay(a);
			service_announcer_free(a);
		}
	}
	std::vector<service_announcer_t *> made_;
};

// With no daemon on the bus: avahi's library reports it as an unknown
// error, which counts as "not running"; the limits come before any call.
TEST_F(Announcer, WithoutDaemon)
{
	AvahiPeer nobody; // not started: its bus socket does not exist
	nobody.use_in_this_process();

	// 12 hex digits, '@', 243 chars and the terminator need 257 bytes of the 256-byte buffer. 242
	// chars fit and reach DNSServiceRegister, which fails because there is no daemon.
	EXPECT_EQ(service_announcer_register_raop(
			  make(std::string(243, 'n'), 6), 5000),
		  SERVICE_ANNOUNCER_NAME_TOO_LONG);
	EXPECT_EQ(service_announcer_register_raop(
			  make(std::string(242, 'n'), 6), 5000),
		  SERVICE_ANNOUNCER_NOT_RUNNING);
	// Seven bytes need 21 bytes in colon form against the 18-byte device_id buffer, and 128 bytes
	// need 257 in plain form against 256.
	EXPECT_EQ(service_announcer_register_airplay(make("tv", 7), 5001),
		  SERVICE_ANNOUNCER_BAD_ADDRESS);
	EXPECT_EQ(service_announcer_register_raop(make("tv", 128), 5000),
		  SERVICE_ANNOUNCER_BAD_ADDRESS);
	EXPECT_EQ(service_announcer_register_airplay(make("tv", 6), 5001),
		  SERVICE_ANNOUNCER_NOT_RUNNING);

	struct {
		DNSServiceErrorType error;
		int result;
	} map[] = {{0, 0}, {-65563, 2}, {-65537, 2}, {-65540, 3}, {-1, 3}};
	for (auto &m : map)
		EXPECT_EQ(service_announcer_map_error(m.error), m.result)
			<< m.error;
}

// The features, model, rhd and source-version values are spelled out literally, so a change to
// those macros fails here; pk stays tied to its macro.
std::vector<std::string> raop_txt()
{
	return {"ch=2",
		"cn=0,1,2,3",
		"da=true",
		"et=0,3,5",
		"vv=2",
		"ft=0x5A7FFFF7,0x1E",
		"am=AppleTV2,1",
		"md=0,1,2",
		"rhd=5.6.0.0",
		"pw=false",
		"sr=44100",
		"ss=16",
		"sv=false",
		"tp=UDP",
		"txtvers=1",
		"sf=0x4",
		"vs=220.68",
		"vn=65537",
		std::string("pk=") + RECEIVER_ADVERTISED_PK};
}

std::vector<std::string> airplay_txt(const std::string &device_id)
{
	// deviceid leads because register_airplay adds it before the table.
	return {"deviceid=" + device_id,
		"features=0x5A7FFFF7,0x1E",
		"srcvers=220.68",
		"flags=0x4",
		"vv=2",
		"model=AppleTV2,1",
		"rhd=5.6.0.0",
		"pw=false",
		std::string("pk=") + RECEIVER_ADVERTISED_PK,
		std::string("pi=") + RECEIVER_DEVICE_ID};
}

TEST_F(Announcer, RecordsAsBrowsed)
{
	AvahiPeer avahi;
	std::string why;
	// Needs root for the network namespace; if start fails, its reason is printed.
	ASSERT_TRUE(avahi.start(&why)) << why;

	service_announcer_t *a = make("Pavok-Test", 6);
	ASSERT_EQ(service_announcer_register_raop(a, 47000), 0);
	ASSERT_EQ(service_announcer_register_airplay(a, 47001), 0);

	BrowsedService raop, airplay;
	ASSERT_TRUE(avahi.wait_for("_raop._tcp", "010203040506@Pavok-Test",
				   true, &raop));
	EXPECT_EQ(raop.port, 47000);
	EXPECT_EQ(raop.txt, raop_txt());
	ASSERT_TRUE(
		avahi.wait_for("_airplay._tcp", "Pavok-Test", true, &airplay));
	EXPECT_EQ(airplay.port, 47001);
	EXPECT_EQ(airplay.txt, airplay_txt("01:02:03:04:05:06"));

	service_announcer_withdraw_raop(a);
	EXPECT_TRUE(
		avahi.wait_for("_raop._tcp", "010203040506@Pavok-Test", false));
	// Withdrawing RAOP leaves the AirPlay service published.
	EXPECT_EQ(avahi.browse("_airplay._tcp").size(), 1u);
	service_announcer_withdraw_airplay(a);
	EXPECT_TRUE(avahi.wait_for("_airplay._tcp", "Pavok-Test", false));
}

} // namespace
