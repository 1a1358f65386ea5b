// Opening, storing, moving and closing of the log's blocks (see
// zvlog_appender.h for the format). Lines are packed on the callers'
// threads under the buffer mutex; the writer takes that mutex only to move
// the buffer out and writes the daily file under the open mutex. The two
// mutexes are never held together.
//
// One writer per file: each opening takes a lock on its buffer file that
// it holds until the close, so two processes logging into one folder (hosts
// started from one program folder) never share a buffer or a daily file.
// The first takes the files named with the prefix alone; the next ones,
// while it runs, take "Brindo-2", "Brindo-3", ... (their buffer files
// Brindo-2.mmap2 and daily files Brindo-2_YYYYMMDD.jrnl), and beyond those
// the memory buffer and daily files named with the process id. A name
// whose buffer file cannot be opened and locked is never written.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "basic/ZVCBuffer.h"
#include "basic/ZVCThread.h"
#include "basic/filesystem/ZVCMMapFile.h"
#include "basic/filesystem/ZVCPath.h"
#include "basic/filesystem/ZVCRegularFile.h"
#include "basic/log/zvlog_appender.h"
#include "basic/zv_system.h"
#include "basic/zvf_util.h"

using zvlog::kBlockHeaderSize;
using zvlog::kBufferBlockLength;
using zvlog::kMaxChunk;

namespace {

// The writer is woken once this much is buffered.
constexpr size_t kWakeLength = 51200;
// From this length on, an incoming line is replaced by a warning, so that
// the buffer never overflows while the writer is behind.
constexpr size_t kWarnLength = kBufferBlockLength * 4 / 5;
constexpr size_t kLineSize = kZvLogTextSize;
// Raw deflate of one line with a synchronous flush, worst case: stored
// blocks (5 bytes per 16 KiB), the flush marker and bits pending from the
// previous line.
constexpr size_t kMaxPackedLine = kLineSize + kLineSize / 16 + 64;
constexpr size_t kMaxChunks = (kMaxPackedLine + kMaxChunk - 1) / kMaxChunk;
static_assert(kWarnLength + kMaxPackedLine + 2 * kMaxChunks + 1 <= kBufferBlockLength,
              "a line stored below the warning length always fits with its end mark");
constexpr int64_t kWriterSleepMs = 900000;
constexpr time_t kOldFileSeconds = 864000;
constexpr size_t kNoteSize = 4096;
constexpr size_t kPackedNoteSize = 8192;
constexpr size_t kMaxBufferPath = 511;
constexpr size_t kMaxDailyPath = 1023;
// Names of their own for processes that share a log folder: the first and
// up to 15 more; beyond that a process keeps its lines in memory.
constexpr int kMaxNamedWriters = 16;

uint32_t ReadLe32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void WriteLe32(unsigned char* p, uint32_t value) {
    p[0] = static_cast<unsigned char>(value);
    p[1] = static_cast<unsigned char>(value >> 8);
    p[2] = static_cast<unsigned char>(value >> 16);
    p[3] = static_cast<unsigned char>(value >> 24);
}

void WriteLe16(unsigned char* p, uint16_t value) {
    p[0] = static_cast<unsigned char>(value);
    p[1] = static_cast<unsigned char>(value >> 8);
}

uint8_t LocalHour() {
    time_t now = time(nullptr);
    struct tm local;
    if (!localtime_r(&now, &local))
        return 0;
    return static_cast<uint8_t>(local.tm_hour);
}

// The block packer: headers, end hours and notes as plain blocks. The
// sequence counter is used under the buffer mutex only.
class ZVCLogCrypt {
public:
    virtual ~ZVCLogCrypt() = default;

    void WriteHeader(unsigned char* out, bool compressed) {
        uint16_t sequence = 0;
        if (compressed) {
            sequence = next_sequence_;
            next_sequence_ = next_sequence_ == 65535 ? 1 : next_sequence_ + 1;
        }
        uint8_t hour = LocalHour();
        out[0] = compressed ? zvlog::kMagicCompressed : zvlog::kMagicPlain;
        WriteLe16(out + 1, sequence);
        out[3] = hour;
        out[4] = hour;
        WriteLe32(out + 5, 0);
        WriteLe32(out + 9, 0);
    }
    static void SetEndHour(unsigned char* header) { header[4] = LocalHour(); }
    static uint32_t PayloadLength(const unsigned char* header) { return ReadLe32(header + 5); }
    static void SetPayloadLength(unsigned char* header, uint32_t length) {
        WriteLe32(header + 5, length);
    }
    // The plain block of a note into `out`; its size, 0 when it does not
    // fit.
    size_t PackNote(const char* text, size_t length, unsigned char* out, size_t size) {
        if (kBlockHeaderSize + length + 1 > size)
            length = size - kBlockHeaderSize - 1;
        WriteHeader(out, false);
        SetPayloadLength(out, static_cast<uint32_t>(length));
        memcpy(out + kBlockHeaderSize, text, length);
        out[kBlockHeaderSize + length] = 0;
        return kBlockHeaderSize + length + 1;
    }
    void SetNextSequence(uint16_t sequence) { next_sequence_ = sequence ? sequence : 1; }

private:
    uint16_t next_sequence_ = 1;
};

ZVCLogCrypt& Crypt() {
    static ZVCLogCrypt* crypt = new ZVCLogCrypt;
    return *crypt;
}

// The buffer of blocks over 153,600 bytes of the mapped file or the heap.
class ZVCLogBuffer {
public:
    enum class OldContent { kNone, kBlock, kDiscarded };

    // With `read_old`, a block left in the memory by an earlier process is
    // taken as the current block, but only when it fits the buffer with its
    // end mark and its reserved bytes are zero; anything else found there
    // is discarded (the memory is zeroed).
    ZVCLogBuffer(char* data, bool read_old) {
        buffer_.Attach(data, 0, kBufferBlockLength);
        if (!read_old)
            return;
        const unsigned char* header = reinterpret_cast<const unsigned char*>(data);
        if (header[0] != zvlog::kMagicCompressed && header[0] != zvlog::kMagicPlain)
            return;
        uint64_t payload = ZVCLogCrypt::PayloadLength(header);
        uint32_t reserved = ReadLe32(header + 9);
        if (kBlockHeaderSize + payload + 1 <= kBufferBlockLength && reserved == 0) {
            compress_ = header[0] == zvlog::kMagicCompressed;
            buffer_.Set(0, kBlockHeaderSize + static_cast<size_t>(payload));
            old_ = OldContent::kBlock;
            return;
        }
        char reason[128];
        snprintf(reason, sizeof(reason), "magic %u, payload length %llu, reserved %u", header[0],
                 static_cast<unsigned long long>(payload), reserved);
        discard_reason_ = reason;
        memset(data, 0, kBufferBlockLength);
        old_ = OldContent::kDiscarded;
    }
    ~ZVCLogBuffer() { EndStream(); }
    ZVCLogBuffer(const ZVCLogBuffer&) = delete;
    ZVCLogBuffer& operator=(const ZVCLogBuffer&) = delete;

    OldContent old() const { return old_; }
    const std::string& discard_reason() const { return discard_reason_; }
    size_t Length() const { return buffer_.Length(); }
    char* Data() const { return buffer_.Ptr(); }

    bool Write(const char* line, size_t count) {
        if (!line || count == 0)
            return false;
        if (buffer_.Length() == 0 && !StartBlock())
            return false;
        const unsigned char* packed = reinterpret_cast<const unsigned char*>(line);
        size_t packed_length = count;
        if (compress_) {
            if (!Deflate(line, count, &packed_length))
                return false;
            packed = scratch_.data();
        }
        size_t chunks = (packed_length + kMaxChunk - 1) / kMaxChunk;
        size_t needed = packed_length + 2 * chunks;
        // Cannot happen below the warning length (static_assert above).
        if (buffer_.Length() + needed + 1 > kBufferBlockLength)
            return false;
        unsigned char* header = reinterpret_cast<unsigned char*>(buffer_.Ptr());
        size_t at = buffer_.Length();
        for (size_t done = 0; done < packed_length;) {
            size_t n = packed_length - done < kMaxChunk ? packed_length - done : kMaxChunk;
            unsigned char prefix[2];
            WriteLe16(prefix, static_cast<uint16_t>(n));
            at += buffer_.Write(prefix, 2, at);
            at += buffer_.Write(packed + done, n, at);
            done += n;
        }
        buffer_.Set(at, at);
        ZVCLogCrypt::SetPayloadLength(
            header, ZVCLogCrypt::PayloadLength(header) + static_cast<uint32_t>(needed));
        return true;
    }

    // Closes the current block into `out` and empties the buffer.
    void Flush(ZVCAutoBuffer* out) {
        EndStream();
        unsigned char* header = reinterpret_cast<unsigned char*>(buffer_.Ptr());
        size_t length = buffer_.Length();
        if (length > kBlockHeaderSize &&
            (header[0] == zvlog::kMagicCompressed || header[0] == zvlog::kMagicPlain) &&
            ZVCLogCrypt::PayloadLength(header) > 0 && length < kBufferBlockLength) {
            ZVCLogCrypt::SetEndHour(header);
            header[length] = 0;
            out->Write(header, length + 1);
        }
        memset(buffer_.Ptr(), 0, kBufferBlockLength);
        buffer_.Set(0, 0);
        compress_ = true;
    }

private:
    bool StartBlock() {
        buffer_.Set(0, 0);
        if (compress_) {
            memset(&stream_, 0, sizeof(stream_));
            if (deflateInit2(&stream_, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
                return false;
            stream_active_ = true;
        }
        unsigned char header[kBlockHeaderSize];
        Crypt().WriteHeader(header, compress_);
        buffer_.Write(header, kBlockHeaderSize, 0);
        buffer_.Set(kBlockHeaderSize, kBlockHeaderSize);
        return true;
    }

    bool Deflate(const char* line, size_t count, size_t* packed_length) {
        if (!stream_active_)
            return false;
        size_t capacity = deflateBound(&stream_, count) + 64;
        if (scratch_.size() < capacity)
            scratch_.resize(capacity);
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(line));
        stream_.avail_in = static_cast<uInt>(count);
        size_t produced = 0;
        for (;;) {
            stream_.next_out = scratch_.data() + produced;
            stream_.avail_out = static_cast<uInt>(scratch_.size() - produced);
            int rc = deflate(&stream_, Z_SYNC_FLUSH);
            if (rc != Z_OK && rc != Z_BUF_ERROR)
                return false;
            produced = scratch_.size() - stream_.avail_out;
            if (stream_.avail_out != 0)
                break;
            scratch_.resize(scratch_.size() * 2);
        }
        *packed_length = produced;
        return true;
    }

    void EndStream() {
        if (stream_active_)
            deflateEnd(&stream_);
        stream_active_ = false;
    }

    ZVCPtrBuffer buffer_;
    bool compress_ = true;
    z_stream stream_{};
    bool stream_active_ = false;
    std::vector<unsigned char> scratch_;
    OldContent old_ = OldContent::kNone;
    std::string discard_reason_;
};

void WriterBody();

// The files an opening writes: the buffer file, whose lock it holds until
// the close, and the daily files, which carry the same name.
struct LogFiles {
    std::string prefix = zvlog::kNamePrefix;
    // The locked buffer file (-1: none locked).
    int lock = -1;
    // The buffer file was made by this opening: nothing old in it.
    bool fresh = false;
    // False: the lines are kept in memory (every name is taken).
    bool buffer_file = true;
};

std::string WriterPrefix(int writer) {
    if (writer == 1)
        return zvlog::kNamePrefix;
    return std::string(zvlog::kNamePrefix) + "-" + std::to_string(writer);
}

// Opens a buffer file (made when missing) for its lock; -1 when it cannot
// be opened as a regular file.
int OpenBufferFileForLock(const std::string& path, bool* created) {
    *created = false;
    int fd = zvf_open_regular_file(path.c_str(), O_RDWR, 0);
    if (fd >= 0 || errno != ENOENT)
        return fd;
    fd = zvf_open_regular_file(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    *created = fd >= 0;
    // Made by another process meanwhile: open that one.
    if (fd < 0 && errno == EEXIST)
        return zvf_open_regular_file(path.c_str(), O_RDWR, 0);
    return fd;
}

// The first name whose buffer file this process opens and locks, with its
// lock. A name whose buffer file cannot be opened (a folder, a FIFO or a
// file of another user in its place, no inode left for a new one) or
// locked is passed over: no lock says its daily files are free, and they
// may be another process's. Without any, the process's own name.
LogFiles ClaimLogFiles(const std::string& dir) {
    LogFiles files;
    if (dir.empty())
        return files;
    for (int writer = 1; writer <= kMaxNamedWriters; ++writer) {
        const std::string prefix = WriterPrefix(writer);
        const std::string path = dir + "/" + prefix + ".mmap2";
        bool created = false;
        const int fd = OpenBufferFileForLock(path, &created);
        if (fd < 0) {
            const int error = errno;
            zvclogger_tips2console("open file error:%d %s, path:%s", error, strerror(error),
                                   path.c_str());
            continue;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            files.prefix = prefix;
            files.lock = fd;
            files.fresh = created;
            return files;
        }
        const int error = errno;
        // Held by another process; any other failure (a file system
        // without locks) cannot tell whether it is.
        if (error != EWOULDBLOCK)
            zvclogger_tips2console("lock file error:%d %s, path:%s", error, strerror(error),
                                   path.c_str());
        close(fd);
    }
    files.prefix = std::string(zvlog::kNamePrefix) + "-p" + std::to_string(zvf_process_id());
    files.buffer_file = false;
    return files;
}

// Process-wide state, never destroyed: threads may still log while the
// process exits.
struct AppenderState {
    AppenderState() : writer(new ZVCThread(&WriterBody, nullptr)) {}

    std::atomic<bool> closed{true};
    std::atomic<void (*)()> store_hook{nullptr};

    // Guarded by buffer_mutex. Recursive: a failed buffer check reports
    // through zvf_assert, which may store again on the same thread.
    std::recursive_mutex buffer_mutex;
    std::unique_ptr<ZVCLogBuffer> buffer;
    ZVCMMapFile mapping;
    char* heap_block = nullptr;

    // Guarded by open_mutex.
    std::mutex open_mutex;
    std::string dir;
    std::string prefix;
    FILE* file = nullptr;
    std::string file_dir;
    int file_day = -1;  // year * 10000 + month * 100 + day of the open file
    // The lock on this opening's buffer file, held until the close.
    int files_lock = -1;
    std::string last_path;
    time_t last_open_time = 0;

    ZVCCondition wake;
    ZVCThread* writer;
    std::once_flag exit_registration;
};

AppenderState& State() {
    static AppenderState* state = new AppenderState;
    return *state;
}

// Today's file, under the open mutex.
FILE* OpenDailyFile(AppenderState& s) {
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    int day = (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
    if (s.file && s.file_day == day && s.file_dir == s.dir)
        return s.file;
    if (s.file)
        fclose(s.file);
    s.file = nullptr;
    std::string path;
    if (now < s.last_open_time && !s.last_path.empty()) {
        // The clock went back: stay with the last file.
        path = s.last_path;
    } else {
        char name[kMaxDailyPath + 1];
        snprintf(name, sizeof(name), "%s/%s_%d%02d%02d.%s", s.dir.c_str(), s.prefix.c_str(),
                 local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, "jrnl");
        path = name;
    }
    // Only a regular file: a FIFO or a device left at the name would
    // block or swallow the writer.
    const int fd = zvf_open_regular_file(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0666);
    s.file = fd >= 0 ? fdopen(fd, "ab") : nullptr;
    if (fd >= 0 && !s.file)
        close(fd);
    if (!s.file) {
        int error = errno;
        zvclogger_tips2console("open file error:%d %s, path:%s", error, strerror(error),
                               path.c_str());
        return nullptr;
    }
    s.last_open_time = now;
    s.last_path = path;
    s.file_day = day;
    s.file_dir = s.dir;
    return s.file;
}

void CloseDailyFile(AppenderState& s) {
    if (s.file)
        fclose(s.file);
    s.file = nullptr;
}

// Appends as one item; a failed write is cut back and replaced by a note.
void WriteDailyFile(FILE* file, const void* bytes, size_t count) {
    long position = ftell(file);
    if (fwrite(bytes, count, 1, file) == 1 && fflush(file) == 0)
        return;
    int error = ferror(file);
    zvclogger_tips2console("write file error:%d", error);
    clearerr(file);
    if (position >= 0 && ftruncate(fileno(file), position) != 0)
        return;
    fseek(file, 0, SEEK_END);
    char note[64];
    int length = snprintf(note, sizeof(note), "\nwrite file error:%d\n", error);
    unsigned char block[128];
    size_t size = Crypt().PackNote(note, static_cast<size_t>(length), block, sizeof(block));
    fwrite(block, size, 1, file);
    fflush(file);
}

void WriterBody() {
    AppenderState& s = State();
    for (;;) {
        s.wake.wait(kWriterSleepMs);
        // Read before the pass, so that the last pass comes after the close
        // and moves everything stored before it.
        bool closing = s.closed.load();
        ZVCAutoBuffer moved(128);
        {
            std::lock_guard<std::recursive_mutex> lock(s.buffer_mutex);
            if (!s.buffer)
                return;
            s.buffer->Flush(&moved);
        }
        if (moved.Length() > 0)
            zvclogger_log2file(moved.Ptr(), moved.Length());
        if (closing)
            return;
    }
}

bool MakeDirectories(const std::string& dir) {
    if (dir.empty())
        return false;
    if (mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST)
        return true;
    for (size_t at = dir.find('/', 1); at != std::string::npos; at = dir.find('/', at + 1)) {
        std::string parent = dir.substr(0, at);
        if (mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    return mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST;
}

// Files in the log folder untouched for more than 10 days are deleted; so
// are the files directly inside such a sub-folder, which stays.
void DeleteOldFiles(const std::string& dir) {
    struct stat info;
    if (stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return;
    time_t now = time(nullptr);
    for (const ZVCPath& entry : ZVCPath(dir).list()) {
        if (now - entry.modificationTime() <= kOldFileSeconds)
            continue;
        if (entry.isFile()) {
            entry.deleteFile();
        } else if (entry.isDirectory()) {
            for (const ZVCPath& inner : entry.list()) {
                if (inner.isFile())
                    inner.deleteFile();
            }
        }
    }
}

// Gives a buffer file of the wrong size back its 153,600 zero bytes.
bool ResetBufferFile(const std::string& path) {
    return truncate(path.c_str(), 0) == 0 &&
           truncate(path.c_str(), static_cast<off_t>(kBufferBlockLength)) == 0;
}

bool FillWithZeros(const std::string& path) {
    FILE* file = fopen(path.c_str(), "rb+");
    if (!file)
        return false;
    std::vector<char> zeros(kBufferBlockLength, 0);
    bool ok = fwrite(zeros.data(), zeros.size(), 1, file) == 1;
    return fclose(file) == 0 && ok;
}

// Maps the buffer file (or takes a heap block) and makes the buffer over
// it; `discarded` gets why old content was thrown away, if it was. A file
// of another size is reset before it is mapped, so that the mapping (which
// takes the file's disk blocks first) never covers more than the buffer.
void OpenBuffer(AppenderState& s, const std::string& dir, const LogFiles& files,
                std::string* discarded) {
    std::string path = dir + "/" + files.prefix + ".mmap2";
    bool mapped = false;
    bool read_old = !files.fresh;
    if (files.buffer_file && !dir.empty() && path.size() <= kMaxBufferPath) {
        struct stat info;
        bool usable = true;
        if (files.fresh) {
            // Made empty by the claim: sized here, as a new file would be.
            usable = ResetBufferFile(path);
        } else if (stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
                   static_cast<uint64_t>(info.st_size) != kBufferBlockLength) {
            *discarded = "file size " + std::to_string(info.st_size) + ", not " +
                         std::to_string(kBufferBlockLength);
            read_old = false;
            usable = ResetBufferFile(path);
        }
        mapped = usable && s.mapping.open(path, ZVCMMapFile::kReadWrite, -1, kBufferBlockLength);
        if (mapped && (s.mapping.created() || files.fresh) && !FillWithZeros(path)) {
            s.mapping.close();
            // A locked file stays (its lock keeps the name this process's),
            // without its blocks.
            if (files.lock >= 0 ? truncate(path.c_str(), 0) != 0 : unlink(path.c_str()) != 0)
                zvclogger_tips2console("dropping the buffer file failed: %s", path.c_str());
            mapped = false;
        }
        // Changed under us since the size was read.
        if (mapped && s.mapping.size() != kBufferBlockLength) {
            s.mapping.close();
            mapped = false;
        }
    }
    std::lock_guard<std::recursive_mutex> lock(s.buffer_mutex);
    if (mapped) {
        s.buffer.reset(new ZVCLogBuffer(s.mapping.data(), read_old));
    } else {
        s.heap_block = static_cast<char*>(calloc(1, kBufferBlockLength));
        if (s.heap_block)
            s.buffer.reset(new ZVCLogBuffer(s.heap_block, false));
    }
    if (s.buffer && s.buffer->old() == ZVCLogBuffer::OldContent::kDiscarded)
        *discarded = s.buffer->discard_reason();
}

std::string Mark() {
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char when[64];
    strftime(when, sizeof(when), "%Y-%m-%d %z %H:%M:%S", &local);
    char mark[160];
    snprintf(mark, sizeof(mark), "[%lld,%lld][%s]", static_cast<long long>(zvf_process_id()),
             static_cast<long long>(zvf_current_thread_id()), when);
    return mark;
}

void StoreText(const char* format, ...) __attribute__((format(printf, 1, 2)));
void StoreText(const char* format, ...) {
    char text[kNoteSize];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    zvclogger_appender(nullptr, text);
}

}  // namespace

void zvInitLog() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::string dir;
        const char* chosen = getenv("PAVOK_BRINDO_LOG_DIR");
        if (chosen && *chosen) {
            dir = chosen;
        } else {
            std::string program = zvf_process_module_path();
            size_t slash = program.rfind('/');
            dir =
                (slash == std::string::npos ? std::string() : program.substr(0, slash + 1)) + "log";
        }
        zvclogger_set_min_level(0);
        zvclogger_appender_open(dir.c_str());
    });
}

bool zvclogger_appender_closed() {
    return State().closed.load(std::memory_order_acquire);
}

bool zvclogger_appender_open(const char* dir_text) {
    AppenderState& s = State();
    std::string dir = dir_text ? dir_text : "";
    if (!zvclogger_appender_closed()) {
        std::string open_dir, prefix;
        {
            std::lock_guard<std::mutex> lock(s.open_mutex);
            open_dir = s.dir;
            prefix = s.prefix;
        }
        zvclogger_tips2file("appender has already been opened. dir:%s nameprefix:%s",
                            open_dir.c_str(), prefix.c_str());
        return false;
    }
    zvclogger_set_appender(&zvclogger_appender);
    if (!MakeDirectories(dir)) {
        int error = errno;
        zvclogger_tips2console("create directory error:%d %s, path:%s", error, strerror(error),
                               dir.c_str());
    }

    uint64_t started = zvf_gettimems();
    DeleteOldFiles(dir);
    uint64_t delete_ms = zvf_gettimems() - started;

    started = zvf_gettimems();
    const LogFiles files = ClaimLogFiles(dir);
    std::string discarded;
    OpenBuffer(s, dir, files, &discarded);
    uint64_t mmap_ms = zvf_gettimems() - started;

    ZVCAutoBuffer old_block(128);
    bool mapped;
    {
        std::lock_guard<std::recursive_mutex> lock(s.buffer_mutex);
        if (s.buffer)
            s.buffer->Flush(&old_block);
        mapped = s.mapping.isOpen();
    }

    {
        std::lock_guard<std::mutex> lock(s.open_mutex);
        s.dir = dir;
        s.prefix = files.prefix;
        s.files_lock = files.lock;
        s.closed.store(false, std::memory_order_release);
        // A writer still running from an earlier opening moves what is
        // buffered now; a new one waits for its first wake-up.
        if (!s.writer->start())
            s.wake.notifyAll();
    }

    std::string mark = Mark();
    if (!discarded.empty())
        zvclogger_tips2file("~~~~~ discarded the old log buffer (%s) ~~~~~\n", discarded.c_str());
    if (old_block.Length() > 0) {
        zvclogger_tips2file("~~~~~ begin of mmap ~~~~~\n");
        zvclogger_log2file(old_block.Ptr(), old_block.Length());
        zvclogger_tips2file("~~~~~ end of mmap ~~~~~%s\n", mark.c_str());
    }

    StoreText("^^^^^^^^^^%s^^^%s^^^^^^^^^^%s", __DATE__, __TIME__, mark.c_str());
    StoreText("del time out files time: %llu", static_cast<unsigned long long>(delete_ms));
    StoreText("get mmap time: %llu", static_cast<unsigned long long>(mmap_ms));
    StoreText("SDK_VERSION: %s", "3.2.1");
    StoreText("SDK_ID: %d", 0);
    StoreText("log appender mode:%d, use mmap:%d", 0, mapped ? 1 : 0);

    std::call_once(s.exit_registration, [] { atexit(&zvclogger_appender_close); });
    return true;
}

void zvclogger_appender_close() {
    AppenderState& s = State();
    if (zvclogger_appender_closed())
        return;
    StoreText("$$$$$$$$$$%s$$$%s$$$$$$$$$$%s\n", __DATE__, __TIME__, Mark().c_str());
    s.closed.store(true, std::memory_order_release);
    // Without this wake the writer would finish its 15-minute sleep first.
    s.wake.notifyAll();
    s.writer->join();
    {
        std::lock_guard<std::recursive_mutex> lock(s.buffer_mutex);
        s.buffer.reset();
        if (s.mapping.isOpen()) {
            memset(s.mapping.data(), 0, kBufferBlockLength);
            s.mapping.close();
        }
        free(s.heap_block);
        s.heap_block = nullptr;
    }
    std::lock_guard<std::mutex> lock(s.open_mutex);
    CloseDailyFile(s);
    // The buffer is zeroed and the last lines are written: another process
    // may take these files now.
    if (s.files_lock >= 0)
        close(s.files_lock);
    s.files_lock = -1;
}

void zvclogger_appender_flush() {
    State().wake.notifyAll();
}

void zvclogger_appender_async(const zvclogger_info* info, const char* log) {
    AppenderState& s = State();
    if (void (*hook)() = s.store_hook.load())
        hook();
    std::lock_guard<std::recursive_mutex> lock(s.buffer_mutex);
    if (!s.buffer)
        return;
    char line[kLineSize];
    size_t length;
    if (s.buffer->Length() >= kWarnLength) {
        int n = snprintf(line, sizeof(line),
                         "[F][ sg_buffer_async.Length() >= BUFFER_BLOCK_LENTH*4/5, len: %d\n",
                         static_cast<int>(s.buffer->Length()));
        length = n > 0 ? static_cast<size_t>(n) : 0;
    } else {
        ZVCPtrBuffer formatted(line, 0, sizeof(line));
        zvclogger_formatlog(info, log, formatted);
        length = formatted.Length();
    }
    if (!s.buffer->Write(line, length))
        return;
    if (access("outlog_direct.txt", F_OK) == 0 || s.buffer->Length() >= kWakeLength ||
        (info && info->level == ZVLOG_FATAL))
        s.wake.notifyAll();
}

void zvclogger_tips2file(const char* format, ...) {
    char note[kNoteSize];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(note, sizeof(note), format, args);
    va_end(args);
    if (n <= 0)
        return;
    size_t length =
        static_cast<size_t>(n) < sizeof(note) ? static_cast<size_t>(n) : sizeof(note) - 1;
    unsigned char block[kPackedNoteSize];
    size_t size = Crypt().PackNote(note, length, block, sizeof(block));
    zvclogger_log2file(block, size);
}

void zvclogger_log2file(const void* bytes, size_t count) {
    if (!bytes || count == 0)
        return;
    AppenderState& s = State();
    std::lock_guard<std::mutex> lock(s.open_mutex);
    if (s.dir.empty())
        return;
    FILE* file = OpenDailyFile(s);
    if (file)
        WriteDailyFile(file, bytes, count);
    CloseDailyFile(s);
}

void zvclogger_set_store_hook(void (*hook)()) {
    State().store_hook.store(hook);
}

void zvclogger_set_next_sequence(uint16_t sequence) {
    AppenderState& s = State();
    std::lock_guard<std::recursive_mutex> lock(s.buffer_mutex);
    Crypt().SetNextSequence(sequence);
}
