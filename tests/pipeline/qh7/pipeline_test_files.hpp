// What the pipeline's C++ tests share: one scratch folder for the test program (removed when it
// ends), whether a path is there, bytes held as the roads hold them, and the module's side of a
// road.
#pragma once
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "common/test_scratch.hpp"
#include "pipeline/qh7/qh7.hpp"
#include "pipeline/qh7/qh7_frames.hpp"
#include "pipeline/qh7/qh7_road.hpp"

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

// The module's own functions as a road takes them (xz RAW bodies, the trailer), the report's
// lines kept; `raw_broken`: a RAW body decodes to something else.
class FakeRoad : public qh7::pl::RoadOps {
public:
    std::vector<std::string> said;
    std::string input_name = "in.txt";
    uint8_t id = 0;  // the codec id of the road's domain
    bool raw_broken = false;
    int raw_bodies = 0;
    std::string raw_body(const qh7::pl::Held& source) override {
        ++raw_bodies;
        return qh7::pl::backend_compress(source.bytes, qh7::pl::B_XZ, qh7::pl::Preset{});
    }
    bool raw_decodes(std::string_view body, const qh7::pl::Held& source) override {
        return !raw_broken && qh7::pl::backend_decompress(body, qh7::pl::B_XZ, qh7::pl::MAX_BACKEND_OUT) == source.bytes;
    }
    qh7::pl::Held with_integrity(const std::string& container, const qh7::pl::Held& source) override {
        return own(qh7::pl::append_integrity(container, source.bytes));
    }
    uint8_t codec_id() override { return id; }
    std::string name() override { return input_name; }
    void say(const std::string& line) override { said.push_back(line); }
};

}  // namespace qh7test
