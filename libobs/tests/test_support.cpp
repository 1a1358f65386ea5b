/*
 * Gives tests three kinds of help: running a program without a shell, reading and writing whole
 * files, and a private temporary folder. run_program starts the child with posix_spawnp, so a bare
 * argv[0] is looked up on PATH, and then blocks until that child exits. read_file and write_file
 * work in binary mode, while read_text reads in text mode. A TempDir makes its folder in the
 * constructor and deletes everything under it in the destructor, so paths built from it are good
 * only while it lives.
 */
#include "test_support.hpp"

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

int run_program(const std::vector<std::string> &argv, const char *out_path,
		const char *err_path)
{
	std::vector<char *> args;
	for (const std::string &a : argv)
		args.push_back(const_cast<char *>(a.c_str()));
	// The pointers borrow argv's strings, and argv outlives the spawn; exec wants a
	// null-terminated array of char *.
	args.push_back(nullptr);

	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	// The child's stdin is /dev/null, so a program that reads input gets end of file at once.
	posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
	if (out_path)
		posix_spawn_file_actions_addopen(
			&fa, 1, out_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
	if (err_path)
		posix_spawn_file_actions_addopen(
			&fa, 2, err_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);

	pid_t pid;
	int rc =
		posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
	posix_spawn_file_actions_destroy(&fa);
	if (rc != 0)
		return -1;

	int status = 0;
	if (waitpid(pid, &status, 0) != pid)
		return -1;
	// Only a normal exit yields its status; death by a signal returns -1, the same as a failed
	// spawn or wait.
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Bytes read_file(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	return Bytes((std::istreambuf_iterator<char>(f)),
		     std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, const Bytes &data)
{
	std::ofstream f(path, std::ios::binary);
	f.write(reinterpret_cast<const char *>(data.data()),
		(std::streamsize)data.size());
}

std::string read_text(const std::string &path)
{
	std::ifstream f(path);
	std::stringstream ss;
	ss << f.rdbuf();
	return ss.str();
}

TempDir::TempDir()
{
	char tmpl[] = "/tmp/pavok-hevc-XXXXXX";
	if (!mkdtemp(tmpl))
		throw std::runtime_error("mkdtemp failed");
	dir_ = tmpl;
}

TempDir::~TempDir()
{
	// FTW_DEPTH visits a folder's contents before the folder itself, so each folder is already
	// empty when remove reaches it; FTW_PHYS removes symbolic links rather than following them.
	nftw(
		dir_.c_str(),
		[](const char *p, const struct stat *, int, struct FTW *) {
			return remove(p);
		},
		16, FTW_DEPTH | FTW_PHYS);
}
