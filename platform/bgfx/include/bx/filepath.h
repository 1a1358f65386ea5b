// File path with forward slashes.
#pragma once

#include <string>

namespace bx {

class FilePath {
public:
    FilePath() = default;
    FilePath(const char* _path);         // NOLINT: converts like a string
    FilePath(const std::string& _path);  // NOLINT
    // Takes the path with every backslash turned into a slash and runs of
    // slashes collapsed to one.
    void set(const char* _path);
    // Appends "/" and _part.
    void join(const char* _part);
    const char* getCPtr() const { return m_path.c_str(); }
    bool isEmpty() const { return m_path.empty(); }
    // Starts with '/', or has ':' second and '/' third ("C:/...").
    bool isAbsolute() const;

private:
    std::string m_path;
};

}  // namespace bx
