// Work files: the scratch files and folders a run keeps beside the data it works on (an input
// read once into a file, a trial slice, the safe writer's temporary of an output, a decoded
// copy made to check an archive). Each is named ".qh7work.<pid>.<random><ending>" and
// holds a lock (flock) for as long as its run lives, so a later run tells the ones that a
// killed run left behind (their owner gone, their lock free) from those of runs still at work,
// and removes them. A work path is removed when its owner ends normally or by an error.
#pragma once
#include <string>
#include <string_view>

namespace qh7::io {

class WorkPath {
public:
    WorkPath() = default;
    // Creates a work file (mode 0600, open for reading and writing) or, with `folder`, a work
    // folder (mode 0700) in `dir` ("" for the current folder), locked, after sweeping what dead
    // runs left in `dir`. OSError(errno, dir) when it cannot be made there.
    static WorkPath create(const std::string& dir, std::string_view ending, bool folder = false);
    ~WorkPath() { remove(); }
    WorkPath(WorkPath&& o) noexcept;
    WorkPath& operator=(WorkPath&& o) noexcept;
    WorkPath(const WorkPath&) = delete;
    WorkPath& operator=(const WorkPath&) = delete;

    const std::string& path() const { return path_; }
    // The work file's descriptor (a folder's: open for reading, holding the lock).
    int fd() const { return fd_; }
    bool folder() const { return folder_; }
    explicit operator bool() const { return !path_.empty(); }
    // Removes the work path now (a folder with the files in it); errors are ignored.
    void remove() noexcept;
    // Hands the work path to the caller, who removes it: its lock ends, and its name (the
    // owner's process id) keeps it from other runs' sweeps while this process lives.
    std::string release() noexcept;

private:
    std::string path_;
    int fd_ = -1;
    bool folder_ = false;
};

// Creates a work file in `dir` ("" for the current folder) after sweeping what dead runs left
// there: a new name ending in `ending`, made with O_EXCL and permission `mode` (less the umask),
// open for reading and writing and locked. Returns the descriptor and sets `path`; OSError(errno,
// dir) when it cannot be made there. WorkPath::create makes its files so; the safe writer makes
// its temporaries so.
int create_work_file(const std::string& dir, std::string_view ending, unsigned mode, std::string& path);

// The room that a work name leaves for its ending within the longest file name (NAME_MAX).
inline constexpr size_t WORK_ENDING_ROOM = 255 - 32;

// Removes, from `dir`, the work files and folders whose run has ended without removing them.
// A folder is swept at most once per process; errors are ignored.
void sweep_work(const std::string& dir) noexcept;
// The same sweep, done every time it is called: after this process ended a child of its own
// that worked in `dir` (killed, it could not remove its work files).
void sweep_dead_work(const std::string& dir) noexcept;

// A new empty file as the interpreter's tempfile.mkstemp makes one: in `dir` ("" for the system's
// temporary folder), named `prefix`, 8 random characters of [a-z0-9_] and `suffix`, made with
// O_EXCL and mode 0600 (less nothing: the umask does not widen it), open for reading and
// writing. Returns the descriptor and sets `path` to the file's absolute name; OSError(errno,
// dir) when it cannot be made there. Unlike a work file it holds no lock and no sweep takes it:
// its maker removes it, or knows it by its name.
int make_temp_file(const std::string& dir, std::string_view prefix, std::string_view suffix, std::string& path);
// The same, closed again: the path of a new empty file.
std::string make_temp_path(const std::string& dir = "", std::string_view prefix = "tmp", std::string_view suffix = "");
// A new empty folder as tempfile.mkdtemp makes one (mode 0700, the same names): its absolute path.
std::string make_temp_folder(const std::string& dir = "", std::string_view prefix = "tmp", std::string_view suffix = "");
// The system's temporary folder, found as tempfile.gettempdir finds it: the first of $TMPDIR,
// $TEMP, $TMP, /tmp, /var/tmp, /usr/tmp and the working folder in which a file can be made, as an
// absolute path; found once per process. OSError(ENOENT) when there is none.
std::string system_temp_dir();
// The same folder found anew at each call, from the environment as it is now.
std::string find_temp_dir();
// A path made absolute and normal as os.path.abspath makes it (the working folder before a
// relative one; ".", ".." and repeated slashes resolved by name, links not followed).
std::string absolute_path(const std::string& path);

// The folder part of a path ("" when it has none), for placing work beside it.
std::string folder_of(const std::string& path);

}  // namespace qh7::io
