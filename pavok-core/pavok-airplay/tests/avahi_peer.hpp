// avahi-daemon on a private D-Bus system bus, inside a network namespace
// of its own (its multicast stays on that namespace's loopback), for the
// announcement tests. The test process reaches it over the bus socket, as
// the DNS-SD compatibility library and avahi-browse do.
#pragma once

#include <peers/files.h>
#include <peers/netns.h>
#include <peers/process.h>

#include <memory>
#include <string>
#include <vector>

struct BrowsedService {
	std::string name;
	std::string type;
	int port = 0;
	std::vector<std::string> txt; // in record order
};

class AvahiPeer {
      public:
	AvahiPeer();
	~AvahiPeer();
	AvahiPeer(const AvahiPeer &) = delete;
	AvahiPeer &operator=(const AvahiPeer &) = delete;

	// Starts dbus-daemon, then avahi-daemon; false (with a reason) when
	// either does not come up within a few seconds.
	bool start(std::string *why);
	void stop();

	// Points this process's DNS-SD library at the private bus; with
	// start() not called, at a bus nobody listens on.
	void use_in_this_process() const;

	// Resolved services of a type, from avahi-browse.
	std::vector<BrowsedService> browse(const std::string &type) const;
	// Browses until the service named `name` is there (or gone, with
	// present false); false on time-out.
	bool wait_for(const std::string &type, const std::string &name,
		      bool present, BrowsedService *out = nullptr) const;

      private:
	peers::TempDir dir_;
	peers::Process dbus_;
	std::unique_ptr<peers::NetworkNamespace> network_;
	peers::Process avahi_;
};
