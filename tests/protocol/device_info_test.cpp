/*
 * Checks the device information exchange, in which the host sends four two-byte requests of lead
 * byte and code. The scripted fake target answers each request with a frame of 0xA8, a length that
 * counts itself and the value bytes, the value big-endian, and 0xAA. Each test scripts answers
 * with script_target, runs read_info once and then compares the console text, the bytes sent and
 * the sizes left in run.target. Looping tests call start_fake_run before each case so every case
 * starts with a fresh console, wire log and target record. The last test places a definition file
 * beside the program path to supply the target's name.
 */
#include "protocol/protocol.h"
#include "support/fake_platform.h"
#include "support/run_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

namespace {

using ReadDeviceInfo = RunTest;

// The exchange as the main sequence asks for it, names from the target list.
DeviceInfoRead read_info(RunContext& run) {
    // Passes the run's own link, target record and console, so the tests read every result from
    // run afterwards.
    return read_device_info(run.link, run.target, target_namer(run), run.console);
}

// The default program path of the fake platform, with "DEF" for its last three characters.
const std::string NO_DEF_FILE = "/nonexistent/dir/flashwDEF";

// One answer for each request; std::nullopt leaves the request unanswered.
struct Answers {
    // The defaults give version 0x0105, shown as V1.5, and signature 0x123456. Because the length
    // byte counts itself, A8 03 carries two value bytes and A8 04 carries three.
    std::optional<fake::Bytes> version = fake::Bytes{0xA8, 0x03, 0x01, 0x05, 0xAA};
    std::optional<fake::Bytes> signature = fake::Bytes{0xA8, 0x04, 0x12, 0x34, 0x56, 0xAA};
    // 0x0100 is 256 for the buffer, and 0x008000 is 32768 for the available size.
    std::optional<fake::Bytes> buffer = fake::Bytes{0xA8, 0x03, 0x01, 0x00, 0xAA};
    std::optional<fake::Bytes> available = fake::Bytes{0xA8, 0x04, 0x00, 0x80, 0x00, 0xAA};
};

// Registers one scripted reply for each answer that is present, keyed on the two bytes of its
// request; a missing answer registers nothing, so that request meets silence.
void script_target(const Answers& answers) {
    const std::pair<uint8_t, const std::optional<fake::Bytes>*> requests[] = {
        {CMD_GET_VERSION, &answers.version},
        {CMD_GET_SIGNATURE, &answers.signature},
        {CMD_GET_BUFFER_SIZE, &answers.buffer},
        {CMD_GET_AVAILABLE_SIZE, &answers.available},
    };
    for (const auto& [code, answer] : requests)
        if (answer->has_value()) fake::peer_on({LEAD_BYTE, code}, **answer);
}

// The default answers pass through in order: version, signature, buffer size, available size.
TEST_F(ReadDeviceInfo, AllFourAnswers) {
    script_target({});
    EXPECT_EQ(read_info(run), DeviceInfoRead::complete);
    // No definition file exists at the fake default path, so the name slot shows the path that was
    // looked up.
    EXPECT_EQ(fake::console(), "Bootloader V1.5\n"
                               "Target: 123456 " +
                                   NO_DEF_FILE +
                                   "\n"
                                   "Buffer: 256 Byte\n"
                                   "Size available: 32768 Byte\n");
    EXPECT_EQ(fake::hex(fake::sent()), "A5 00 A5 02 A5 01 A5 03");
    // The sizes must land in run.target as well as on the console.
    EXPECT_EQ(run.target.buffer_size, 256);
    EXPECT_EQ(run.target.available_size, 0x8000u);
}

TEST_F(ReadDeviceInfo, VersionFormats) {
    // Major and minor are printed in hex: 0x010203 splits into 102 and the low byte 3. A silent
    // target reads as -1 and a lone 0xAB as -2, which print as FFFFFFFF.FF and FFFFFFFF.FE.
    const std::vector<std::pair<std::optional<fake::Bytes>, std::string>> cases = {
        {fake::Bytes{0xA8, 0x03, 0x02, 0x0A, 0xAA}, "Bootloader V2.A\n"},
        {fake::Bytes{0xA8, 0x04, 0x01, 0x02, 0x03, 0xAA}, "Bootloader V102.3\n"},
        {fake::Bytes{0xA8, 0x01, 0xAA}, "Bootloader V0.0\n"},
        {std::nullopt, "Bootloader VFFFFFFFF.FF\n"},
        {fake::Bytes{0xAB}, "Bootloader VFFFFFFFF.FE\n"},
    };
    for (const auto& [answer, line] : cases) {
        SCOPED_TRACE(line);
        // Resets the fake platform and the run, so replies and console text from the previous case
        // do not carry over.
        start_fake_run(run);
        Answers answers;
        answers.version = answer;
        script_target(answers);
        // The version is never a reason to stop.
        EXPECT_EQ(read_info(run), DeviceInfoRead::complete);
        // Only the version line is compared; the lines after it come from the other, default
        // answers.
        EXPECT_EQ(fake::console().substr(0, line.size()), line);
    }
}

// One scripted variation, with the expected result, the console's final line, the sizes left in
// run.target and the exact request bytes sent.
struct FailureCase {
    const char* name;
    Answers answers;
    DeviceInfoRead expected;
    std::string last_line;
    uint16_t buffer_size;
    uint32_t available_size;
    const char* sent;
};

// Each helper changes one answer and keeps the other three at their defaults.
Answers with_signature(std::optional<fake::Bytes> bytes) {
    Answers answers;
    answers.signature = std::move(bytes);
    return answers;
}
Answers with_buffer(std::optional<fake::Bytes> bytes) {
    Answers answers;
    answers.buffer = std::move(bytes);
    return answers;
}
Answers with_available(std::optional<fake::Bytes> bytes) {
    Answers answers;
    answers.available = std::move(bytes);
    return answers;
}

TEST_F(ReadDeviceInfo, AnswersThatAreNotPlainValues) {
    // Silence on the signature, buffer size or available size stops the exchange as unusable right
    // after that request. A lone 0xAB there reads as -2 and the exchange goes on, except for the
    // available size. The buffer size is 16-bit, so -2 is stored as 0xFFFE and 65536 as 0. The
    // available size is accepted up to 0x40000; 0x40001 is refused, leaving 0 and printing no size
    // line.
    const std::vector<FailureCase> cases = {
        {"silent signature", with_signature(std::nullopt), DeviceInfoRead::unusable,
         "Bootloader V1.5\n", 0, 0, "A5 00 A5 02"},
        {"signature protocol error", with_signature(fake::Bytes{0xAB}), DeviceInfoRead::complete,
         "Size available: 32768 Byte\n", 256, 0x8000, "A5 00 A5 02 A5 01 A5 03"},
        {"silent buffer size", with_buffer(std::nullopt), DeviceInfoRead::unusable,
         "Target: 123456 " + NO_DEF_FILE + "\n", 0, 0, "A5 00 A5 02 A5 01"},
        {"buffer size protocol error", with_buffer(fake::Bytes{0xAB}), DeviceInfoRead::complete,
         "Size available: 32768 Byte\n", 0xFFFE, 0x8000, "A5 00 A5 02 A5 01 A5 03"},
        {"buffer of 65536", with_buffer(fake::Bytes{0xA8, 0x04, 0x01, 0x00, 0x00, 0xAA}),
         DeviceInfoRead::complete, "Size available: 32768 Byte\n", 0, 0x8000,
         "A5 00 A5 02 A5 01 A5 03"},
        {"silent available size", with_available(std::nullopt), DeviceInfoRead::unusable,
         "Buffer: 256 Byte\n", 256, 0, "A5 00 A5 02 A5 01 A5 03"},
        {"available 0x40000", with_available(fake::Bytes{0xA8, 0x04, 0x04, 0x00, 0x00, 0xAA}),
         DeviceInfoRead::complete, "Size available: 262144 Byte\n", 256, 0x40000,
         "A5 00 A5 02 A5 01 A5 03"},
        {"available 0x40001", with_available(fake::Bytes{0xA8, 0x04, 0x04, 0x00, 0x01, 0xAA}),
         DeviceInfoRead::unusable, "Buffer: 256 Byte\n", 256, 0, "A5 00 A5 02 A5 01 A5 03"},
        {"available 0", with_available(fake::Bytes{0xA8, 0x01, 0xAA}), DeviceInfoRead::complete,
         "Size available: 0 Byte\n", 256, 0, "A5 00 A5 02 A5 01 A5 03"},
        {"available protocol error", with_available(fake::Bytes{0xAB}), DeviceInfoRead::unusable,
         "Buffer: 256 Byte\n", 256, 0, "A5 00 A5 02 A5 01 A5 03"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_fake_run(run);
        script_target(c.answers);
        EXPECT_EQ(read_info(run), c.expected);
        const std::string console = fake::console();
        // Guards the subtraction below, which would wrap around if the console were shorter than
        // the expected line.
        ASSERT_GE(console.size(), c.last_line.size());
        EXPECT_EQ(console.substr(console.size() - c.last_line.size()), c.last_line);
        EXPECT_EQ(run.target.buffer_size, c.buffer_size);
        EXPECT_EQ(run.target.available_size, c.available_size);
        EXPECT_EQ(fake::hex(fake::sent()), c.sent);
    }
}

TEST_F(ReadDeviceInfo, ShownLines) {
    // Values are printed as read: a protocol error in the signature shows FFFFFFFE, and a small
    // signature keeps six digits with leading zeros. The buffer line shows the full value even
    // where the 16-bit field cannot hold it.
    const std::vector<std::pair<Answers, std::string>> cases = {
        {with_signature(fake::Bytes{0xAB}), "Target: FFFFFFFE " + NO_DEF_FILE + "\n"},
        {with_signature(fake::Bytes{0xA8, 0x04, 0x00, 0x00, 0x7F, 0xAA}),
         "Target: 00007F " + NO_DEF_FILE + "\n"},
        {with_buffer(fake::Bytes{0xAB}), "Buffer: -2 Byte\n"},
        {with_buffer(fake::Bytes{0xA8, 0x04, 0x01, 0x00, 0x00, 0xAA}), "Buffer: 65536 Byte\n"},
    };
    for (const auto& [answers, line] : cases) {
        SCOPED_TRACE(line);
        start_fake_run(run);
        script_target(answers);
        // The result is ignored here; only the console text is checked.
        read_info(run);
        EXPECT_NE(fake::console().find(line), std::string::npos) << fake::console();
    }
}

std::string fixture_dir() {
    // The directory is created if needed and stays between tests.
    const std::string dir = std::string(FLASHWIRE_TEST_TMP) + "/target-names";
    std::filesystem::create_directories(dir);
    return dir;
}

TEST_F(ReadDeviceInfo, NameFromTheDefinitionFile) {
    const std::string dir = fixture_dir();
    run.program_path = dir + "/board.bin";
    // Same stem as the program, with DEF in place of bin. The line maps signature 123456 to the
    // name BoardA.
    std::ofstream(dir + "/board.DEF") << "123456 : BoardA\n";
    script_target({});
    EXPECT_EQ(read_info(run), DeviceInfoRead::complete);
    EXPECT_NE(fake::console().find("Target: 123456 BoardA\n"), std::string::npos)
        << fake::console();
    // Removed so that later runs against the same directory find no definition file.
    std::filesystem::remove(dir + "/board.DEF");
}

} // namespace
