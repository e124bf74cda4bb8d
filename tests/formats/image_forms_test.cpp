// The same firmware as an ELF file, as Intel HEX and as S-record, programmed
// and verified with the real program into its built-in target: every form
// leaves the same flash and the same console lines; broken forms end the run
// alike.
#include "support/child_process.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Firmware {
    std::string name;
    std::string forms[3]; // ELF, Intel HEX, S-record
};

std::vector<Firmware> listed_firmware() {
    std::vector<Firmware> all;
    std::ifstream list(FORMS_LIST);
    Firmware f;
    while (list >> f.name >> f.forms[0] >> f.forms[1] >> f.forms[2])
        all.push_back(f);
    return all;
}

fs::path fresh_dir(const std::string& name) {
    const fs::path dir = fs::path(FORMS_TMP) / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The console without the line of the elapsed time, which differs from run
// to run, and with the file's name as FILE.
std::string comparable_console(const std::string& text, const std::string& file) {
    std::istringstream lines(replace_all(text, file, "FILE"));
    std::string kept;
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("Elapsed time:", 0) != 0) kept += line + "\n";
    return kept;
}

struct FlashRun {
    support::Child child;
    std::string file;
    fs::path output;
    fs::path dump;
};

// flashwire /D /Pfile /Vfile, the built-in target's flash written to dump.
FlashRun start_run(const fs::path& dir, const std::string& tag, const std::string& file) {
    FlashRun run;
    run.file = file;
    run.output = dir / (tag + ".log");
    run.dump = dir / (tag + ".bin");
    run.child = support::spawn({FLASHWIRE_BIN, "/D", "/P" + file, "/V" + file}, dir, run.output,
                               {"FLASHWIRE_TARGET=--flash-out=" + run.dump.string()});
    return run;
}

TEST(ImageForms, EveryFormLeavesTheSameFlash) {
    const std::vector<Firmware> firmware = listed_firmware();
    ASSERT_FALSE(firmware.empty()) << "no firmware listed in " << FORMS_LIST;
    const fs::path dir = fresh_dir("same_flash");

    // All at once: each run spends its time waiting for the emulated line.
    std::vector<FlashRun> runs;
    for (const Firmware& f : firmware)
        for (int form = 0; form < 3; ++form)
            runs.push_back(start_run(dir, f.name + "-" + std::to_string(form), f.forms[form]));

    for (size_t i = 0; i < runs.size(); ++i)
        EXPECT_EQ(support::wait_for(runs[i].child, 120), 0) << support::read_file(runs[i].output);

    for (size_t f = 0; f < firmware.size(); ++f) {
        SCOPED_TRACE(firmware[f].name);
        const FlashRun& elf = runs[3 * f];
        const std::string elf_flash = support::read_file(elf.dump);
        const std::string elf_console =
            comparable_console(support::read_file(elf.output), elf.file);
        EXPECT_NE(elf_flash.find_first_not_of('\xFF'), std::string::npos) << "nothing programmed";
        EXPECT_NE(elf_console.find("successful\nVerify FILE"), std::string::npos) << elf_console;
        for (int form = 1; form < 3; ++form) {
            const FlashRun& other = runs[3 * f + static_cast<size_t>(form)];
            SCOPED_TRACE(other.file);
            EXPECT_TRUE(support::read_file(other.dump) == elf_flash) << "the flash dumps differ";
            EXPECT_EQ(comparable_console(support::read_file(other.output), other.file),
                      elf_console);
        }
    }
}

// Each broken form ends the run with one line naming the file and what is
// wrong, and with the exit code of a broken Intel HEX file.
TEST(ImageForms, BrokenFormsEndTheRunAlike) {
    const std::vector<Firmware> firmware = listed_firmware();
    ASSERT_FALSE(firmware.empty());
    const Firmware& f = firmware.front();
    const fs::path dir = fresh_dir("broken");

    const std::string elf = support::read_file(f.forms[0]);
    std::string hex = support::read_file(f.forms[1]);
    std::string srec = support::read_file(f.forms[2]);
    // The last digit of line 2's checksum changed.
    auto break_line_2 = [](std::string& text) {
        size_t end = text.find('\n', text.find('\n') + 1);
        if (end > 0 && text[end - 1] == '\r') --end;
        text[end - 1] = text[end - 1] == '0' ? '1' : '0';
    };
    break_line_2(hex);
    break_line_2(srec);

    struct Case {
        std::string file;
        std::string contents;
        std::string line;
    };
    const Case cases[] = {
        {"broken.hex", hex, "File broken.hex: bad record in line 2 !"},
        {"broken.srec", srec, "File broken.srec: bad checksum in line 2 !"},
        {"cut.elf", elf.substr(0, 60), "File cut.elf: ELF program headers lie outside the file !"},
        {"header.elf", elf.substr(0, 20), "File header.elf: truncated ELF header !"},
    };
    std::vector<FlashRun> runs;
    for (const Case& c : cases) {
        std::ofstream(dir / c.file, std::ios::binary) << c.contents;
        runs.push_back(start_run(dir, c.file, c.file));
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(cases[i].file);
        EXPECT_EQ(support::wait_for(runs[i].child, 60), 1);
        const std::string console = support::read_file(runs[i].output);
        EXPECT_NE(console.find("\n" + cases[i].line + "\nProgram-Error\n"), std::string::npos)
            << console;
        EXPECT_EQ(console.find("File ", console.find("File ") + 1), std::string::npos)
            << "more than one line about the file:\n"
            << console;
    }
}

} // namespace
