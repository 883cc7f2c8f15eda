// What the pipeline's C++ tests share: one scratch folder for the test program (removed when it
// ends), whether a path is there, and bytes held as the roads hold them.
#pragma once
#include <sys/stat.h>

#include <memory>
#include <string>

#include "common/test_scratch.hpp"
#include "pipeline/qh7/qh7_frames.hpp"

namespace qh7test {

inline const TempDir& scratch() {
    static TempDir dir;
    return dir;
}

inline bool exists(const std::string& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0;
}

inline qh7::pl::Held own(std::string s) {
    auto p = std::make_shared<std::string>(std::move(s));
    return qh7::pl::Held{*p, p};
}

}  // namespace qh7test
