#include "qh7_duckdb.hpp"
#include "codecs/exact_qcolumnar/exact_qcolumnar.hpp"
#include <charconv>
#include <climits>
#include <cstring>
#include <new>
#include <system_error>

namespace qh7::arrow {

Column::Column(Kind kind, size_t expected_rows) : kind_(kind) {
    switch (kind) {
    case Kind::INT64: ints_.reserve(expected_rows ? expected_rows : 1); break;
    case Kind::FLOAT64: doubles_.reserve(expected_rows ? expected_rows : 1); break;
    case Kind::UTF8:
        offsets32_.reserve(expected_rows + 1);
        offsets32_.push_back(0);
        text_.reserve(expected_rows * 8 + 1);
        break;
    }
}

void Column::append_null() {
    if (!has_validity_) {
        // Every row so far holds a value.
        validity_.assign((length_ >> 3) + 1, 0);
        std::memset(validity_.data(), 0xFF, length_ >> 3);
        validity_[length_ >> 3] = uint8_t((1u << (length_ & 7)) - 1);
        has_validity_ = true;
    } else {
        set_null();
    }
    ++nulls_;
    switch (kind_) {
    case Kind::INT64: ints_.push_back(0); break;
    case Kind::FLOAT64: doubles_.push_back(0.0); break;
    case Kind::UTF8:
        if (large_) offsets64_.push_back(int64_t(text_.size()));
        else offsets32_.push_back(int32_t(text_.size()));
        break;
    }
    ++length_;
}

void Column::append_text(std::string_view s) {
    if (has_validity_) set_valid();
    text_.insert(text_.end(), s.begin(), s.end());
    size_t end = text_.size();
    if (!large_ && end > size_t(INT32_MAX)) {
        // Past 2 GiB of text: 64-bit offsets from here on.
        offsets64_.reserve(offsets32_.capacity());
        offsets64_.assign(offsets32_.begin(), offsets32_.end());
        std::vector<int32_t>().swap(offsets32_);
        large_ = true;
    }
    if (large_) offsets64_.push_back(int64_t(end));
    else offsets32_.push_back(int32_t(end));
    ++length_;
}

void Column::reserve_rows(size_t rows) {
    switch (kind_) {
    case Kind::INT64: ints_.reserve(ints_.size() + rows); break;
    case Kind::FLOAT64: doubles_.reserve(doubles_.size() + rows); break;
    case Kind::UTF8:
        if (large_) offsets64_.reserve(offsets64_.size() + rows);
        else offsets32_.reserve(offsets32_.size() + rows);
        break;
    }
}

void Column::append_column(Column&& more) {
    const size_t n = more.length_;
    if (n == 0) return;
    if (more.has_validity_ && !has_validity_) {
        // every row so far holds a value (as append_null begins the bitmap)
        validity_.assign((length_ >> 3) + 1, 0);
        std::memset(validity_.data(), 0xFF, length_ >> 3);
        validity_[length_ >> 3] = uint8_t((1u << (length_ & 7)) - 1);
        has_validity_ = true;
    }
    if (has_validity_) {
        // The bits of `more` (all set where it has no bitmap) after the first length_ bits, a
        // byte of them at a time; the bitmap keeps one byte for the bit after the last row.
        const size_t want = ((length_ + n) >> 3) + 1;
        if (validity_.size() < want) validity_.resize(want, 0);
        const unsigned shift = unsigned(length_ & 7);
        uint8_t* dst = validity_.data() + (length_ >> 3);
        const size_t nbytes = (n + 7) >> 3;
        for (size_t k = 0; k < nbytes; ++k) {
            uint8_t b = more.has_validity_ ? more.validity_[k] : uint8_t(0xFF);
            if (k + 1 == nbytes && (n & 7)) b &= uint8_t((1u << (n & 7)) - 1);  // no bit past its rows
            dst[k] |= uint8_t(b << shift);
            // the bits that spill into the next byte (none past the last row's byte)
            const uint8_t spill = shift ? uint8_t(b >> (8 - shift)) : uint8_t(0);
            if (spill) dst[k + 1] |= spill;
        }
    }
    nulls_ += more.nulls_;
    switch (kind_) {
    case Kind::INT64:
        if (ints_.empty()) ints_.swap(more.ints_);
        else ints_.insert(ints_.end(), more.ints_.begin(), more.ints_.end());
        break;
    case Kind::FLOAT64:
        if (doubles_.empty()) doubles_.swap(more.doubles_);
        else doubles_.insert(doubles_.end(), more.doubles_.begin(), more.doubles_.end());
        break;
    case Kind::UTF8: {
        const size_t base = text_.size();
        text_.insert(text_.end(), more.text_.begin(), more.text_.end());
        if (!large_ && text_.size() > size_t(INT32_MAX)) {
            offsets64_.reserve(offsets32_.size() + n);
            offsets64_.assign(offsets32_.begin(), offsets32_.end());
            std::vector<int32_t>().swap(offsets32_);
            large_ = true;
        }
        for (size_t i = 1; i <= n; ++i) {
            const size_t end = base + size_t(more.large_ ? more.offsets64_[i] : more.offsets32_[i]);
            if (large_) offsets64_.push_back(int64_t(end));
            else offsets32_.push_back(int32_t(end));
        }
        break;
    }
    }
    length_ += n;
    more = Column(kind_, 0);
}

namespace {

// What an exported array owns: the buffers and the table of their addresses.
struct Owned {
    std::vector<uint8_t> validity;
    std::vector<int64_t> ints;
    std::vector<double> doubles;
    std::vector<int32_t> offsets32;
    std::vector<int64_t> offsets64;
    std::vector<char> text;
    const void* buffers[3] = {nullptr, nullptr, nullptr};
};

void release_array(ArrowArray* a) {
    if (!a || !a->release) return;
    delete static_cast<Owned*>(a->private_data);
    a->private_data = nullptr;
    a->release = nullptr;
}

void release_schema(ArrowSchema* s) {
    if (!s || !s->release) return;
    s->release = nullptr;
}

}  // namespace

void Column::export_to(ArrowSchema* schema, ArrowArray* array) {
    auto own = std::make_unique<Owned>();
    const char* format = "l";
    int64_t n_buffers = 2;
    own->validity = std::move(validity_);
    if (!has_validity_) own->validity.clear();
    switch (kind_) {
    case Kind::INT64:
        own->ints = std::move(ints_);
        own->ints.reserve(1);
        own->buffers[1] = own->ints.data();
        break;
    case Kind::FLOAT64:
        format = "g";
        own->doubles = std::move(doubles_);
        own->doubles.reserve(1);
        own->buffers[1] = own->doubles.data();
        break;
    case Kind::UTF8:
        n_buffers = 3;
        own->text = std::move(text_);
        own->text.reserve(1);  // never a null address for the data, even when empty
        if (large_) {
            format = "U";
            own->offsets64 = std::move(offsets64_);
            own->buffers[1] = own->offsets64.data();
        } else {
            format = "u";
            own->offsets32 = std::move(offsets32_);
            own->buffers[1] = own->offsets32.data();
        }
        own->buffers[2] = own->text.data();
        break;
    }
    own->buffers[0] = nulls_ ? own->validity.data() : nullptr;

    *schema = ArrowSchema{format, "", nullptr, ARROW_FLAG_NULLABLE, 0, nullptr, nullptr, &release_schema, nullptr};
    Owned* o = own.release();
    *array = ArrowArray{int64_t(length_), nulls_, 0, n_buffers, 0, o->buffers, nullptr, nullptr, &release_array, o};
    length_ = 0;
    nulls_ = 0;
    has_validity_ = false;
}

namespace {
inline bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool digit(char c) { return c >= '0' && c <= '9'; }

void trim(std::string_view& s) {
    size_t b = 0, e = s.size();
    while (b < e && ascii_space(s[b])) ++b;
    while (e > b && ascii_space(s[e - 1])) --e;
    s = s.substr(b, e - b);
}
}  // namespace

bool parse_int_fast(std::string_view s, int64_t& out) {
    trim(s);
    size_t i = 0, n = s.size();
    bool neg = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    if (i >= n || !digit(s[i])) return false;
    uint64_t v = 0;
    const uint64_t limit = neg ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
    for (; i < n; ++i) {
        char c = s[i];
        if (c == '_') {
            // One underscore, between two digits.
            if (i + 1 >= n || !digit(s[i + 1])) return false;
            continue;
        }
        if (!digit(c)) return false;
        uint64_t d = uint64_t(c - '0');
        if (v > (limit - d) / 10) return false;  // beyond int64: the interpreter says how
        v = v * 10 + d;
    }
    out = neg ? int64_t(0 - v) : int64_t(v);
    return true;
}

bool parse_double_fast(std::string_view s, double& out) {
    trim(s);
    size_t n = s.size(), i = 0;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    size_t int_digits = 0, frac_digits = 0;
    while (i < n && digit(s[i])) ++i, ++int_digits;
    if (i < n && s[i] == '.') {
        ++i;
        while (i < n && digit(s[i])) ++i, ++frac_digits;
    }
    if (int_digits + frac_digits == 0) return false;
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        size_t exp_digits = 0;
        while (i < n && digit(s[i])) ++i, ++exp_digits;
        if (!exp_digits) return false;
    }
    if (i != n) return false;
    const char* b = s.data();
    const char* e = b + n;
    if (*b == '+') ++b;  // from_chars takes no plus sign
    auto r = std::from_chars(b, e, out, std::chars_format::general);
    // Overflow and underflow go to the interpreter (inf, 0.0 or a subnormal, as it rounds).
    return r.ec == std::errc() && r.ptr == e;
}

}  // namespace qh7::arrow
