#pragma once

#include "bx/file.h"

namespace glimr {

// Reads resource files: a relative path is taken under the resource root
// (glimr::setResourceRoot); an absolute path, or any path while the
// root is empty, is opened as it is. A failed open is logged.
class GlimrFileReader : public bx::FileReader {
public:
    bool open(const bx::FilePath& filePath, bx::Error* err) override;
};

// Writes files under the writer root (glimr::setWriterRoot), by the
// same rule and without logging.
class GlimrFileWriter : public bx::FileWriter {
public:
    bool open(const bx::FilePath& filePath, bool append, bx::Error* err) override;
};

}  // namespace glimr
