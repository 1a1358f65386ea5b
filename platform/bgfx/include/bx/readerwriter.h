// Reader, writer, seeker and closer interfaces and their free functions.
#pragma once

#include <cstdint>

#include "error.h"
#include "filepath.h"

namespace bx {

struct Whence {
    enum Enum { Begin, Current, End };
};

struct ReaderI {
    virtual ~ReaderI();
    // Returns the bytes read; fewer than _size sets kErrorReaderWriterEof
    // (or kErrorReaderWriterRead on a failure).
    virtual int32_t read(void* _data, int32_t _size, Error* _err) = 0;
};

struct WriterI {
    virtual ~WriterI();
    virtual int32_t write(const void* _data, int32_t _size, Error* _err) = 0;
};

struct SeekerI {
    virtual ~SeekerI();
    // Returns the new position, or -1 when the stream cannot seek there.
    virtual int64_t seek(int64_t _offset = 0, Whence::Enum _whence = Whence::Current) = 0;
};

struct CloserI {
    virtual ~CloserI();
    virtual void close() = 0;
};

struct ReaderOpenI {
    virtual ~ReaderOpenI();
    virtual bool open(const FilePath& _filePath, Error* _err) = 0;
};

struct WriterOpenI {
    virtual ~WriterOpenI();
    virtual bool open(const FilePath& _filePath, bool _append, Error* _err) = 0;
};

struct ReaderSeekerI : public ReaderI, public SeekerI {};
struct WriterSeekerI : public WriterI, public SeekerI {};
struct FileReaderI : public ReaderOpenI, public CloserI, public ReaderSeekerI {};
struct FileWriterI : public WriterOpenI, public CloserI, public WriterSeekerI {};

bool open(ReaderOpenI* _reader, const FilePath& _filePath, Error* _err = nullptr);
bool open(WriterOpenI* _writer, const FilePath& _filePath, bool _append = false,
          Error* _err = nullptr);
void close(CloserI* _closer);
int32_t read(ReaderI* _reader, void* _data, int32_t _size, Error* _err = nullptr);
int32_t write(WriterI* _writer, const void* _data, int32_t _size, Error* _err = nullptr);
int64_t seek(SeekerI* _seeker, int64_t _offset = 0, Whence::Enum _whence = Whence::Current);
// Length of the stream; the position is left where it was.
int64_t getSize(SeekerI* _seeker);

}  // namespace bx
