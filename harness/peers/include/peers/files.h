// Private folders and whole files for tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace peers {

using Bytes = std::vector<uint8_t>;

// A private folder under $TMPDIR (or /tmp), removed with everything in it
// when this goes. Aborts the test program when the folder cannot be made:
// no test can do anything useful without it.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "pavok-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // A path inside the folder (nothing is created).
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Whole files. Reading a missing file gives an empty result; writing
// returns false (and leaves no partial file behind) when it fails.
Bytes ReadFile(const std::string& path);
std::string ReadText(const std::string& path);
bool WriteFile(const std::string& path, const Bytes& bytes);
bool WriteText(const std::string& path, const std::string& text);

}  // namespace peers
