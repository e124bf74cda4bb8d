// The target list: where it is looked for, and the name an entry gives a
// signature.
#include "target_list/target_list.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

// This is one scratch folder under the test temporary tree, made if missing. Both lookup tests use
// it, the places test through a subfolder.
std::string fixture_dir() {
    const std::string dir = std::string(FLASHWIRE_TEST_TMP) + "/target-names";
    std::filesystem::create_directories(dir);
    return dir;
}

// One definition file's contents and the result lookup_target_name must give for one signature.
struct LookupCase {
    const char* name;
    std::optional<std::string> file; // std::nullopt: no definition file
    uint32_t signature;
    std::string expected; // "@" stands for the definition file's path
};

TEST(LookupTargetName, DefinitionFile) {
    // The name is 300 characters, longer than one piece, so the expected name is cut short.
    const std::string long_name(300, 'N');
    // An entry is a hex number, which may carry 0x or a sign, then a colon, then a name that ends
    // at the first blank. The first matching entry wins. With no file, or an empty one, the result
    // is the definition file's path, but a file whose lines have no match gives the empty string.
    // The piece cases fit lines read 199 characters at a time: 199 x's fill one piece, so "123456
    // : Piece" starts the next, and "123456 : " plus 190 N's is 199.
    const std::vector<LookupCase> cases = {
        {"no file", std::nullopt, 0x123456, "@"},
        {"empty file", "", 0x123456, "@"},
        {"match", "123456 : BoardA\n", 0x123456, "BoardA"},
        {"0x prefix and no blanks", "0x123456:BoardA\n", 0x123456, "BoardA"},
        {"plus sign", "+123456 : BoardA\n", 0x123456, "BoardA"},
        {"tabs", "\t123456\t:\tBoardA\n", 0x123456, "BoardA"},
        {"lower case", "abcdef : Lower\n", 0xABCDEF, "Lower"},
        {"short number", "7f : Small\n", 0x7F, "Small"},
        {"leading zeros", "000000000123456 : Padded\n", 0x123456, "Padded"},
        {"minus negates modulo 2^32", "-2 : Broken\n", 0xFFFFFFFE, "Broken"},
        {"first of duplicates", "123456 : First\n123456 : Second\n", 0x123456, "First"},
        {"name cut at a blank", "123456 : Board A\n", 0x123456, "Board"},
        {"remarks and other entries", "; targets\n\n111111 : Other\n123456 : Mine\n", 0x123456,
         "Mine"},
        {"lines without a match", "; targets\n\n111111 : Other\n", 0x123456, ""},
        {"more than 32 bits never match", "100123456 : Wide\n", 0x123456, ""},
        {"entry without a name", "123456 :\n123456 : Named\n", 0x123456, "Named"},
        {"last line without a line feed", "111111 : Other\n123456 : Last", 0x123456, "Last"},
        {"a zero byte ends the line", std::string("123456") + '\0' + " : Hidden\n123456 : Shown\n",
         0x123456, "Shown"},
        {"high bytes are name characters", "123456 : \x80\xFFname\n", 0x123456, "\x80\xFFname"},
        {"a long line is read in pieces", std::string(199, 'x') + "123456 : Piece\n", 0x123456,
         "Piece"},
        {"a long name ends at the piece", "123456 : " + long_name + "\n", 0x123456,
         std::string(190, 'N')},
    };
    const std::string dir = fixture_dir();
    const std::string program = dir + "/loader.exe";
    // The definition file is the program path with its last three characters replaced by DEF.
    const std::string def_path = dir + "/loader.DEF";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The file is removed before each case, so a case without a file never sees the previous
        // case's file.
        std::filesystem::remove(def_path);
        // Binary mode writes the zero byte, tabs and high bytes exactly as given.
        if (c.file) std::ofstream(def_path, std::ios::binary) << *c.file;
        const std::string expected = c.expected == "@" ? def_path : c.expected;
        EXPECT_EQ(lookup_target_name(c.signature, program), expected);
    }
    std::filesystem::remove(def_path);
}

// The list beside the program, then the other places in their order: the
// first that exists is read, even when it cannot be; with none, the path
// beside the program shows.
TEST(LookupTargetName, TheFirstListThatExistsIsRead) {
    // none means nothing is at that place, list means a file holding one entry, and folder means a
    // directory under the list's name.
    enum Entry { none, list, folder };
    struct Case {
        const char* name;
        Entry beside, user, installed;
        std::string expected; // a name, or the path of the list that shows
    };
    const std::string dir = fixture_dir() + "/places";
    const std::string program = dir + "/loader.exe";
    // The place beside the program comes first, then the two other places in the order they are
    // passed to lookup_target_name.
    const std::string paths[] = {dir + "/loader.DEF", dir + "/user.def", dir + "/installed.def"};
    const char* names[] = {"Beside", "User", "Installed"};
    const Case cases[] = {
        {"all three", list, list, list, "Beside"},
        {"none beside", none, list, list, "User"},
        {"the installed one alone", none, none, list, "Installed"},
        {"none at all", none, none, none, paths[0]},
        {"a folder beside is read as today", folder, list, list, paths[0]},
        {"a user's list that cannot be read", none, folder, list, paths[1]},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty folder, so nothing carries over from one case to the
        // next.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        const Entry entries[] = {c.beside, c.user, c.installed};
        for (int i = 0; i < 3; ++i) {
            if (entries[i] == list) std::ofstream(paths[i]) << "123456 : " << names[i] << "\n";
            if (entries[i] == folder) std::filesystem::create_directories(paths[i]);
        }
        // A name in the result shows which list was read. A path shows the list that was chosen
        // but could not be read, or the path beside the program when no list exists.
        EXPECT_EQ(lookup_target_name(0x123456, program, {paths[1], paths[2]}), c.expected);
    }
    // A place under a file, not a folder, is not there either.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::ofstream(paths[2]) << "123456 : Installed\n";
    // The first place lies under paths[2], a regular file, so it cannot exist, and the lookup goes
    // on to paths[2] itself.
    EXPECT_EQ(
        lookup_target_name(0x123456, program, {paths[2] + "/flashwire/targets.def", paths[2]}),
        "Installed");
    std::filesystem::remove_all(dir);
}

TEST(LookupTargetName, ProgramPathsThatDoNotFit) {
    // longest is 199 characters in all; too_long is 200.
    const std::string longest = "/" + std::string(198, 'p');
    const std::string too_long = longest + "p";
    // A two-character path and the empty path come back unchanged, as does the 200-character path
    // below.
    EXPECT_EQ(lookup_target_name(0x123456, "ab"), "ab");
    EXPECT_EQ(lookup_target_name(0x123456, ""), "");
    EXPECT_EQ(lookup_target_name(0x123456, too_long), too_long);
    // For the longest path that fits, the result is its first 196 characters plus DEF, 199 in all,
    // by the same rule that turns loader.exe into loader.DEF.
    EXPECT_EQ(lookup_target_name(0x123456, longest), longest.substr(0, 196) + "DEF");
}

} // namespace
