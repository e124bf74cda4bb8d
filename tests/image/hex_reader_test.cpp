/*
 * Exercises the Intel HEX loader through load_hex_file and its digit parser parse_hex_digits. Most
 * cases pass through load_text, which resets the fake platform, allocates a fresh image, writes
 * the text to a fixture file and loads it, so no console output or image byte carries over from an
 * earlier case. Each result is then checked three ways: the whole image against a 0xFF-filled
 * buffer with the expected spans copied in, the highest address reported, and the console text.
 * The last test loads files written by the objcopy tool as an independent encoder.
 */
#include "image/hex_reader.h"
#include "image/image.h"
#include "support/fake_platform.h"
#include "support/hex_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

using fake::Bytes;

// Bytes expected at one image offset; a case lists its spans in file order, so copying them in
// turn reproduces overwrites.
struct Span {
    uint32_t offset;
    Bytes bytes;
};

Bytes repeated(size_t count, uint8_t value) {
    return Bytes(count, value);
}

// Byte i holds i cut to eight bits, so counting(255) runs 0 to 254 and a long record has a
// distinct value at each offset.
Bytes counting(size_t count) {
    Bytes bytes(count);
    for (size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<uint8_t>(i);
    return bytes;
}

// The next search starts after the inserted text, so a replacement that itself contains from is
// not matched again, such as a line end replaced by blanks and a CRLF.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Empty when the image holds the expected bytes, else where it first differs.
std::string image_difference(const ImageBuffer& buffer, const Bytes& expected) {
    const Bytes& actual = buffer.bytes;
    // Comparing sizes first keeps the byte loop from indexing past the shorter buffer.
    if (actual.size() != expected.size())
        return "image size " + std::to_string(actual.size()) + ", expected " +
               std::to_string(expected.size());
    for (size_t i = 0; i < actual.size(); ++i) {
        if (actual[i] != expected[i]) {
            // Eighty characters hold this message even with a 16-digit offset.
            char text[80];
            std::snprintf(text, sizeof text, "offset 0x%zX holds 0x%02X, expected 0x%02X", i,
                          actual[i], expected[i]);
            return text;
        }
    }
    return "";
}

// A fresh image of the given size and a fresh console, then the text loaded.
HexLoad load_text(ImageBuffer& buffer, const std::string& file, const std::string& text,
                  uint32_t size, uint32_t& highest, std::string& path) {
    // Clearing the fake platform first means the console check after the load sees only this
    // load's output.
    fake::reset();
    buffer = ImageBuffer{};
    EXPECT_TRUE(allocate_image(buffer, size));
    path = write_fixture(file, text);
    // The sentinel shows the loader writes highest on every successful path; the empty-image case
    // expects it back as 0.
    highest = 0xDEADBEEF;
    return load_hex_file(buffer, path, highest);
}

TEST(HexReader, LoadsRecordsIntoTheImage) {
    ImageBuffer buffer;
    struct Case {
        const char* what;
        std::string text;
        uint32_t size;
        std::vector<Span> stored; // in file order: later spans overwrite earlier ones
        // Address of the highest byte written, the maximum over all records rather than the last
        // one: in the overwrite case, 4 bytes at 0x10 end at 0x13 and the later 2 bytes at 0x11
        // end at 0x12, so 0x13 remains.
        uint32_t highest;
    };
    // Sixteen bytes, so a record at 0xFFF0 ends exactly on 0xFFFF and one at 0xFFEF ends on
    // 0xFFFE, the two sides of the carry rule: after a record reaching 0xFFFF, the next offset 0
    // lands at 0x10000; 4 bytes at 0xFFFE fill 0xFFFE to 0x10001 and the next offset 2 lands at
    // 0x10002.
    const Bytes b16 = repeated(16, 0x11);
    // Three thousand blanks after a record must be ignored, whereas the bad-file test rejects a
    // non-blank character 600 blanks after a 255-byte record.
    const std::string long_blanks(3000, ' ');
    const Case cases[] = {
        {"one data record", ":0400000001020304F2\n", 0x40000, {{0, {1, 2, 3, 4}}}, 3},
        {"lower-case digits", ":02001000abcd76\n", 0x40000, {{0x10, {0xAB, 0xCD}}}, 0x11},
        {"CRLF line ends, no line feed after the last line",
         ":0400000001020304F2\r\n:02001000abcd76",
         0x40000,
         {{0, {1, 2, 3, 4}}, {0x10, {0xAB, 0xCD}}},
         0x11},
        {"segment 0x1000 moves later records to 0x10000",
         ":020000021000EC\n" + data_record(0, {0x55}),
         0x40000,
         {{0x10000, {0x55}}},
         0x10000},
        {"segment 0x0800 adds nothing to later records",
         ":020000020800F4\n" + data_record(0, {0x55}),
         0x40000,
         {{0, {0x55}}},
         0},
        {"linear address 3 moves later records to 0x30000",
         hex_record(0x04, 0, {0x00, 0x03}) + data_record(0x1234, {0x66}),
         0x40000,
         {{0x31234, {0x66}}},
         0x31234},
        {"a record ending at 0xFFFF carries the next record into the next page",
         data_record(0xFFF0, b16) + data_record(0, {0x22}),
         0x40000,
         {{0xFFF0, b16}, {0x10000, {0x22}}},
         0x10000},
        {"a record ending at 0xFFFE carries nothing",
         data_record(0xFFEF, b16) + data_record(0xFFFF, {0x22}),
         0x40000,
         {{0xFFEF, b16}, {0xFFFF, {0x22}}},
         0xFFFF},
        {"the same fits a flash of 0x10000 bytes",
         data_record(0xFFEF, b16) + data_record(0xFFFF, {0x22}),
         0x10000,
         {{0xFFEF, b16}, {0xFFFF, {0x22}}},
         0xFFFF},
        {"a record running past 0xFFFF goes on into the next page",
         data_record(0xFFFE, {1, 2, 3, 4}) + data_record(0x0002, {9}),
         0x40000,
         {{0xFFFE, {1, 2, 3, 4}}, {0x10002, {9}}},
         0x10002},
        {"a later record overwrites an earlier one",
         data_record(0x10, {1, 2, 3, 4}) + data_record(0x11, {9, 9}),
         0x40000,
         {{0x10, {1, 2, 3, 4}}, {0x11, {9, 9}}},
         0x13},
        {"records after an end-of-file record still load",
         data_record(0, {1}) + ":00000001FF\n" + data_record(5, {7}),
         0x40000,
         {{0, {1}}, {5, {7}}},
         5},
        {"an end-of-file record alone gives an empty image", ":00000001FF\r\n", 0x40000, {}, 0},
        {"start address records are skipped",
         hex_record(0x03, 0, {0, 0, 0x38, 0}) + hex_record(0x05, 0, {0, 0, 0, 0xCD}) +
             data_record(0x20, {1}),
         0x40000,
         {{0x20, {1}}},
         0x20},
        {"lines that are not records are skipped",
         "\n\r\n" + data_record(1, {1}) + "trailing text\n" + std::string(5000, 'x') + "\n" +
             data_record(2, {2}) + "\x1A",
         0x40000,
         {{1, {1}}, {2, {2}}},
         2},
        {"a byte-order mark and indented records lose nothing",
         "\xEF\xBB\xBF" + hex_record(0x04, 0, {0x00, 0x01}) + "  " + data_record(2, {9}) + "\t" +
             data_record(3, {8}),
         0x40000,
         {{0x10002, {9, 8}}},
         0x10003},
        {"a 255-byte record followed by many blanks",
         replace_all(data_record(0, counting(255)), "\n", " \t" + long_blanks + "\r\n"),
         0x40000,
         {{0, counting(255)}},
         254},
        {"a record ending at the end of the flash fits",
         data_record(0x7FF0, b16),
         0x8000,
         {{0x7FF0, b16}},
         0x7FFF},
    };
    // For each case the expected image starts as all 0xFF, the value the loader leaves in
    // unwritten bytes, and the stored spans are copied over it in order.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t highest;
        std::string path;
        EXPECT_EQ(load_text(buffer, "load_ok.hex", c.text, c.size, highest, path), HexLoad::ok);
        Bytes expected(c.size, 0xFF);
        for (const auto& span : c.stored)
            std::copy(span.bytes.begin(), span.bytes.end(), expected.begin() + span.offset);
        EXPECT_EQ(image_difference(buffer, expected), "");
        EXPECT_EQ(highest, c.highest);
        // A successful load prints nothing.
        EXPECT_EQ(fake::console(), "");
    }
}

// Records landing outside the allocated image give too_large: 16 bytes at 0x7FF1 end at 0x8000,
// one past an image of 0x8000 bytes; linear address 0xFFFF plus offset 0xFFFF plus 16 would exceed
// 32 bits; and a good first record does not save the file.
TEST(HexReader, RefusesRecordsBeyondTheFlash) {
    ImageBuffer buffer;
    struct Case {
        const char* what;
        std::string text;
        uint32_t size;
    };
    const Case cases[] = {
        {"one byte past the end", data_record(0x7FF1, repeated(16, 0x11)), 0x8000},
        {"a carry into a page the flash lacks",
         data_record(0xFFF0, repeated(16, 0x11)) + data_record(0, {1}), 0x10000},
        {"an address at 0x08000000", hex_record(0x04, 0, {0x08, 0x00}) + data_record(0, {1}),
         0x40000},
        {"an address at 1 MiB", hex_record(0x04, 0, {0x00, 0x10}) + data_record(0, {1}), 0x40000},
        {"the highest linear address, where 32 bits would wrap",
         hex_record(0x04, 0, {0xFF, 0xFF}) + data_record(0xFFFF, repeated(16, 0x11)), 0x40000},
        {"a good record before the one that does not fit",
         data_record(0, {1}) + data_record(0x8000, {2}), 0x8000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t highest;
        std::string path;
        EXPECT_EQ(load_text(buffer, "too_large.hex", c.text, c.size, highest, path),
                  HexLoad::too_large);
        // The caller ends the run with its own message.
        EXPECT_EQ(fake::console(), "");
    }
}

// Malformed records give bad_record with the 1-based line of the offending record, counting blank
// lines, and files with no record at all give no_records, each with one console line naming the
// file.
TEST(HexReader, ReportsFilesThatCannotBeLoaded) {
    ImageBuffer buffer;
    struct Case {
        const char* what;
        std::string text;
        HexLoad result;
        const char* message; // @ stands for the file name
    };
    // A valid 4-byte record ending in CRLF, placed before the broken line so the reported line
    // number moves past 1.
    const std::string good = ":0400000001020304F2\r\n";
    const Case cases[] = {
        {"count not hex", good + "\r\n:0G00000001\r\n", HexLoad::bad_record,
         "File @: bad record in line 3 !\n"},
        {"offset not hex", ":04000G0001020304F2\n", HexLoad::bad_record,
         "File @: bad record in line 1 !\n"},
        {"type not hex", ":040000x001020304F2\n", HexLoad::bad_record,
         "File @: bad record in line 1 !\n"},
        {"data pair not hex", good + ":04000000010z0304F2\n", HexLoad::bad_record,
         "File @: bad record in line 2 !\n"},
        {"a zero byte inside the data", good + std::string(":04000000\0\0", 11) + "020304F2\n",
         HexLoad::bad_record, "File @: bad record in line 2 !\n"},
        {"data pairs run out before the count", ":0400000001\n", HexLoad::bad_record,
         "File @: bad record in line 1 !\n"},
        {"count one more than the pairs", ":0500000001020304F2\n", HexLoad::bad_record,
         "File @: bad record in line 1 !\n"},
        {"checksum missing", ":0400000001020304\n", HexLoad::bad_record,
         "File @: bad record in line 1 !\n"},
        {"checksum half there", ":0400000001020304F\n", HexLoad::bad_record,
         "File @: bad record in line 1 !\n"},
        {"checksum wrong", "\n" + good + ":0400000001020304F3\n", HexLoad::bad_record,
         "File @: bad record in line 3 !\n"},
        {"record type 06", hex_record(0x06, 0, {}), HexLoad::bad_record,
         "File @: bad record in line 1 !\n"},
        {"segment record with one byte", hex_record(0x02, 0, {0x10}), HexLoad::bad_record,
         "File @: bad record in line 1 !\n"},
        {"linear address record with three bytes", hex_record(0x04, 0, {0, 1, 2}),
         HexLoad::bad_record, "File @: bad record in line 1 !\n"},
        {"text after the checksum", ":0400000001020304F2 x\n", HexLoad::bad_record,
         "File @: bad record in line 1 !\n"},
        {"a second record on the same line", ":0400000001020304F2:00000001FF\n",
         HexLoad::bad_record, "File @: bad record in line 1 !\n"},
        {"text far after the longest record",
         replace_all(data_record(0, counting(255)), "\n", std::string(600, ' ') + "x\n"),
         HexLoad::bad_record, "File @: bad record in line 1 !\n"},
        {"a bad record after an end-of-file record", ":00000001FF\n:00000001FE\n",
         HexLoad::bad_record, "File @: bad record in line 2 !\n"},
        {"an empty file", "", HexLoad::no_records, "File @: no records found !\n"},
        {"text only", "hello\r\n\r\nworld", HexLoad::no_records, "File @: no records found !\n"},
        {"a binary file",
         std::string("\x7F"
                     "ELF\x02\x01\x01\0\0\n\0\xFF",
                     12),
         HexLoad::no_records, "File @: no records found !\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t highest;
        std::string path;
        // Every case uses a 0x40000 image, so no failure here comes from size.
        EXPECT_EQ(load_text(buffer, "bad.hex", c.text, 0x40000, highest, path), c.result);
        // The @ in the expected message is replaced with the fixture path write_fixture returned.
        EXPECT_EQ(fake::console(), replace_all(c.message, "@", path));
    }
}

// Failures of the file system itself: a missing file gives open_failed, and a directory gives
// read_failed, whose message adds the system's error text after the line number.
TEST(HexReader, ReportsFilesThatCannotBeRead) {
    ImageBuffer buffer;
    fake::reset();
    ASSERT_TRUE(allocate_image(buffer, 0x100));
    // Set to something other than 0xFF so the check below can see the loader erase the image even
    // when it cannot open the file.
    buffer.bytes[0] = 0x00;
    uint32_t highest;
    const std::string missing = scratch_path("no_such_file.hex");
    EXPECT_EQ(load_hex_file(buffer, missing, highest), HexLoad::open_failed);
    EXPECT_EQ(fake::console(), "File " + missing + " open failed !\n");
    EXPECT_EQ(buffer.bytes[0], 0xFF) << "the image is cleared before the file is opened";

    fake::reset();
    buffer = ImageBuffer{};
    ASSERT_TRUE(allocate_image(buffer, 0x100));
    // An empty name yields the scratch directory itself, which the loader gets past opening but
    // cannot read.
    const std::string directory = scratch_path("");
    EXPECT_EQ(load_hex_file(buffer, directory, highest), HexLoad::read_failed);
    EXPECT_EQ(fake::console(), "File " + directory + ": read error in line 1: Is a directory !\n");
}

// parse_hex_digits reads up to count hex digits of either case and returns how many requested
// digits it did not take: "12x4" with count 4 stops at x, returns 2 and yields 0x12; "9" with
// count 2 returns 1 and yields 9; "FFFF9" reads only four digits.
TEST(HexReader, ParsesHexDigits) {
    struct Case {
        std::string text;
        int count;
        int not_taken;
        uint16_t value;
    };
    const Case cases[] = {
        {"1a2B", 4, 0, 0x1A2B}, {"fF", 2, 0, 0xFF}, {"12x4", 4, 2, 0x12},    {"G", 1, 1, 0},
        {"9", 2, 1, 9},         {"", 2, 2, 0},      {"FFFF9", 4, 0, 0xFFFF}, {":0", 2, 2, 0},
    };
    for (const auto& c : cases) {
        // Preset to a value no case expects, showing value is overwritten, with 0 when no digit is
        // taken.
        uint16_t value = 0x5A5A;
        EXPECT_EQ(parse_hex_digits(c.text, c.count, value), c.not_taken) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
}

// Images converted by objcopy load byte for byte.
TEST(HexReader, LoadsObjcopyOutput) {
    ImageBuffer buffer;
    struct Case {
        uint32_t size;
        uint32_t at;
    };
    // Sizes and places cross 64 KiB boundaries: 0x10001 bytes from 0 spill one byte past 0x10000,
    // and 0x2345 bytes from 0x1FFF8 cross 0x20000; 0x40000 fills the whole image.
    const Case cases[] = {{1, 0}, {0x10001, 0}, {0x2345, 0x1FFF8}, {0x40000, 0}};
    // A fixed seed makes the random data, and so any failure, repeat from run to run.
    std::mt19937 random(4711);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        Bytes data(c.size);
        for (auto& b : data)
            b = static_cast<uint8_t>(random());
        const std::string binary = scratch_path("objcopy.bin");
        const std::string hex = scratch_path("objcopy.hex");
        // The temporary stream is flushed and closed at the end of this statement, before objcopy
        // reads the file.
        std::ofstream(binary, std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), static_cast<long>(data.size()));
        // --change-addresses moves the data from 0 to c.at in the HEX output.
        std::string command = "objcopy -I binary -O ihex --change-addresses " +
                              std::to_string(c.at) + " " + binary + " " + hex;
        // The test needs objcopy on the search path and stops at this case if the command fails.
        ASSERT_EQ(std::system(command.c_str()), 0) << command;

        fake::reset();
        buffer = ImageBuffer{};
        ASSERT_TRUE(allocate_image(buffer, 0x40000));
        uint32_t highest = 0;
        ASSERT_EQ(load_hex_file(buffer, hex, highest), HexLoad::ok);
        Bytes expected(0x40000, 0xFF);
        std::copy(data.begin(), data.end(), expected.begin() + c.at);
        EXPECT_EQ(image_difference(buffer, expected), "");
        // Last byte written: for 0x2345 bytes at 0x1FFF8 that is 0x1FFF8 + 0x2345 - 1 = 0x2233C.
        EXPECT_EQ(highest, c.at + c.size - 1);
        EXPECT_EQ(fake::console(), "");
    }
}

} // namespace
