/*
 * Runs a private dbus-daemon and an avahi-daemon for the announcement tests and reads back what
 * avahi publishes. start writes both config files into a temporary directory, launches dbus-daemon
 * and waits for its socket, then points this process at that bus. It then launches avahi-daemon
 * inside a new network namespace and waits for its startup line in the log. browse runs
 * avahi-browse once and parses its output; wait_for polls browse until a named service appears or
 * disappears.
 */
#include "avahi_peer.hpp"

#include <peers/files.h>
#include <peers/netns.h>
#include <peers/process.h>
#include <peers/wait.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <sys/stat.h>

namespace {

// avahi-browse -p escapes with \DDD (decimal) and \c.
std::string unescape(const std::string &s)
{
	std::string out;
	for (size_t i = 0; i < s.size(); i++) {
		// A backslash followed by three decimal digits gives one byte, so "a\032b" becomes "a b".
		// Any other escaped character is taken literally, and a lone trailing backslash is kept.
		if (s[i] == '\\' && i + 3 < s.size() + 0 && isdigit(s[i + 1]) &&
		    isdigit(s[i + 2]) && isdigit(s[i + 3])) {
			out += (char)std::stoi(s.substr(i + 1, 3));
			i += 3;
		} else if (s[i] == '\\' && i + 1 < s.size()) {
			out += s[++i];
		} else {
			out += s[i];
		}
	}
	return out;
}

// Keeps empty fields and always returns at least one part: "a;;b" gives {"a", "", "b"} and ""
// gives {""}.
std::vector<std::string> split(const std::string &s, char sep)
{
	std::vector<std::string> parts;
	std::string cur;
	for (char c : s) {
		if (c == sep) {
			parts.push_back(cur);
			cur.clear();
		} else {
			cur += c;
		}
	}
	parts.push_back(cur);
	return parts;
}

} // namespace

AvahiPeer::AvahiPeer() : dir_("pavok-avahi") {}

AvahiPeer::~AvahiPeer()
{
	stop();
}

bool AvahiPeer::start(std::string *why)
{
	const std::string dir = dir_.path();
	std::ostringstream dbus_conf;
	// Listens on a socket file in the temporary directory and allows every user, owner and message
	// type, so the daemon, avahi-browse and the test process can all reach one another.
	dbus_conf
		<< "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus "
		   "Configuration 1.0//EN\" "
		   "\"http://www.freedesktop.org/standards/dbus/1.0/"
		   "busconfig.dtd\">\n"
		   "<busconfig><type>system</type>\n"
		   "<listen>unix:path="
		<< dir
		<< "/bus</listen><auth>EXTERNAL</auth>\n"
		   "<policy context=\"default\"><allow user=\"*\"/>"
		   "<allow own=\"*\"/><allow send_type=\"method_call\"/>"
		   "<allow send_type=\"signal\"/>"
		   "<allow send_type=\"method_return\"/>"
		   "<allow send_type=\"error\"/>"
		   "<allow receive_type=\"method_call\"/>"
		   "<allow receive_type=\"signal\"/>"
		   "<allow receive_type=\"method_return\"/>"
		   "<allow receive_type=\"error\"/></policy></busconfig>\n";
	peers::WriteText(dir_.File("dbus.conf"), dbus_conf.str());
	// Loopback only, IPv4 only, no wide-area lookups and no host-info or workstation records,
	// which keeps extra records out of the browse results.
	peers::WriteText(
		dir_.File("avahi.conf"),
		"[server]\nallow-interfaces=lo\nuse-ipv4=yes\nuse-ipv6=no\n"
		"enable-dbus=yes\n[wide-area]\nenable-wide-area=no\n"
		"[publish]\npublish-hinfo=no\npublish-workstation=no\n");

	dbus_.Start({"dbus-daemon", "--config-file=" + dir_.File("dbus.conf"),
		     "--nofork", "--nopidfile"},
		    peers::LogTo(dir_.File("dbus.log")));
	struct stat st;
	// The bus socket file appears once dbus-daemon is listening; up to 5 s are allowed.
	if (!dbus_.started() ||
	    !peers::WaitUntil(
		    [&] { return stat(dir_.File("bus").c_str(), &st) == 0; },
		    std::chrono::seconds(5))) {
		*why = "dbus-daemon did not start: " +
		       peers::ReadText(dir_.File("dbus.log"));
		return false;
	}
	// Set before avahi-daemon is launched, so the daemon started below inherits the private bus
	// address along with the test.
	use_in_this_process();
	// A network namespace of its own keeps the daemon's multicast
	// private, a mount namespace its pid file (under /run), so that tests
	// may run side by side.
	network_ = std::make_unique<peers::NetworkNamespace>("pavok-avahi");
	if (!network_->ok()) {
		*why = "no network namespace (needs root)";
		return false;
	}
	// The tmpfs over /run exists only in the new mount namespace. exec replaces the shell, so the
	// process handle refers to avahi-daemon itself.
	avahi_.Start(network_->Wrap({"unshare", "--mount", "sh", "-c",
				     "mount -t tmpfs tmpfs /run && "
				     "exec avahi-daemon -f " +
					     dir_.File("avahi.conf") +
					     " --no-drop-root --no-chroot "
					     "--no-rlimits"}),
		     peers::LogTo(dir_.File("avahi.log")));
	if (!avahi_.started() ||
	    !peers::WaitUntil(
		    [&] {
			    return peers::ReadText(dir_.File("avahi.log"))
					   .find("Server startup complete") !=
				   std::string::npos;
		    },
		    std::chrono::seconds(10), std::chrono::milliseconds(50))) {
		*why = "avahi-daemon did not start: " +
		       peers::ReadText(dir_.File("avahi.log"));
		return false;
	}
	return true;
}

void AvahiPeer::stop()
{
	// avahi-daemon stops first while its bus is still up, and the namespace is released only after
	// the daemon inside it has stopped.
	avahi_.Stop(std::chrono::seconds(5));
	dbus_.Stop(std::chrono::seconds(5));
	network_.reset();
}

void AvahiPeer::use_in_this_process() const
{
	setenv("DBUS_SYSTEM_BUS_ADDRESS",
	       ("unix:path=" + dir_.File("bus")).c_str(), 1);
	setenv("AVAHI_COMPAT_NOWARN", "1", 1);
}

std::vector<BrowsedService> AvahiPeer::browse(const std::string &type) const
{
	std::vector<BrowsedService> found;
	peers::ProcessOptions options;
	options.out = peers::Sink::Pipe();
	options.err = peers::Sink::Discard();
	peers::Process browser({"avahi-browse", "-krpt", type}, options);
	if (browser.Wait(std::chrono::seconds(10)) < 0)
		return found; // killed by its holder
	std::string l;
	while (browser.ReadLine(&l, std::chrono::seconds(0))) {
		auto f = split(l, ';');
		// =;if;proto;name;type;domain;host;address;port;txt
		if (f.size() < 10 || f[0] != "=")
			continue;
		BrowsedService s;
		s.name = unescape(f[3]);
		s.type = f[4];
		s.port = std::atoi(f[8].c_str());
		std::string txt = f[9];
		// TXT text may itself contain ';', so fields past the ninth are joined back together.
		for (size_t i = 9 + 1; i < f.size(); i++)
			txt += ";" + f[i];
		// "a=1" "b=2": listed last key first
		size_t pos = 0;
		while ((pos = txt.find('"', pos)) != std::string::npos) {
			size_t close = txt.find('"', pos + 1);
			if (close == std::string::npos)
				break;
			// Each quoted string is one TXT entry; inserting at the front restores record order.
			s.txt.insert(s.txt.begin(),
				     txt.substr(pos + 1, close - pos - 1));
			pos = close + 1;
		}
		found.push_back(s);
	}
	return found;
}

bool AvahiPeer::wait_for(const std::string &type, const std::string &name,
			 bool present, BrowsedService *out) const
{
	return peers::WaitUntil(
		[&] {
			for (auto &s : browse(type)) {
				if (s.name == name) {
					if (out)
						*out = s;
					// Once the name is found, the wait ends if presence was wanted and keeps
					// polling otherwise; out is filled either way.
					return present;
				}
			}
			return !present;
		},
		std::chrono::seconds(10), std::chrono::milliseconds(50));
}
