// The target list file: an optional text file beside the program (the
// program's path with "DEF" as its last three characters), one
// "<hex signature> : <name>" entry a line.
#pragma once

#include <cstdint>
#include <string>

// The name shown after the signature: the matched name, an empty text, or
// the list file's own path when it is missing or has no line at all.
std::string lookup_target_name(uint32_t signature, const std::string& program_path);
