// The core's log lines, for tests that check what the core says.
#pragma once

#include <string>
#include <vector>

// Every line the core logs from the moment of install; earlier handlers
// still get them.
class CoreLog {
      public:
	static void install();
	static void clear();
	static std::vector<std::string> lines();
	// Lines that match the whole pattern.
	static std::vector<std::string> matching(const std::string &pattern);
};
