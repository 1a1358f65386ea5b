// Helpers of the core's tests: programs run without a shell, whole files,
// private folders.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// Runs a program (no shell) and returns its exit status; stdout goes to
// out_path when given, stderr to err_path when given.
int run_program(const std::vector<std::string> &argv,
		const char *out_path = nullptr, const char *err_path = nullptr);

Bytes read_file(const std::string &path);
void write_file(const std::string &path, const Bytes &data);
std::string read_text(const std::string &path);

// A private folder, removed with its content at destruction.
class TempDir {
      public:
	TempDir();
	~TempDir();
	std::string path(const std::string &name) const
	{
		return dir_ + "/" + name;
	}

      private:
	std::string dir_;
};
