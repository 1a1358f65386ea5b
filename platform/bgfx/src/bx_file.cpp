/*
 * Implements the bx error record, a normalised path type, and POSIX file reader and writer classes
 * behind the abstract reader, writer, seeker and closer interfaces. The free functions only
 * forward to the virtual methods, so any implementation can be passed to them. FileReader and
 * FileWriter each hold one descriptor, which is -1 when closed; open refuses a second open, close
 * resets it to -1, and the destructor closes it. Failures go to an optional Error, which keeps
 * only the first error set on it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "bx/file.h"

namespace bx {

// ---- Error ------------------------------------------------------------------

void Error::reset() {
    m_code = 0;
    m_message.clear();
}

// The first nonzero code wins, and later errors are ignored until reset(). A zero code never marks
// an error. A null message is stored as empty.
void Error::setError(ErrorResult _result, const char* _message) {
    if (m_code != 0 || _result.code == 0) {
        return;
    }
    m_code = _result.code;
    m_message = _message != nullptr ? _message : "";
}

namespace {

// Lets every caller pass a null Error pointer.
void setError(Error* err, ErrorResult result, const std::string& message) {
    if (err != nullptr) {
        err->setError(result, message.c_str());
    }
}

}  // namespace

// ---- FilePath ---------------------------------------------------------------

FilePath::FilePath(const char* _path) {
    set(_path);
}

FilePath::FilePath(const std::string& _path) {
    set(_path.c_str());
}

// Turns backslashes into slashes and collapses runs of slashes, so a\b//c becomes a/b/c and //x
// becomes /x. A null path leaves the path empty.
void FilePath::set(const char* _path) {
    m_path.clear();
    if (_path == nullptr) {
        return;
    }
    for (const char* p = _path; *p != '\0'; ++p) {
        const char c = *p == '\\' ? '/' : *p;
        if (c == '/' && !m_path.empty() && m_path.back() == '/') {
            continue;
        }
        m_path.push_back(c);
    }
}

// Always inserts a slash and runs set again, which collapses it when either side already had one:
// dir/ joined with f gives dir/f. Joining onto an empty path gives a leading slash.
void FilePath::join(const char* _part) {
    std::string joined = m_path;
    joined += '/';
    joined += _part != nullptr ? _part : "";
    set(joined.c_str());
}

bool FilePath::isAbsolute() const {
    if (m_path.empty()) {
        return false;
    }
    // A path is absolute if it has a leading slash or a drive form such as C:/. No backslash check
    // is needed, since set already turned them into slashes.
    return m_path[0] == '/' || (m_path.size() >= 3 && m_path[1] == ':' && m_path[2] == '/');
}

// ---- interfaces and free functions ------------------------------------------

ReaderI::~ReaderI() = default;
WriterI::~WriterI() = default;
SeekerI::~SeekerI() = default;
CloserI::~CloserI() = default;
ReaderOpenI::~ReaderOpenI() = default;
WriterOpenI::~WriterOpenI() = default;

bool open(ReaderOpenI* _reader, const FilePath& _filePath, Error* _err) {
    return _reader->open(_filePath, _err);
}

bool open(WriterOpenI* _writer, const FilePath& _filePath, bool _append, Error* _err) {
    return _writer->open(_filePath, _append, _err);
}

void close(CloserI* _closer) {
    _closer->close();
}

int32_t read(ReaderI* _reader, void* _data, int32_t _size, Error* _err) {
    return _reader->read(_data, _size, _err);
}

int32_t write(WriterI* _writer, const void* _data, int32_t _size, Error* _err) {
    return _writer->write(_data, _size, _err);
}

int64_t seek(SeekerI* _seeker, int64_t _offset, Whence::Enum _whence) {
    return _seeker->seek(_offset, _whence);
}

// Returns the end offset and restores the previous position. On a closed descriptor every seek
// returns -1, so this returns -1 too.
int64_t getSize(SeekerI* _seeker) {
    const int64_t pos = _seeker->seek(0, Whence::Current);
    const int64_t size = _seeker->seek(0, Whence::End);
    _seeker->seek(pos, Whence::Begin);
    return size;
}

namespace {

int64_t seekFd(int fd, int64_t offset, Whence::Enum whence) {
    if (fd < 0) {
        return -1;
    }
    // Any whence other than Begin or End is treated as Current.
    const int how = whence == Whence::Begin ? SEEK_SET
                    : whence == Whence::End ? SEEK_END
                                            : SEEK_CUR;
    return lseek(fd, offset, how);
}

}  // namespace

// ---- FileReader ---------------------------------------------------------------

FileReader::FileReader() : m_fd(-1) {}

FileReader::~FileReader() {
    close();
}

bool FileReader::open(const FilePath& _filePath, Error* _err) {
    // Opening twice fails rather than replacing the descriptor already held.
    if (m_fd >= 0) {
        setError(_err, kErrorReaderWriterAlreadyOpen, "file reader is already open");
        return false;
    }
    // O_NONBLOCK keeps a FIFO or device from blocking the open; only
    // regular files are read.
    const int fd = ::open(_filePath.getCPtr(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        setError(_err, kErrorReaderWriterOpen,
                 std::string("cannot open ") + _filePath.getCPtr() + ": " + std::strerror(errno));
        return false;
    }
    struct stat st;
    // The non-blocking flag stays on the descriptor that is kept; POSIX gives it no effect on
    // regular files.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        setError(_err, kErrorReaderWriterOpen,
                 std::string("not a regular file: ") + _filePath.getCPtr());
        return false;
    }
    m_fd = fd;
    return true;
}

void FileReader::close() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

int64_t FileReader::seek(int64_t _offset, Whence::Enum _whence) {
    return seekFd(m_fd, _offset, _whence);
}

int32_t FileReader::read(void* _data, int32_t _size, Error* _err) {
    if (m_fd < 0) {
        setError(_err, kErrorReaderWriterNotOpen, "file reader is not open");
        return 0;
    }
    if (_size <= 0) {
        return 0;
    }
    int32_t total = 0;
    auto* out = static_cast<uint8_t*>(_data);
    // Loops over short reads until _size bytes arrive, retrying on EINTR. A hard error or end of
    // file records an error and returns the bytes read so far; for example, asking for 16 bytes
    // with 10 left returns 10 and sets Eof.
    while (total < _size) {
        const ssize_t got = ::read(m_fd, out + total, size_t(_size - total));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            setError(_err, kErrorReaderWriterRead, std::string("read: ") + std::strerror(errno));
            break;
        }
        if (got == 0) {
            setError(_err, kErrorReaderWriterEof, "end of file");
            break;
        }
        total += int32_t(got);
    }
    return total;
}

// ---- FileWriter -----------------------------------------------------------------

FileWriter::FileWriter() : m_fd(-1) {}

FileWriter::~FileWriter() {
    close();
}

bool FileWriter::open(const FilePath& _filePath, bool _append, Error* _err) {
    if (m_fd >= 0) {
        setError(_err, kErrorReaderWriterAlreadyOpen, "file writer is already open");
        return false;
    }
    // Append keeps the existing contents and writes at the end; otherwise the file is truncated.
    // New files get mode 0644, before the umask is applied.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (_append ? O_APPEND : O_TRUNC);
    const int fd = ::open(_filePath.getCPtr(), flags, 0644);
    if (fd < 0) {
        setError(_err, kErrorReaderWriterOpen,
                 std::string("cannot open ") + _filePath.getCPtr() + ": " + std::strerror(errno));
        return false;
    }
    m_fd = fd;
    return true;
}

void FileWriter::close() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

int64_t FileWriter::seek(int64_t _offset, Whence::Enum _whence) {
    return seekFd(m_fd, _offset, _whence);
}

int32_t FileWriter::write(const void* _data, int32_t _size, Error* _err) {
    if (m_fd < 0) {
        setError(_err, kErrorReaderWriterNotOpen, "file writer is not open");
        return 0;
    }
    if (_size <= 0) {
        return 0;
    }
    int32_t total = 0;
    const auto* in = static_cast<const uint8_t*>(_data);
    // Loops over partial writes, retrying on EINTR. Any other error stops the loop and returns the
    // count written so far.
    while (total < _size) {
        const ssize_t put = ::write(m_fd, in + total, size_t(_size - total));
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            setError(_err, kErrorReaderWriterWrite, std::string("write: ") + std::strerror(errno));
            break;
        }
        total += int32_t(put);
    }
    return total;
}

}  // namespace bx
