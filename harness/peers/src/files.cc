// Private folders and whole files for tests.
#include "peers/files.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace peers {

namespace {

// Uses TMPDIR when it is set and non-empty, else /tmp.
std::string TempRoot() {
    const char* tmp = getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

// Errors are ignored and 0 keeps nftw walking, so one entry that cannot be removed still leaves
// the rest removed.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
    remove(path);
    return 0;
}

// Empty when there is no parent to make: "a/b/c" gives "a/b", while "name" and "/name" give an
// empty string.
std::string Parent(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

}  // namespace

// mkdtemp replaces the six X characters with a unique suffix, and failure aborts. The creating pid
// is kept for the destructor.
TempDir::TempDir(const std::string& prefix) : maker_(getpid()) {
    std::string pattern = TempRoot() + "/" + prefix + "-XXXXXX";
    if (!mkdtemp(pattern.data())) {
        perror("peers::TempDir: mkdtemp");
        abort();
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    // Only the creating process removes the folder, so a forked child that ends doesn't delete it
    // under its parent. A released path is empty and is left alone.
    if (!path_.empty() && getpid() == maker_) {
        RemoveTree(path_);
    }
}

TempDir& ScratchDir() {
    static TempDir dir("pavok-scratch");
    return dir;
}

WorkingFolder::WorkingFolder(const std::string& path) {
    // getcwd with a null buffer allocates the path, which is copied and freed. The folder stays
    // changed for the object's lifetime and is restored on destruction; either failure aborts.
    char* here = getcwd(nullptr, 0);
    if (here == nullptr || chdir(path.c_str()) != 0) {
        perror(("peers::WorkingFolder: " + path).c_str());
        abort();
    }
    previous_ = here;
    free(here);
}

WorkingFolder::~WorkingFolder() {
    if (chdir(previous_.c_str()) != 0) {
        perror(("peers::WorkingFolder: back to " + previous_).c_str());
        abort();
    }
}

std::string TempDir::Release() {
    std::string path = std::move(path_);
    // A moved-from string has unspecified contents, so clearing it is what makes the destructor
    // skip removal.
    path_.clear();
    return path;
}

// nftw keeps at most 16 directories open at once during the walk.
void RemoveTree(const std::string& path) {
    // Depth first, without following links out of the folder.
    nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// Creates missing ancestors first, parent before child. An existing non-folder gives false, and
// EEXIST is accepted in case the folder appeared meanwhile.
bool MakeFolders(const std::string& path) {
    if (path.empty()) {
        return false;
    }
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        return S_ISDIR(st.st_mode);
    }
    const std::string parent = Parent(path);
    if (!parent.empty() && !MakeFolders(parent)) {
        return false;
    }
    return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

std::string ReadText(const std::string& path) {
    // Read with plain read(2): a file under /proc of a process that ends
    // meanwhile fails its read with ESRCH, which std::ifstream turns into
    // an exception; here it ends the text instead.
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A missing or unreadable file gives an empty string, just like an empty file.
    if (fd < 0)
        return text;
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        text.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    return text;
}

Bytes ReadFile(const std::string& path) {
    const std::string text = ReadText(path);
    return Bytes(text.begin(), text.end());
}

bool WriteFile(const std::string& path, const Bytes& bytes) {
    return WriteText(path, std::string(bytes.begin(), bytes.end()));
}

bool WriteText(const std::string& path, const std::string& text) {
    const std::string parent = Parent(path);
    if (!parent.empty() && !MakeFolders(parent)) {
        return false;
    }
    // Writes beside the target and renames over it, so the target holds either its old contents or
    // all of the new. On failure the partial file is removed.
    const std::string partial = path + ".partial";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        // flush also reports an earlier write failure, because the stream's failbit stays set.
        if (!out.flush()) {
            out.close();
            unlink(partial.c_str());
            return false;
        }
    }
    if (rename(partial.c_str(), path.c_str()) != 0) {
        unlink(partial.c_str());
        return false;
    }
    return true;
}

// Writes through WriteText, so the copy gets its folders made and the same all-or-nothing replace.
bool CopyFile(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    if (!in) {
        return false;
    }
    return WriteText(
        to, std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}

}  // namespace peers
