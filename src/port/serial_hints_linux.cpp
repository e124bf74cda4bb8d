/*
 * Builds the lines shown after a failed open of a Linux serial device. For a missing device it
 * lists the by-id links, with their resolved targets, and the ttyUSB and ttyACM nodes under the
 * dev root. For a busy device it scans every process's open files under the proc root for the same
 * character device number. For a refused device it reports the node's owner, group and mode.
 * Directories that cannot be read count as empty, so each function returns fewer lines rather than
 * failing.
 */
#include "port/serial_hints_linux.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <map>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// A process that has modem-like USB devices probed the moment they appear,
// and holds them meanwhile.
constexpr const char* MODEM_MANAGER = "ModemManager";

// Iteration stops at the first error and keeps the entries already seen; a missing or unreadable
// directory gives an empty list.
std::vector<fs::path> entries_of(const fs::path& dir) {
    std::vector<fs::path> entries;
    std::error_code error;
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error))
        entries.push_back(it->path());
    return entries;
}

// ttyUSB2 before ttyUSB10.
bool by_number(const std::string& a, const std::string& b) {
    // Shorter names sort first, then the rest by text: "ttyUSB2" (7 characters) comes before
    // "ttyUSB10" (8). This holds because the names compared share one prefix.
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

std::vector<std::string> devices_named(const fs::path& dev, const std::string& prefix) {
    std::vector<std::string> names;
    for (const fs::path& entry : entries_of(dev)) {
        const std::string name = entry.filename().string();
        // The name must be longer than the prefix, so a bare "ttyUSB" entry is skipped.
        if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0)
            names.push_back(name);
    }
    std::sort(names.begin(), names.end(), by_number);
    std::vector<std::string> paths;
    for (const std::string& name : names)
        paths.push_back((dev / name).string());
    return paths;
}

bool all_digits(const std::string& text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string command_name(const fs::path& process) {
    std::ifstream file(process / "comm");
    std::string name;
    std::getline(file, name);
    // "?" is used when comm cannot be read or is empty, for example when the process has already
    // exited.
    return name.empty() ? "?" : name;
}

std::string mode_text(mode_t mode) {
    // Bit 8 is the owner's read bit, and (8 - bit) % 3 picks r, w or x. For example, character
    // device mode 0660 gives "crw-rw----".
    std::string text = S_ISCHR(mode) ? "c" : S_ISDIR(mode) ? "d" : "-";
    const char letters[] = "rwx";
    for (int bit = 8; bit >= 0; --bit)
        text += (mode & (1u << bit)) ? letters[(8 - bit) % 3] : '-';
    return text;
}

} // namespace

std::vector<std::string> missing_device_hints(int com_number, const SystemRoots& roots) {
    const fs::path dev = roots.dev;
    const fs::path by_id = dev / "serial" / "by-id";
    std::vector<std::string> listed;
    std::string first_link;
    std::string first_device;

    std::vector<fs::path> links = entries_of(by_id);
    // Sorting by path keeps the listing in a stable order from run to run.
    std::sort(links.begin(), links.end());
    for (const fs::path& link : links) {
        std::error_code error;
        fs::path target = fs::read_symlink(link, error);
        std::string line = "  " + link.string();
        // A relative target such as ../../ttyUSB0 is joined to by_id and normalized to
        // /dev/ttyUSB0; an absolute target replaces by_id. A link that cannot be read is listed
        // without a target.
        if (!error) line += " -> " + (by_id / target).lexically_normal().string();
        listed.push_back(line);
        if (first_link.empty()) first_link = link.string();
    }
    for (const char* prefix : {"ttyUSB", "ttyACM"}) {
        for (const std::string& device : devices_named(dev, prefix)) {
            listed.push_back("  " + device);
            if (first_device.empty()) first_device = device;
        }
    }
    // The short name is the one people type.
    const std::string example = first_device.empty() ? first_link : first_device;

    const std::string variable = "FLASHWIRE_COM" + std::to_string(com_number);
    std::vector<std::string> hints;
    if (listed.empty()) {
        hints.push_back("No USB serial devices found (nothing in " + by_id.string() + ", no " +
                        (dev / "ttyUSB*").string() + " or " + (dev / "ttyACM*").string() +
                        "); once one is plugged in, choose it with " + variable + "=" +
                        (dev / "ttyUSB0").string() + " flashwire ...");
        return hints;
    }
    hints.push_back("Serial devices present:");
    hints.insert(hints.end(), listed.begin(), listed.end());
    hints.push_back("Choose one with " + variable + ", for example " + variable + "=" + example +
                    " flashwire ...");
    return hints;
}

std::vector<std::string> busy_device_hints(const std::string& device, const SystemRoots& roots) {
    struct stat wanted;
    // Gives no hints when the path cannot be stat'd or is not a character device, since device
    // numbers are then meaningless.
    if (::stat(device.c_str(), &wanted) != 0 || !S_ISCHR(wanted.st_mode)) return {};

    // As lsof does it: an open file of a process is the device when it is a
    // character device with the same device number, whatever name it was
    // opened by.
    std::map<long, std::string> holders;
    for (const fs::path& process : entries_of(roots.proc)) {
        const std::string pid = process.filename().string();
        // Only the numeric entries under proc are processes.
        if (!all_digits(pid)) continue;
        for (const fs::path& fd : entries_of(process / "fd")) {
            struct stat open_file;
            // stat follows the fd link to the opened file. Descriptors of processes we may not
            // inspect fail here and are skipped.
            if (::stat(fd.c_str(), &open_file) == 0 && S_ISCHR(open_file.st_mode) &&
                open_file.st_rdev == wanted.st_rdev) {
                // The std::map keeps holders in ascending pid order. One matching descriptor is
                // enough per process.
                holders[std::stol(pid)] = command_name(process);
                break;
            }
        }
    }

    std::vector<std::string> hints;
    if (holders.empty()) {
        hints.push_back("No process that holds it could be seen (it may run as another user)");
        return hints;
    }
    bool modem_manager = false;
    for (const auto& [pid, name] : holders) {
        hints.push_back("Held open by process " + std::to_string(pid) + " (" + name + ")");
        modem_manager = modem_manager || name == MODEM_MANAGER;
    }
    if (modem_manager) {
        hints.push_back(std::string(MODEM_MANAGER) +
                        " takes new USB serial adapters for a while to probe them for a modem; "
                        "stop it with \"sudo systemctl stop ModemManager\", or keep it off this "
                        "adapter with a udev rule that sets ENV{ID_MM_DEVICE_IGNORE}=\"1\"");
    }
    return hints;
}

std::vector<std::string> access_hints(const std::string& device) {
    struct stat status;
    if (::stat(device.c_str(), &status) != 0) return {};
    const passwd* owner = getpwuid(status.st_uid);
    const group* owning_group = getgrgid(status.st_gid);
    const std::string user = owner ? owner->pw_name : std::to_string(status.st_uid);
    const std::string group_name =
        owning_group ? owning_group->gr_name : std::to_string(status.st_gid);

    std::string line = device + " belongs to user " + user + " and group " + group_name + " (" +
                       mode_text(status.st_mode) + "); ";
    const mode_t group_read_write = S_IRGRP | S_IWGRP;
    // Joining the group helps only when the group has both read and write: 0660 suggests usermod,
    // while 0600 or 0640 says only the owner may open it.
    if ((status.st_mode & group_read_write) == group_read_write) {
        line +=
            "join the group with \"sudo usermod -aG " + group_name + " $USER\", then log in again";
    } else {
        line += "only " + user + " may open it";
    }
    return {line};
}
