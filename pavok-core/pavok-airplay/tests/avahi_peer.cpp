#include "avahi_peer.hpp"

#include <cctype>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace {

bool wait_until(int timeout_ms, const std::function<bool()> &ready)
{
	auto end = std::chrono::steady_clock::now() +
		   std::chrono::milliseconds(timeout_ms);
	while (std::chrono::steady_clock::now() < end) {
		if (ready())
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
	}
	return ready();
}

pid_t spawn(const std::vector<std::string> &args, const std::string &out)
{
	std::vector<char *> argv;
	for (auto &a : args)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);
	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
	posix_spawn_file_actions_addopen(&fa, 1, out.c_str(),
					 O_WRONLY | O_CREAT | O_TRUNC, 0600);
	posix_spawn_file_actions_adddup2(&fa, 1, 2);
	pid_t pid = -1;
	if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) !=
	    0)
		pid = -1;
	posix_spawn_file_actions_destroy(&fa);
	return pid;
}

void end(pid_t &pid)
{
	if (pid <= 0)
		return;
	kill(pid, SIGTERM);
	int status;
	bool gone = wait_until(5000, [&] {
		return waitpid(pid, &status, WNOHANG) == pid;
	});
	if (!gone) {
		kill(pid, SIGKILL);
		waitpid(pid, &status, 0);
	}
	pid = -1;
}

std::string read_file(const std::string &path)
{
	std::ifstream in(path);
	return std::string(std::istreambuf_iterator<char>(in), {});
}

// avahi-browse -p escapes with \DDD (decimal) and \c.
std::string unescape(const std::string &s)
{
	std::string out;
	for (size_t i = 0; i < s.size(); i++) {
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

AvahiPeer::AvahiPeer()
{
	char tmpl[] = "/tmp/pavok-avahi-XXXXXX";
	if (mkdtemp(tmpl))
		dir_ = tmpl;
}

AvahiPeer::~AvahiPeer()
{
	stop();
	if (!dir_.empty())
		std::system(("rm -rf '" + dir_ + "'").c_str());
}

bool AvahiPeer::start(std::string *why)
{
	if (dir_.empty()) {
		*why = "no temporary folder";
		return false;
	}
	std::ofstream(dir_ + "/dbus.conf")
		<< "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus "
		   "Configuration 1.0//EN\" "
		   "\"http://www.freedesktop.org/standards/dbus/1.0/"
		   "busconfig.dtd\">\n"
		   "<busconfig><type>system</type>\n"
		   "<listen>unix:path="
		<< dir_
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
	std::ofstream(dir_ + "/avahi.conf")
		<< "[server]\nallow-interfaces=lo\nuse-ipv4=yes\nuse-ipv6=no\n"
		   "enable-dbus=yes\n[wide-area]\nenable-wide-area=no\n"
		   "[publish]\npublish-hinfo=no\npublish-workstation=no\n";

	dbus_ = spawn({"dbus-daemon", "--config-file=" + dir_ + "/dbus.conf",
		       "--nofork", "--nopidfile"},
		      dir_ + "/dbus.log");
	struct stat st;
	if (dbus_ < 0 || !wait_until(5000, [&] {
		    return stat((dir_ + "/bus").c_str(), &st) == 0;
	    })) {
		*why = "dbus-daemon did not start: " +
		       read_file(dir_ + "/dbus.log");
		return false;
	}
	use_in_this_process();
	// A namespace of its own: the daemon's multicast and its pid file
	// (under /run) are private, so tests may run side by side.
	avahi_ = spawn({"unshare", "--net", "--mount", "sh", "-c",
			"ip link set lo up && mount -t tmpfs tmpfs /run && "
			"exec avahi-daemon -f " +
				dir_ +
				"/avahi.conf --no-drop-root --no-chroot "
				"--no-rlimits"},
		       dir_ + "/avahi.log");
	if (avahi_ < 0 || !wait_until(10000, [&] {
		    return read_file(dir_ + "/avahi.log")
				   .find("Server startup complete") !=
			   std::string::npos;
	    })) {
		*why = "avahi-daemon did not start: " +
		       read_file(dir_ + "/avahi.log");
		return false;
	}
	return true;
}

void AvahiPeer::stop()
{
	end(avahi_);
	end(dbus_);
}

void AvahiPeer::use_in_this_process() const
{
	setenv("DBUS_SYSTEM_BUS_ADDRESS",
	       ("unix:path=" + dir_ + "/bus").c_str(), 1);
	setenv("AVAHI_COMPAT_NOWARN", "1", 1);
}

std::vector<BrowsedService> AvahiPeer::browse(const std::string &type) const
{
	std::vector<BrowsedService> found;
	std::string cmd =
		"timeout 10 avahi-browse -krpt " + type + " 2>/dev/null";
	FILE *p = popen(cmd.c_str(), "r");
	if (!p)
		return found;
	char line[8192];
	while (fgets(line, sizeof(line), p)) {
		std::string l(line);
		if (!l.empty() && l.back() == '\n')
			l.pop_back();
		auto f = split(l, ';');
		// =;if;proto;name;type;domain;host;address;port;txt
		if (f.size() < 10 || f[0] != "=")
			continue;
		BrowsedService s;
		s.name = unescape(f[3]);
		s.type = f[4];
		s.port = std::atoi(f[8].c_str());
		std::string txt = f[9];
		for (size_t i = 9 + 1; i < f.size(); i++)
			txt += ";" + f[i];
		// "a=1" "b=2": listed last key first
		size_t pos = 0;
		while ((pos = txt.find('"', pos)) != std::string::npos) {
			size_t close = txt.find('"', pos + 1);
			if (close == std::string::npos)
				break;
			s.txt.insert(s.txt.begin(),
				     txt.substr(pos + 1, close - pos - 1));
			pos = close + 1;
		}
		found.push_back(s);
	}
	pclose(p);
	return found;
}

bool AvahiPeer::wait_for(const std::string &type, const std::string &name,
			 bool present, BrowsedService *out) const
{
	return wait_until(10000, [&] {
		for (auto &s : browse(type)) {
			if (s.name == name) {
				if (out)
					*out = s;
				return present;
			}
		}
		return !present;
	});
}
