// Scratch folders and files of the C++ tests: made fresh in /tmp, removed with all they hold
// when the test that made them ends.
#pragma once
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

namespace qh7test {

struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/qh7-test.XXXXXX";
        if (!::mkdtemp(tmpl)) throw std::runtime_error("no scratch folder");
        path = tmpl;
    }
    ~TempDir() { [[maybe_unused]] int rc = std::system(("rm -rf '" + path + "'").c_str()); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string at(const std::string& rel) const { return path + "/" + rel; }
    // A file of the folder holding `bytes`: its path.
    std::string put(const std::string& rel, const std::string& bytes) const {
        std::ofstream(at(rel), std::ios::binary) << bytes;
        return at(rel);
    }
    void dir(const std::string& rel) const { ::mkdir(at(rel).c_str(), 0700); }
    bool has(const std::string& rel) const { return ::access(at(rel).c_str(), F_OK) == 0; }
    // How many entries the folder holds.
    size_t entries() const {
        size_t n = 0;
        if (DIR* d = ::opendir(path.c_str())) {
            while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
            ::closedir(d);
        }
        return n;
    }
};

// A file holding `bytes`, in a scratch folder of its own.
struct TempFile {
    TempDir dir;
    std::string path;
    explicit TempFile(const std::string& bytes) : path(dir.put("file", bytes)) {}
};

}  // namespace qh7test
