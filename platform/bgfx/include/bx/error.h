// Error value passed to readers, writers and the image decoder.
#pragma once

#include <cstdint>
#include <string>

namespace bx {

// A code compared by value alone; two results with different messages but the same code are equal.
struct ErrorResult {
    uint32_t code;
    bool operator==(const ErrorResult& _rhs) const { return code == _rhs.code; }
    bool operator!=(const ErrorResult& _rhs) const { return code != _rhs.code; }
};

// Zero is the only code that isOk treats as success; every other constant here is a failure.
constexpr ErrorResult kErrorNone{0};
constexpr ErrorResult kErrorReaderWriterOpen{1};
constexpr ErrorResult kErrorReaderWriterRead{2};
constexpr ErrorResult kErrorReaderWriterWrite{3};
constexpr ErrorResult kErrorReaderWriterEof{4};
constexpr ErrorResult kErrorReaderWriterAlreadyOpen{5};
constexpr ErrorResult kErrorReaderWriterNotOpen{6};
constexpr ErrorResult kErrorInvalidArgument{7};

// Holds one failure code with its text; comparing against an ErrorResult looks only at the code.
class Error {
public:
    Error() = default;
    void reset();
    // Keeps the first error: a later one does not overwrite it.
    void setError(ErrorResult _result, const char* _message);
    bool isOk() const { return m_code == 0; }
    ErrorResult get() const { return ErrorResult{m_code}; }
    const char* getMessage() const { return m_message.c_str(); }
    bool operator==(const ErrorResult& _rhs) const { return m_code == _rhs.code; }
    bool operator!=(const ErrorResult& _rhs) const { return m_code != _rhs.code; }

private:
    // Zero means no error; get and the comparison operators read it directly.
    uint32_t m_code = 0;
    std::string m_message;
};

}  // namespace bx
