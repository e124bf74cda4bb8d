// flashwire against our bootloader for a Cortex-M0, running in QEMU: another
// CPU, 1 KiB pages, flash that reads 0x00 when never written, and a bootloader
// that sits in the first pages instead of the last. The relay gives the UART
// the line time of a real one. The flash the chip ends up with is compared
// with the image byte for byte, and the bootloader's own pages with what they
// held before the run.
#include "qemu_board.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <regex>

namespace nrf51 {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t APP_AREA = FLASH_SIZE - APP_BASE;
// The firmware's own waits for its flash: a page erase, then a word write for
// every 4 bytes.
constexpr double PAGE_ERASE_S = 0.022;
constexpr double WORD_WRITE_S = 0.000046;
constexpr const char* APP_BANNER = "APP: started";

std::string hex5(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%05X", value);
    return text;
}

// The escaped stream for the image at APP_BASE: the bootloader's pages go out
// as gaps (FF), as flashwire sends every address from 0.
size_t stream_bytes(const Bytes& image) {
    size_t escaped =
        std::count_if(image.begin(), image.end(), [](uint8_t b) { return b == 0x13 || b == 0xA5; });
    return 2 + APP_BASE + image.size() + escaped + 2;
}

// Every address outside [from, to) still holds what it held before the run.
void expect_untouched_outside(const Bytes& before, const Bytes& after, uint32_t from, uint32_t to,
                              const fs::path& dir) {
    ASSERT_EQ(before.size(), FLASH_SIZE);
    ASSERT_EQ(after.size(), FLASH_SIZE)
        << "no flash dump after the run; QEMU said: " << support::read_file(dir / "qemu.txt");
    auto boot = std::mismatch(before.begin(), before.begin() + from, after.begin());
    EXPECT_EQ(boot.first, before.begin() + from)
        << "changed at 0x" << std::hex << (boot.first - before.begin());
    auto rest = std::mismatch(before.begin() + to, before.end(), after.begin() + to);
    EXPECT_EQ(rest.first, before.end())
        << "changed at 0x" << std::hex << (rest.first - before.begin());
}

struct FlashRun {
    const char* name;
    uint32_t baud;
    uint32_t image_size;
    bool one_wire = false;
    std::vector<uint32_t> changed_pages = {}; // empty: a blank application area
};

const FlashRun RUNS[] = {
    {"whole_application_area_115200", 115200, APP_AREA},
    {"few_pages_changed_115200", 115200, 24 * PAGE_SIZE, false, {0, 9, 23}},
    {"whole_image_38400", 38400, 8 * PAGE_SIZE},
    {"one_wire_115200", 115200, 16 * PAGE_SIZE, true},
};

void PrintTo(const FlashRun& run, std::ostream* out) {
    *out << run.name;
}

class FlashwireOnNrf51 : public testing::TestWithParam<FlashRun> {};

TEST_P(FlashwireOnNrf51, ProgramsVerifiesAndStartsTheApplication) {
    const FlashRun& run = GetParam();
    fs::path dir = test_dir(run.name);
    Bytes image = application_image(run.image_size, 22);
    Bytes preload;
    if (!run.changed_pages.empty()) {
        preload = image;
        for (uint32_t page : run.changed_pages)
            for (uint32_t i = 0; i < PAGE_SIZE; ++i)
                preload[page * PAGE_SIZE + i] ^= 0x5A;
    }
    fs::path hex = make_hex(image, APP_BASE, dir, "image");

    Board board(dir, {run.baud, run.one_wire}, preload);
    ASSERT_EQ(board.failure(), "");
    Bytes before = board.dump_flash("before.bin");
    ASSERT_FALSE(before.empty());
    Bytes boot = read_bytes(NRF51_BOOT_BIN);
    ASSERT_TRUE(std::equal(boot.begin(), boot.end(), before.begin()))
        << "the bootloader is not at address 0 before the run";

    HostRun host = run_flashwire(board, run.baud, {"/P" + hex.string(), "/V" + hex.string()}, dir);
    bool app_started = board.target_sent(APP_BANNER, 5);
    Bytes after = board.dump_flash("after.bin");
    auto relay = board.finish();

    EXPECT_EQ(host.exit_code, 0) << host.output;
    EXPECT_NE(host.output.find(run.one_wire ? "Connected (One wire)\n" : "Connected\n"),
              std::string::npos)
        << host.output;
    EXPECT_NE(host.output.find("Buffer: 1024 Byte\n"), std::string::npos) << host.output;
    EXPECT_NE(host.output.find("Size available: 262144 Byte\n"), std::string::npos);
    std::string last = hex5(APP_BASE + run.image_size - 1) + " successful\n";
    EXPECT_TRUE(std::regex_search(host.output, std::regex("Program [^\n]*" + last))) << host.output;
    EXPECT_TRUE(std::regex_search(host.output, std::regex("Verify [^\n]*" + last))) << host.output;
    std::smatch elapsed;
    EXPECT_TRUE(std::regex_search(host.output, elapsed,
                                  std::regex("\nCRC: o\\.k\\.\nElapsed time: ([0-9.]+) seconds\n")))
        << host.output;
    EXPECT_TRUE(app_started) << "the application did not start after the exit command";

    EXPECT_EQ(relay["host-baud"], std::to_string(run.baud));
    EXPECT_EQ(relay["wrong-line-bytes"], "0");
    EXPECT_EQ(relay["echoed-bytes"], run.one_wire ? relay["host-bytes"] : "0");

    ASSERT_EQ(after.size(), FLASH_SIZE)
        << "no flash dump after the run; QEMU said: " << support::read_file(dir / "qemu.txt");
    auto difference = std::mismatch(image.begin(), image.end(), after.begin() + APP_BASE);
    EXPECT_EQ(difference.first, image.end())
        << "the flash differs from the image first at 0x" << std::hex
        << (APP_BASE + (difference.first - image.begin()));
    expect_untouched_outside(before, after, APP_BASE, APP_BASE + run.image_size, dir);

    // What a real line and flash would take: both streams at 10 bits a byte,
    // and an erase and the word writes for every page of the image.
    double line_s = 2.0 * stream_bytes(image) * 10 / run.baud;
    double flash_s = run.image_size / PAGE_SIZE * PAGE_ERASE_S + run.image_size / 4 * WORD_WRITE_S;
    std::cout << "[ timing ] " << run.name << ": flashwire wall " << host.wall_seconds
              << " s, Elapsed time " << (elapsed.size() > 1 ? elapsed[1].str() : "?") << " s, line "
              << line_s << " s + flash " << flash_s << " s = " << line_s + flash_s << " s\n";
}

INSTANTIATE_TEST_SUITE_P(Nrf51, FlashwireOnNrf51, testing::ValuesIn(RUNS),
                         [](const auto& info) { return std::string(info.param.name); });

// Runs that must fail. The relay counts the flipped byte from the target's
// first answer on, so the wake-up's length does not move it by more than the
// host's lead of about one tick; the positions lie well inside the data.
// None may start the application: the closing sequence ends a cut-off
// program stream as its own end would, and only the CRC check after the
// streams tells them apart.
struct FaultRun {
    const char* name;
    uint32_t address; // where the image starts
    int64_t flip_byte;
    bool verify;
    const char* final_message;
    uint32_t may_write_up_to; // the run may change [APP_BASE, this)
};

constexpr uint32_t FAULT_IMAGE_SIZE = 16 * PAGE_SIZE;
constexpr int64_t PROGRAM_STREAM = 2 + APP_BASE + FAULT_IMAGE_SIZE + 2;

constexpr uint32_t FAULT_IMAGE_END = APP_BASE + FAULT_IMAGE_SIZE;

const FaultRun FAULTS[] = {
    // Refused at its first block in the bootloader's pages: nothing written.
    {"image_reaching_into_the_bootloader", APP_BASE - PAGE_SIZE, -1, true, "Program-Error",
     APP_BASE},
    {"byte_flipped_in_the_program_stream", APP_BASE, 8000, true, "Verify-Error", FAULT_IMAGE_END},
    {"byte_flipped_in_the_program_stream_without_verify", APP_BASE, 8000, false, "CRC-Error",
     FAULT_IMAGE_END},
    {"byte_flipped_in_the_verify_stream", APP_BASE, PROGRAM_STREAM + 8000, true, "Verify-Error",
     FAULT_IMAGE_END},
};

void PrintTo(const FaultRun& run, std::ostream* out) {
    *out << run.name;
}

class FlashwireOnNrf51Fails : public testing::TestWithParam<FaultRun> {};

TEST_P(FlashwireOnNrf51Fails, EndsInAFailureKeepsTheBootloaderAndStartsNothing) {
    const FaultRun& run = GetParam();
    fs::path dir = test_dir(run.name);
    // The flip lands in the random bytes after the application, which hold
    // no byte that it could turn into one the stream escapes: it changes one
    // data byte and nothing else.
    Bytes image = application_image(FAULT_IMAGE_SIZE, 23, true);
    fs::path hex = make_hex(image, run.address, dir, "image");

    Board board(dir, {115200, false, run.flip_byte});
    ASSERT_EQ(board.failure(), "");
    Bytes before = board.dump_flash("before.bin");
    std::vector<std::string> options{"/P" + hex.string()};
    if (run.verify) options.push_back("/V" + hex.string());
    HostRun host = run_flashwire(board, 115200, options, dir);
    // The application would have started within the host's last 3 ticks.
    bool app_started = board.target_sent(APP_BANNER, 0.5);
    Bytes after = board.dump_flash("after.bin");
    auto relay = board.finish();

    EXPECT_EQ(host.exit_code, 1) << host.output;
    EXPECT_FALSE(app_started) << "a failed run started the application";
    EXPECT_NE(host.output.find(std::string("\n") + run.final_message + "\n"), std::string::npos)
        << host.output;
    EXPECT_EQ(host.output.find("CRC: o.k."), std::string::npos) << host.output;
    if (run.flip_byte >= 0) {
        EXPECT_NE(relay["flipped"], "none");
    }
    expect_untouched_outside(before, after, APP_BASE, run.may_write_up_to, dir);
}

INSTANTIATE_TEST_SUITE_P(Nrf51, FlashwireOnNrf51Fails, testing::ValuesIn(FAULTS),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace nrf51
