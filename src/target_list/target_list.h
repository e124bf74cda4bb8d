// The target list file: an optional text file, one "<hex signature> : <name>"
// entry a line. It is looked for beside the program first (the program's
// path with "DEF" as its last three characters), then in the other places
// the platform names, in their order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The name shown after the signature: the matched name, an empty text, or
// the list file's own path when it cannot be read or has no line at all. The
// first of the files that exists is the list; when none exists, the path
// beside the program is shown.
std::string lookup_target_name(uint32_t signature, const std::string& program_path,
                               const std::vector<std::string>& other_places = {});
