// Private folders and whole files for tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace peers {

using Bytes = std::vector<uint8_t>;

// A private folder (mode 0700) under $TMPDIR (or /tmp), removed with
// everything in it when this goes, by the process that made it only (a
// forked child's exit leaves it). Aborts the test program when the folder
// cannot be made: no test can do anything useful without it.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "pavok-test");
    ~TempDir();
    TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)), maker_(other.maker_) {
        other.path_.clear();
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    TempDir& operator=(TempDir&&) = delete;

    const std::string& path() const { return path_; }
    // A path inside the folder (nothing is made).
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    // Hands the folder over: it stays when this goes. Its path.
    std::string Release();

private:
    std::string path_;
    int maker_;  // process id
};

// A private folder for the whole test program, made on first use and
// removed when the program exits normally: for files that no single test
// owns.
TempDir& ScratchDir();

// Whole files. Reading a missing file gives an empty result; writing makes
// the missing folders on the way and returns false (leaving no partial file
// behind) when it fails.
Bytes ReadFile(const std::string& path);
std::string ReadText(const std::string& path);
bool WriteFile(const std::string& path, const Bytes& bytes);
bool WriteText(const std::string& path, const std::string& text);
bool CopyFile(const std::string& from, const std::string& to);

// The process's working folder changed for the life of this object, and
// changed back when it goes. Aborts the test program when either change
// fails. Every thread of the process sees the change.
class WorkingFolder {
public:
    explicit WorkingFolder(const std::string& path);
    ~WorkingFolder();
    WorkingFolder(const WorkingFolder&) = delete;
    WorkingFolder& operator=(const WorkingFolder&) = delete;

private:
    std::string previous_;
};

// A folder and the missing ones above it; true when it exists afterwards.
bool MakeFolders(const std::string& path);
// A folder and everything in it, without following links out of it.
void RemoveTree(const std::string& path);

}  // namespace peers
