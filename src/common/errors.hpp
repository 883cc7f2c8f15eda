// Error kinds of the system. Logic code throws these; the binding layer maps each one
// to the Python exception of the same meaning (see src/py/kit.cpp).
#pragma once
#include <stdexcept>
#include <string>

namespace qh7 {

struct Error : std::runtime_error {
    explicit Error(const std::string& m) : std::runtime_error(m), msg_(m) {}
    explicit Error(const char* m) : std::runtime_error(m), msg_(m) {}
    // The whole message, NUL bytes included (what() stops at the first one).
    const std::string& message() const noexcept { return msg_; }

private:
    std::string msg_;
};
struct ValueError : Error { using Error::Error; };
struct TypeError : Error { using Error::Error; };
// Message is the missing key itself (Python shows it as its repr).
struct KeyError : Error { using Error::Error; };
struct IndexError : Error { using Error::Error; };
struct LookupError : Error { using Error::Error; };
struct AssertionError : Error { using Error::Error; };
struct OverflowError : Error { using Error::Error; };
struct ZeroDivisionError : Error { using Error::Error; };
struct RuntimeError : Error { using Error::Error; };
// struct.error of the interpreter (packing and unpacking of fixed-layout fields).
struct StructError : Error { using Error::Error; };
// lzma.LZMAError: every failure of the xz/LZMA codec.
struct LzmaError : Error { using Error::Error; };
// The archive error of the pipeline, a kind of ValueError.
struct QH7Error : ValueError { using ValueError::ValueError; };
struct NotImplementedError : Error {
    NotImplementedError() : Error("") {}
    using Error::Error;
};

// UnicodeDecodeError / UnicodeEncodeError with their full payload.
struct UnicodeDecodeError : ValueError {
    std::string encoding, object, reason;
    size_t start, end;
    UnicodeDecodeError(std::string enc, std::string obj, size_t s, size_t e, std::string why)
        : ValueError("'" + enc + "' codec can't decode"), encoding(std::move(enc)),
          object(std::move(obj)), reason(std::move(why)), start(s), end(e) {}
    // The text the interpreter's str() of this error gives ("'utf-8' codec can't decode byte 0xff
    // in position 3: invalid start byte").
    std::string text() const;
};

// OSError with errno and file name; the interpreter picks the subclass from errno.
struct OSError : Error {
    int err;
    std::string filename;
    OSError(int e, std::string fn);
};

}  // namespace qh7
