// Writing a file so that its final name only ever holds complete contents.
//
// TempFile creates a hidden file with a unique name beside the target (a random suffix,
// O_EXCL, so concurrent writers of one target never collide), takes the bytes, and renames
// itself over the target on commit(). Not committed, it unlinks itself when it goes out of
// scope, so a failed write leaves neither a partial target nor a stray temporary. The final
// file gets mode 0666 less the process umask, like any newly created file. Every error is an
// OSError naming the target (the temporary name is an internal detail).
#pragma once
#include <string>
#include <string_view>

namespace qh7::io {

class TempFile {
public:
    // Creates the temporary beside `target`; OSError(errno, target) when that fails
    // (a missing folder, no permission).
    explicit TempFile(std::string target);
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&&) = delete;

    // Appends bytes (retrying short writes and EINTR).
    void write(std::string_view data);
    // The descriptor, for callers that write by other means; -1 after commit or discard.
    int fd() const { return fd_; }
    // Flushes to stable storage before the rename when `durable`; closes and renames over the
    // target. On failure the temporary is removed and the target is left as it was.
    void commit(bool durable = false);
    // Closes and removes the temporary now (the destructor does the same when not committed).
    void discard() noexcept;
    bool committed() const { return committed_; }
    const std::string& target() const { return target_; }

private:
    std::string target_, temp_;
    int fd_ = -1;
    bool committed_ = false;
};

// One-shot form: the whole of `data` replaces `target`, or nothing changes.
void write_atomic(const std::string& target, std::string_view data, bool durable = false);

}  // namespace qh7::io
