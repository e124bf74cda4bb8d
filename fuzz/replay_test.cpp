// Every committed corpus file, findings included, run through its fuzz
// target's body, so that the normal test suite keeps them as regressions.
#include "fuzz_targets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

// name is both the corpus subfolder and the test's name. body returns empty when every property
// holds.
struct Target {
    const char* name;
    std::string (*body)(const uint8_t*, size_t);
};

const Target TARGETS[] = {
    {"hex_reader", fuzz_hex_reader}, {"definition_file", fuzz_definition_file},
    {"options", fuzz_options},       {"protocol", fuzz_protocol},
    {"telnet", fuzz_telnet},
    {"elf_reader", fuzz_elf_reader}, {"srec_reader", fuzz_srec_reader},
};

// Makes Google Test print the target's name instead of the raw bytes of the struct.
void PrintTo(const Target& target, std::ostream* out) {
    *out << target.name;
}

class FuzzCorpus : public testing::TestWithParam<Target> {};

// A missing folder stops the test, and an empty folder fails it. Each file is read whole in binary
// mode, and every file is checked even after a failure, with its path shown.
TEST_P(FuzzCorpus, EveryCommittedInputKeepsItsProperties) {
    const Target& target = GetParam();
    const std::filesystem::path folder = std::filesystem::path(FUZZ_CORPUS_DIR) / target.name;
    ASSERT_TRUE(std::filesystem::is_directory(folder)) << folder;
    size_t replayed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::ifstream file(entry.path(), std::ios::binary);
        const std::vector<uint8_t> input{std::istreambuf_iterator<char>(file),
                                         std::istreambuf_iterator<char>()};
        EXPECT_EQ(target.body(input.data(), input.size()), "") << entry.path();
        ++replayed;
    }
    EXPECT_GT(replayed, 0u) << "no corpus in " << folder;
}

// The generated test names come from each target's name, so those names must be valid test names,
// which the underscores keep them.
INSTANTIATE_TEST_SUITE_P(Targets, FuzzCorpus, testing::ValuesIn(TARGETS),
                         [](const testing::TestParamInfo<Target>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
