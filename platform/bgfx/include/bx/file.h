// Files on disk as readers and writers. One object serves one thread at a
// time; separate objects may be used from separate threads.
#pragma once

#include "readerwriter.h"

namespace bx {

class FileReader : public FileReaderI {
public:
    FileReader();
    ~FileReader() override;
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    // Opens a regular file for reading.
    bool open(const FilePath& _filePath, Error* _err) override;
    void close() override;
    int64_t seek(int64_t _offset = 0, Whence::Enum _whence = Whence::Current) override;
    int32_t read(void* _data, int32_t _size, Error* _err) override;

private:
    int m_fd;
};

class FileWriter : public FileWriterI {
public:
    FileWriter();
    ~FileWriter() override;
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    // Creates the file (mode 0644 less the umask), truncating it unless
    // _append is set.
    bool open(const FilePath& _filePath, bool _append, Error* _err) override;
    void close() override;
    int64_t seek(int64_t _offset = 0, Whence::Enum _whence = Whence::Current) override;
    int32_t write(const void* _data, int32_t _size, Error* _err) override;

private:
    int m_fd;
};

}  // namespace bx
