// flashwire against a simulated chip running our own bootloader: a real CPU
// executing from flash, a two-byte USART buffer, millisecond page writes and
// addresses above 64 KiB. The flash the chip ends up with is compared with the
// image byte for byte, since a bootloader that drops address bits would still
// confirm a verify that reads through the same fault.
#include "bench_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <regex>

namespace {

constexpr double PAGE_ERASE_AND_WRITE_S = 0.008;

struct FlashRun {
    const char* name;
    Chip chip;
    uint32_t baud;
    std::vector<uint32_t> changed_pages; // empty: a blank chip and a whole new image
    uint32_t image_size = 0;             // 0: the whole available flash
    uint32_t power_on_after_ms = 0;      // the host starts first, as when the board is reset late
};

const FlashRun RUNS[] = {
    {"atmega328p_full_flash_115200", ATMEGA328P, 115200, {}},
    {"atmega2560_full_flash_115200", ATMEGA2560, 115200, {}},
    {"atmega328p_few_pages_changed_115200", ATMEGA328P, 115200, {0, 101, 239}},
    {"atmega328p_full_flash_38400", ATMEGA328P, 38400, {}},
    // The bootloader misses the first init passes and wakes in the middle of
    // one; its first CRC check then cannot match, and only that one may fail.
    {"atmega328p_powered_on_after_the_host_started", ATMEGA328P, 115200, {}, 4096, 500},
};

void PrintTo(const FlashRun& run, std::ostream* out) {
    *out << run.name;
}

std::string hex5(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%05X", value);
    return text;
}

class FlashwireOnAvr : public testing::TestWithParam<FlashRun> {};

// The bench's options for the run; a run with changed pages starts from the
// image with those pages altered.
std::vector<std::string> bench_args_for(const FlashRun& run, const std::vector<uint8_t>& image,
                                        const std::string& dir) {
    std::vector<std::string> bench_args{"--power-on-after-ms",
                                        std::to_string(run.power_on_after_ms)};
    if (!run.changed_pages.empty()) {
        std::vector<uint8_t> before = image;
        for (uint32_t page : run.changed_pages)
            for (uint32_t i = 0; i < run.chip.page_size; ++i)
                before[page * run.chip.page_size + i] ^= 0x5A;
        write_file(dir + "/flash-in.bin", before);
        bench_args.insert(bench_args.end(), {"--flash-in", dir + "/flash-in.bin"});
    }
    return bench_args;
}

// What flashwire showed: the chip's figures, both passes up to the image's
// last address, the CRC check; elapsed receives the time it showed.
void expect_console(const std::string& text, const Chip& chip, size_t image_size,
                    std::smatch& elapsed) {
    std::string last = hex5(static_cast<uint32_t>(image_size) - 1) + " successful\n";
    EXPECT_NE(text.find("Target: " + std::string(chip.signature) + " "), std::string::npos) << text;
    EXPECT_NE(text.find("Buffer: " + std::to_string(chip.buffer_size) + " Byte\n"),
              std::string::npos);
    EXPECT_NE(text.find("Size available: " + std::to_string(chip.available) + " Byte\n"),
              std::string::npos);
    EXPECT_TRUE(std::regex_search(text, std::regex("Program [^\n]*" + last))) << text;
    EXPECT_TRUE(std::regex_search(text, std::regex("Verify [^\n]*" + last))) << text;
    EXPECT_TRUE(std::regex_search(text, elapsed,
                                  std::regex("\nCRC: o\\.k\\.\nElapsed time: ([0-9.]+) seconds\n")))
        << text;
}

TEST_P(FlashwireOnAvr, ProgramsAndVerifiesTheWholeImage) {
    const FlashRun& run = GetParam();
    const Chip& chip = run.chip;
    std::string dir = test_dir(run.name);

    std::vector<uint8_t> image = random_image(run.image_size ? run.image_size : chip.available, 11);
    const std::vector<std::string> bench_args = bench_args_for(run, image, dir);
    std::string hex = make_hex(image, dir, "image");

    Bench bench;
    ASSERT_TRUE(start_bench(bench, chip, run.baud, dir, bench_args)) << bench.process.seen;
    Process flashwire =
        spawn({FLASHWIRE_BIN, "/C1", "/B" + std::to_string(run.baud), "/P" + hex, "/V" + hex},
              {"FLASHWIRE_COM1=" + bench.pty});
    Ended host = wait_for(flashwire, 300000);
    Ended target = wait_for(bench.process, 10000);
    auto fields = report_fields(target.text);

    EXPECT_EQ(host.exit_code, 0) << host.text;
    std::smatch elapsed;
    expect_console(host.text, chip, image.size(), elapsed);

    EXPECT_EQ(fields["end"], "the bootloader started the application") << target.text;
    EXPECT_EQ(report_count(fields, "overruns"), 0u) << target.text;
    EXPECT_EQ(report_count(fields, "framing-errors"), 0u) << target.text;
    EXPECT_EQ(report_count(fields, "bytes-not-received"), 0u) << target.text;
    uint64_t pages =
        run.changed_pages.empty() ? image.size() / chip.page_size : run.changed_pages.size();
    if (run.power_on_after_ms) {
        EXPECT_GT(report_count(fields, "lost-power-off"), 0u) << target.text;
    }
    EXPECT_EQ(report_count(fields, "page-writes"), pages) << target.text;

    std::vector<uint8_t> flash = read_file(bench.dump);
    ASSERT_GE(flash.size(), image.size());
    size_t first_difference =
        std::mismatch(image.begin(), image.end(), flash.begin()).first - image.begin();
    EXPECT_EQ(first_difference, image.size())
        << "the flash differs from the image first at 0x" << std::hex << first_difference;

    // What a real line would take: every byte of both streams at 10 bits, and
    // the page erases and writes.
    double stream_bytes = 2 + escape_stream(image).size() + 2;
    double line_s = 2 * stream_bytes * 10 / run.baud + pages * PAGE_ERASE_AND_WRITE_S;
    std::cout << "[ timing ] " << run.name << ": flashwire wall " << host.wall_seconds
              << " s, Elapsed time " << (elapsed.size() > 1 ? elapsed[1].str() : "?")
              << " s, line-rate arithmetic " << line_s << " s; bench simulated "
              << fields["simulated-seconds"] << " s, behind real time "
              << fields["behind-real-time-seconds"] << " s\n";
}

INSTANTIATE_TEST_SUITE_P(Avr, FlashwireOnAvr, testing::ValuesIn(RUNS),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
