// A bytes object built from pieces handed over one after another (a decoder's output). The
// pieces gather in chunks mapped straight from the system; finish() copies them into one bytes
// object of the exact size, unmapping each chunk once copied. No buffer is ever grown by
// reallocation (which may copy and so hold the output twice), and a chunk leaves the process
// the moment it is copied, so the peak stays near one copy of the output.
#pragma once
#include <nanobind/nanobind.h>
#include <Python.h>
#include <sys/mman.h>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

namespace qh7py {
namespace nb = nanobind;

class BytesOut {
public:
    BytesOut() = default;
    BytesOut(const BytesOut&) = delete;
    BytesOut& operator=(const BytesOut&) = delete;
    ~BytesOut() {
        for (char* c : chunks_) ::munmap(c, CHUNK);
    }
    // Appends a piece; needs no GIL. std::bad_alloc when no chunk can be mapped.
    void append(std::string_view piece) {
        while (!piece.empty()) {
            if (used_ == CHUNK || chunks_.empty()) {
                void* p = ::mmap(nullptr, CHUNK, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                if (p == MAP_FAILED) throw std::bad_alloc();
                chunks_.push_back(static_cast<char*>(p));
                used_ = 0;
            }
            size_t k = std::min(piece.size(), CHUNK - used_);
            std::memcpy(chunks_.back() + used_, piece.data(), k);
            used_ += k;
            size_ += k;
            piece.remove_prefix(k);
        }
    }
    size_t size() const { return size_; }
    // The bytes object (with the GIL held); the builder is empty afterwards.
    nb::bytes finish() {
        if (size_ > size_t(PY_SSIZE_T_MAX)) throw std::bad_alloc();
        PyObject* b = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(size_));
        if (!b) throw nb::python_error();
        char* dst = PyBytes_AS_STRING(b);
        for (size_t i = 0; i < chunks_.size(); ++i) {
            size_t k = i + 1 == chunks_.size() ? used_ : CHUNK;
            std::memcpy(dst, chunks_[i], k);
            dst += k;
            ::munmap(chunks_[i], CHUNK);
        }
        chunks_.clear();
        size_ = used_ = 0;
        return nb::steal<nb::bytes>(b);
    }

private:
    static constexpr size_t CHUNK = size_t(4) << 20;
    std::vector<char*> chunks_;
    size_t used_ = 0, size_ = 0;
};

}  // namespace qh7py
