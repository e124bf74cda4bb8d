/*
 * Exercises load_image_file, which chooses between ELF, S-record and Intel HEX reading by a file's
 * first bytes and reports through the same HexLoad results, highest address and console messages
 * as the Intel HEX loader. ELF fixtures come from elf_file and run under each of the four
 * ELF_SHAPES; S-record fixtures come from srec_record. Each load goes through load_image_text,
 * which resets the fake platform and image, writes the fixture and loads it, and image_with builds
 * the whole expected image for comparison. One test checks that anything else behaves exactly like
 * load_hex_file on the same file.
 */
#include "image/image.h"
#include "support/fake_platform.h"
#include "support/hex_fixture.h"
#include "support/image_fixture.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace {

using fake::Bytes;

// Every combination of ELF class and byte order; each ELF case runs once per shape so both field
// widths and both byte orders are covered.
const ElfShape ELF_SHAPES[] = {{32, false}, {32, true}, {64, false}, {64, true}};

std::string shape_name(const ElfShape& shape) {
    return std::to_string(shape.bits) + "-bit " + (shape.big_endian ? "big" : "little") + "-endian";
}

// Substitutes the fixture path for each @; a message holding @@ for a number must have that pair
// replaced first, as the broken-file test does.
std::string with_path(std::string text, const std::string& path) {
    for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + 1))
        text.replace(at, 1, path);
    return text;
}

// What a load hands back: the result, the highest address, and the fixture path needed to build
// expected messages.
struct Loaded {
    HexLoad result;
    uint32_t highest;
    std::string path;
};

// A fresh image of the given size and a fresh console, then the text loaded.
Loaded load_image_text(ImageBuffer& buffer, const std::string& file, const std::string& text,
                       uint32_t size) {
    fake::reset();
    buffer = ImageBuffer{};
    EXPECT_TRUE(allocate_image(buffer, size));
    // Highest starts at a sentinel so a case expecting 0 shows the reader wrote it.
    Loaded loaded{HexLoad::ok, 0xDEADBEEF, write_fixture(file, text)};
    loaded.result = load_image_file(buffer, loaded.path, loaded.highest);
    return loaded;
}

struct Span {
    uint32_t offset;
    Bytes bytes;
};

// Expected whole image: 0xFF everywhere, then each span copied in order so a later span overwrites
// an earlier one.
Bytes image_with(uint32_t size, const std::vector<Span>& spans) {
    Bytes image(size, 0xFF);
    for (const auto& span : spans)
        std::copy(span.bytes.begin(), span.bytes.end(), image.begin() + span.offset);
    return image;
}

const Bytes CODE = {0x0C, 0x94, 0x34, 0x00, 0x13, 0xA5};
const Bytes DATA = {'T', 'o', 'v', 'u'};

// Segments are stored at their first address field, not the second: DATA with addresses 0x106 and
// 0x800100 lands at 0x106. Only file bytes reach the image; zero fill is never written, and a
// segment of only zero fill at 0x800104 does not trip the 0x8000-byte flash check. Highest is the
// maximum end over all segments: 0x106 + 4 - 1 = 0x109 in the first case, 0x7FFF in the
// out-of-order case although the last segment ends at 5.
TEST(ElfReader, LoadsTheLoadableSegmentsAtTheirPhysicalAddresses) {
    ImageBuffer buffer;
    struct Case {
        const char* what;
        std::vector<ElfSegment> segments;
        std::vector<Span> stored;
        uint32_t highest;
    };
    const Case cases[] = {
        {"code, then data that runs from RAM but is kept after the code, then zero-filled RAM",
         {{SEGMENT_LOAD, 0x100, 0x100, CODE},
          {SEGMENT_LOAD, 0x106, 0x800100, DATA, 2},
          {SEGMENT_LOAD, 0x800104, 0x800104, {}, 0x400}},
         {{0x100, CODE}, {0x106, DATA}},
         0x109},
        {"a segment's zero fill is not sent",
         {{SEGMENT_LOAD, 0x20, 0x20, DATA, 0x1000}},
         {{0x20, DATA}},
         0x23},
        {"segments that are not loadable are left out",
         {{SEGMENT_NOTE, 0x40, 0x40, {1, 2}}, {SEGMENT_LOAD, 0x10, 0x10, DATA}},
         {{0x10, DATA}},
         0x13},
        {"segments out of address order, overlapping with the same bytes",
         {{SEGMENT_LOAD, 0x7FFC, 0x7FFC, DATA},
          {SEGMENT_LOAD, 0x7FFE, 0x7FFE, {'v', 'u'}},
          {SEGMENT_LOAD, 0, 0, CODE}},
         {{0x7FFC, DATA}, {0, CODE}},
         0x7FFF},
    };
    // Every case runs under every shape, each in a fresh image of 0x8000 bytes.
    for (const auto& shape : ELF_SHAPES) {
        for (const auto& c : cases) {
            SCOPED_TRACE(shape_name(shape) + ": " + c.what);
            const Loaded loaded =
                load_image_text(buffer, "good.elf", elf_file(shape, c.segments), 0x8000);
            EXPECT_EQ(loaded.result, HexLoad::ok);
            EXPECT_EQ(buffer.bytes, image_with(0x8000, c.stored));
            EXPECT_EQ(loaded.highest, c.highest);
            EXPECT_EQ(fake::console(), "");
        }
    }
}

// Each case breaks a good two-segment file in one way and expects bad_file with a single console
// message; @@ in a message stands for the too-small program header size, worked out per shape.
TEST(ElfReader, ReportsBrokenFiles) {
    ImageBuffer buffer;
    struct Case {
        const char* what;
        // Breaks a good file of two loadable segments.
        std::string (*broken)(const ElfShape&, std::string);
        HexLoad result;
        const char* message; // @ stands for the file name
    };
    // Two loadable segments whose file bytes end the file, which is why cutting its last byte
    // names segment 1.
    static const std::vector<ElfSegment> two = {{SEGMENT_LOAD, 0x100, 0x100, CODE},
                                                {SEGMENT_LOAD, 0x106, 0x800100, DATA}};
    const Case cases[] = {
        {"only the magic",
         [](const ElfShape&, std::string) {
             // The split literal keeps the hex escape from swallowing E and F, which are hex
             // digits; the magic alone is shorter than any header.
             return std::string("\x7F"
                                "ELF");
         },
         HexLoad::bad_file, "File @: truncated ELF header !\n"},
        {"cut inside the file header",
         [](const ElfShape& s, std::string f) {
             return f.substr(0, elf_fields(s).header_size - 1);
         },
         HexLoad::bad_file, "File @: truncated ELF header !\n"},
        {"cut inside the program headers",
         [](const ElfShape& s, std::string f) {
             // Keeps the file header and the first program header but cuts off the second.
             return f.substr(0, elf_fields(s).header_size + elf_fields(s).entry_size);
         },
         HexLoad::bad_file, "File @: ELF program headers lie outside the file !\n"},
        {"cut inside the last segment",
         [](const ElfShape&, std::string f) { return f.substr(0, f.size() - 1); },
         HexLoad::bad_file, "File @: ELF segment 1 lies outside the file !\n"},
        {"a segment's file offset near the end of 64 bits",
         [](const ElfShape& s, std::string f) {
             const ElfFields e = elf_fields(s);
             // In this layout the first program header starts right after the file header; a file
             // offset near the top of its range must be reported as outside the file rather than
             // wrapping round to fit.
             put_field(f, e.header_size + e.offset_at, ~uint64_t{0} - 2, e.word, s.big_endian);
             return f;
         },
         HexLoad::bad_file, "File @: ELF segment 0 lies outside the file !\n"},
        {"a class that is neither 32- nor 64-bit",
         [](const ElfShape&, std::string f) {
             // Byte 4 of the ELF identification is the class, 1 for 32-bit and 2 for 64-bit; 3 is
             // neither.
             f[4] = 3;
             return f;
         },
         HexLoad::bad_file, "File @: ELF class 3 is neither 32- nor 64-bit !\n"},
        {"a byte order that is neither",
         [](const ElfShape&, std::string f) {
             // Byte 5 is the data encoding, 1 for little- and 2 for big-endian; 0 is neither.
             f[5] = 0;
             return f;
         },
         HexLoad::bad_file, "File @: ELF byte order 0 is neither little- nor big-endian !\n"},
        {"program headers smaller than the class's",
         [](const ElfShape& s, std::string f) {
             // Entry size one below the shape's own, in a two-byte field; the loop below writes
             // the same number into the expected message.
             put_field(f, elf_fields(s).entry_size_at, elf_fields(s).entry_size - 1, 2,
                       s.big_endian);
             return f;
         },
         HexLoad::bad_file, "File @: ELF program header size @@ is too small !\n"},
        {"the count that means the count lies elsewhere",
         [](const ElfShape& s, std::string f) {
             // 0xFFFF is the ELF escape value meaning the real count is kept in a section header,
             // which the reader refuses.
             put_field(f, elf_fields(s).entry_count_at, 0xFFFF, 2, s.big_endian);
             return f;
         },
         HexLoad::bad_file, "File @: too many ELF program headers !\n"},
        {"two segments with different bytes at one address",
         [](const ElfShape& s, std::string) {
             // CODE covers 0x100 to 0x105; the second segment agrees at 0x104 (0x13) but not at
             // 0x105 (0xA5 against 0xA6), so the message reports 0x105.
             return elf_file(s, {{SEGMENT_LOAD, 0x100, 0x100, CODE},
                                 {SEGMENT_LOAD, 0x104, 0x104, {0x13, 0xA6}}});
         },
         HexLoad::bad_file,
         "File @: ELF segment 1 overlaps an earlier one with different bytes at 0x105 !\n"},
        {"no program headers",
         [](const ElfShape& s, std::string f) {
             put_field(f, elf_fields(s).entry_count_at, 0, 2, s.big_endian);
             return f;
         },
         HexLoad::bad_file, "File @: no loadable bytes in the ELF file !\n"},
        {"loadable segments without bytes in the file",
         [](const ElfShape& s, std::string) {
             // Only zero fill in the loadable segment and bytes only in a note segment still count
             // as no loadable bytes.
             return elf_file(
                 s, {{SEGMENT_LOAD, 0x100, 0x100, {}, 0x10}, {SEGMENT_NOTE, 0x100, 0x100, DATA}});
         },
         HexLoad::bad_file, "File @: no loadable bytes in the ELF file !\n"},
    };
    for (const auto& shape : ELF_SHAPES) {
        for (const auto& c : cases) {
            SCOPED_TRACE(shape_name(shape) + ": " + c.what);
            const Loaded loaded = load_image_text(buffer, "broken.elf",
                                                  c.broken(shape, elf_file(shape, two)), 0x8000);
            EXPECT_EQ(loaded.result, c.result);
            std::string message = c.message;
            // @@ is filled in first, since with_path would otherwise turn both characters into the
            // path.
            const size_t size_at = message.find("@@");
            if (size_at != std::string::npos)
                message.replace(size_at, 2, std::to_string(elf_fields(shape).entry_size - 1));
            EXPECT_EQ(fake::console(), with_path(message, loaded.path));
        }
    }
}

// The flash check uses each segment's first address field and its file bytes: 16 bytes at 0x7FF0
// end at 0x7FFF and fit 0x8000, 16 at 0x7FF1 do not, and addresses where adding the size would
// wrap 32 or 64 bits are refused rather than wrapped.
TEST(ElfReader, RefusesSegmentsBeyondTheFlash) {
    ImageBuffer buffer;
    struct Case {
        const char* what;
        uint64_t address;
        size_t size;
        bool fits;
    };
    const Case cases[] = {
        {"ending at the end of the flash", 0x7FF0, 16, true},
        {"one byte past the end", 0x7FF1, 16, false},
        {"at the RAM address of AVR data", 0x800100, 4, false},
        {"where 32 bits would wrap", 0xFFFFFFF8, 16, false},
        {"where 64 bits would wrap", ~uint64_t{0} - 7, 16, false},
    };
    for (const auto& shape : ELF_SHAPES) {
        for (const auto& c : cases) {
            // A 32-bit file cannot hold the 64-bit address.
            if (shape.bits == 32 && c.address > 0xFFFFFFFF) continue;
            SCOPED_TRACE(shape_name(shape) + ": " + c.what);
            // A one-byte segment at 0 gives the file loadable bytes, so the second segment alone
            // decides between ok and too_large.
            const std::string file = elf_file(
                shape, {{SEGMENT_LOAD, 0, 0, {1}}, {SEGMENT_LOAD, c.address, 0, Bytes(c.size, 7)}});
            const Loaded loaded = load_image_text(buffer, "large.elf", file, 0x8000);
            EXPECT_EQ(loaded.result, c.fits ? HexLoad::ok : HexLoad::too_large);
            // The caller ends the run with its own message.
            EXPECT_EQ(fake::console(), "");
        }
    }
}

// srec_record takes the record type, address, data and address width in bytes, with an optional
// line end. Header (S0), count (S5, S6) and end (S7 to S9) records store nothing; data records S1
// to S3 carry 2-, 3- and 4-byte addresses. Reading stops at an end record, so later lines, even
// garbage, are ignored.
TEST(SrecReader, LoadsDataRecords) {
    ImageBuffer buffer;
    struct Case {
        const char* what;
        std::string text;
        std::vector<Span> stored;
        // Highest address written; 0 when nothing is stored, as for an empty data record at
        // 0x7000.
        uint32_t highest;
    };
    const Case cases[] = {
        {"header, 16-bit data, end",
         srec_record(0, 0, {'f', 'w'}, 2) + srec_record(1, 0x7CA6, DATA, 2) +
             srec_record(9, 0x7800, {}, 2),
         {{0x7CA6, DATA}},
         0x7CA9},
        {"24- and 32-bit addresses, end records of their widths",
         srec_record(2, 0x012345, CODE, 3) + srec_record(3, 0x00020000, DATA, 4) +
             srec_record(8, 0, {}, 3),
         {{0x12345, CODE}, {0x20000, DATA}},
         0x20003},
        {"CRLF line ends, lower-case digits, blanks after a record",
         srec_record(1, 0x10, DATA, 2, "\r\n") +
             [] {
                 // Lower-cases every hex digit but keeps the type letter S, since a lower-case s
                 // at the start does not select the S-record reader.
                 std::string r = srec_record(1, 0x20, {0xAB}, 2, " \t\r\n");
                 for (char& c : r)
                     c = static_cast<char>(c == 'S' ? 'S' : std::tolower(c));
                 return r;
             }(),
         {{0x10, DATA}, {0x20, {0xAB}}},
         0x20},
        {"no end record, and no line feed after the last line",
         srec_record(1, 0, CODE, 2, ""),
         {{0, CODE}},
         5},
        {"blank lines between records",
         srec_record(1, 0, {1}, 2) + "\n \r\n" + srec_record(1, 1, {2}, 2),
         {{0, {1, 2}}},
         1},
        {"counts of the data records before them",
         srec_record(1, 0, {1}, 2) + srec_record(5, 1, {}, 2) + srec_record(3, 1, {2}, 4) +
             srec_record(6, 2, {}, 3) + srec_record(7, 0, {}, 4),
         {{0, {1, 2}}},
         1},
        {"nothing read after an end record",
         srec_record(1, 0, {1}, 2) + srec_record(9, 0, {}, 2) + "garbage\n" +
             srec_record(1, 0x40, {2}, 2),
         {{0, {1}}},
         0},
        {"a later record overwrites an earlier one",
         srec_record(1, 0x10, DATA, 2) + srec_record(1, 0x11, {9}, 2),
         {{0x10, {'T', 9, 'v', 'u'}}},
         0x13},
        {"an empty data record and a header alone",
         srec_record(0, 0, {}, 2) + srec_record(1, 0x7000, {}, 2),
         {},
         0},
        {"the longest record, 250 data bytes at a 32-bit address, ending the flash",
         srec_record(3, 0x8000 - 250, Bytes(250, 0x5A), 4),
         {{0x8000 - 250, Bytes(250, 0x5A)}},
         0x7FFF},
    };
    // The 250-byte case is the longest record: its count byte 255 covers 4 address bytes, 250 data
    // bytes and 1 checksum.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Loaded loaded = load_image_text(buffer, "good.srec", c.text, 0x40000);
        EXPECT_EQ(loaded.result, HexLoad::ok);
        EXPECT_EQ(buffer.bytes, image_with(0x40000, c.stored));
        EXPECT_EQ(loaded.highest, c.highest);
        EXPECT_EQ(fake::console(), "");
    }
}

// Unlike Intel HEX, a line that is not a record is an error here and a wrong checksum gets its own
// message; count records are checked against the running number of data records before them.
TEST(SrecReader, ReportsBrokenRecordsWithTheirLine) {
    ImageBuffer buffer;
    struct Case {
        const char* what;
        std::string text;
        HexLoad result;
        const char* message; // @ stands for the file name
    };
    // Count 06 covers 2 address bytes, 3 data bytes and the checksum; a correct checksum here is
    // 0xF3, the ones' complement of 0x06 + 0x01 + 0x02 + 0x03 = 0x0C, so the F4 case fails only on
    // it.
    const std::string good = srec_record(1, 0, {1, 2, 3}, 2, "\r\n");
    const Case cases[] = {
        {"checksum wrong", good + "S1060000010203F4\r\n", HexLoad::bad_record,
         "File @: bad checksum in line 2 !\n"},
        {"count one more than the pairs", "S1070000010203F3\n", HexLoad::bad_record,
         "File @: bad record in line 1 !\n"},
        {"count one less than the pairs", "S1050000010203F3\n", HexLoad::bad_record,
         "File @: bad record in line 1 !\n"},
        {"count below the address and checksum", "S102000000\n", HexLoad::bad_record,
         "File @: bad record in line 1 !\n"},
        {"checksum missing", "S106000001020\n", HexLoad::bad_record,
         "File @: bad record in line 1 !\n"},
        {"count not hex", good + "\n" + "S1G60000010203F3\n", HexLoad::bad_record,
         "File @: bad record in line 3 !\n"},
        {"data not hex", "S10600000102x3F3\n", HexLoad::bad_record,
         "File @: bad record in line 1 !\n"},
        {"text after the checksum", "S1060000010203F3 x\n", HexLoad::bad_record,
         "File @: bad record in line 1 !\n"},
        {"text far after the longest record",
         srec_record(3, 0, Bytes(250, 1), 4, (std::string(600, ' ') + "x\n").c_str()),
         HexLoad::bad_record, "File @: bad record in line 1 !\n"},
        {"the reserved type S4", good + srec_record(4, 0, {}, 2), HexLoad::bad_record,
         "File @: bad record in line 2 !\n"},
        {"a line that is not a record", good + "hello\n", HexLoad::bad_record,
         "File @: bad record in line 2 !\n"},
        {"an Intel HEX record after S-records", good + data_record(0, {1}), HexLoad::bad_record,
         "File @: bad record in line 2 !\n"},
        {"a count record with data", good + srec_record(5, 1, {0}, 2), HexLoad::bad_record,
         "File @: bad record in line 2 !\n"},
        {"a count that does not match", good + good + srec_record(5, 3, {}, 2), HexLoad::bad_record,
         "File @: record count in line 3 is 3, not the 2 data records before it !\n"},
        {"a 24-bit count that does not match", srec_record(6, 0x010000, {}, 3), HexLoad::bad_record,
         "File @: record count in line 1 is 65536, not the 0 data records before it !\n"},
        {"the first line cut after its type", "S1", HexLoad::bad_record,
         "File @: bad record in line 1 !\n"},
    };
    // Each case loads into a 0x40000 image, so only the record itself can fail.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Loaded loaded = load_image_text(buffer, "broken.srec", c.text, 0x40000);
        EXPECT_EQ(loaded.result, c.result);
        EXPECT_EQ(fake::console(), with_path(c.message, loaded.path));
    }
}

// Size checks as for ELF: 16 bytes at 0x7FF0 fill the 0x8000-byte flash exactly, 16 at 0x7FF1
// overrun it by one, an earlier good record does not save the file, and 0xFFFFFFF8 plus 16 would
// wrap 32 bits. Refusal prints nothing.
TEST(SrecReader, RefusesRecordsBeyondTheFlash) {
    ImageBuffer buffer;
    struct Case {
        const char* what;
        std::string text;
        HexLoad result;
    };
    const Case cases[] = {
        {"ending at the end of the flash", srec_record(1, 0x7FF0, Bytes(16, 1), 2), HexLoad::ok},
        {"one byte past the end", srec_record(1, 0x7FF1, Bytes(16, 1), 2), HexLoad::too_large},
        {"a good record before it", srec_record(1, 0, {1}, 2) + srec_record(2, 0x8000, {1}, 3),
         HexLoad::too_large},
        {"where 32 bits would wrap", srec_record(3, 0xFFFFFFF8, Bytes(16, 1), 4),
         HexLoad::too_large},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Loaded loaded = load_image_text(buffer, "large.srec", c.text, 0x8000);
        EXPECT_EQ(loaded.result, c.result);
        EXPECT_EQ(fake::console(), "");
    }
}

// Whatever is neither ELF nor S-record loads exactly as the Intel HEX reader
// alone loads it, even where its first bytes began to look like one of them.
TEST(ImageFile, EverythingElseLoadsAsIntelHex) {
    ImageBuffer buffer;
    const std::string record = ":0400000001020304F2\n";
    // Near misses of each detector: ELF needs all four magic bytes, and S followed by anything but
    // a digit, a lower-case s, a leading blank or S alone all fall through to Intel HEX.
    const std::string cases[] = {
        record,
        "\xEF\xBB\xBF" + record,
        "\x7F"
        "ELX\n" +
            record,
        "\x7F"
        "EL\n" +
            record,
        "\x7F" + record,
        "\x7F"
        "E" +
            record,
        "\x7F",
        "\x7F"
        "EL",
        "S\n" + record,
        "S:0400000001020304F2\n" + record,
        "S",
        "s1060000010203F5\n",
        " S1060000010203F5\n",
        "SX" + record,
        "",
        "\n" + record,
        ":0400000001020304F3\n",
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(testing::PrintToString(text));
        // First the file goes through format detection; its console output and image are saved
        // before the reset below clears them.
        const Loaded as_image = load_image_text(buffer, "other.hex", text, 0x100);
        const std::string image_console = fake::console();
        const Bytes image = buffer.bytes;

        fake::reset();
        ImageBuffer hex_buffer;
        ASSERT_TRUE(allocate_image(hex_buffer, 0x100));
        uint32_t highest = 0xDEADBEEF;
        // Then the same file, by path, goes straight to the Intel HEX reader in a fresh image of
        // the same size, and all four outcomes must match.
        const HexLoad as_hex = load_hex_file(hex_buffer, as_image.path, highest);

        EXPECT_EQ(as_image.result, as_hex);
        EXPECT_EQ(image_console, fake::console());
        EXPECT_EQ(image, hex_buffer.bytes);
        EXPECT_EQ(as_image.highest, highest);
    }
}

// Detection goes by content, not the .hex name: an ELF or S-record file so named loads as such,
// and a file starting with the ELF magic or S and a digit is held to that format even when the
// rest is junk, so it fails instead of falling back to Intel HEX.
TEST(ImageFile, TellsTheFormatByItsFirstBytes) {
    ImageBuffer buffer;
    struct Case {
        const char* what;
        std::string text;
        HexLoad result;
        const char* message;
    };
    const Case cases[] = {
        {"an ELF file named .hex", elf_file({32, false}, {{SEGMENT_LOAD, 0, 0, {1}}}), HexLoad::ok,
         ""},
        {"an S-record file named .hex", srec_record(1, 0, {1}, 2), HexLoad::ok, ""},
        {"the ELF magic then anything",
         std::string("\x7F"
                     "ELF\x02\x01\x01\0\0\n\0\xFF",
                     12),
         HexLoad::bad_file, "File @: truncated ELF header !\n"},
        {"S and a digit then anything", "S9 hello\n" + data_record(0, {1}), HexLoad::bad_record,
         "File @: bad record in line 1 !\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Loaded loaded = load_image_text(buffer, "any.hex", c.text, 0x100);
        EXPECT_EQ(loaded.result, c.result);
        EXPECT_EQ(fake::console(), with_path(c.message, loaded.path));
        // Both good files store one byte 1 at address 0, so highest is 0.
        if (c.result == HexLoad::ok) {
            EXPECT_EQ(buffer.bytes, image_with(0x100, {{0, {1}}}));
            EXPECT_EQ(loaded.highest, 0u);
        }
    }

    fake::reset();
    buffer = ImageBuffer{};
    ASSERT_TRUE(allocate_image(buffer, 0x100));
    // Made non-0xFF so the check below can see the image erased before the missing file fails to
    // open.
    buffer.bytes[0] = 0x00;
    uint32_t highest;
    const std::string missing = scratch_path("no_such_file.elf");
    EXPECT_EQ(load_image_file(buffer, missing, highest), HexLoad::open_failed);
    EXPECT_EQ(fake::console(), "File " + missing + " open failed !\n");
    EXPECT_EQ(buffer.bytes[0], 0xFF) << "the image is cleared before the file is opened";
}

} // namespace
