// The body of each fuzz target. libFuzzer and the corpus replay in the test
// suite call the same functions: each takes one input and gives an empty text,
// or a description of the property that the input broke.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

std::string fuzz_hex_reader(const uint8_t* data, size_t size);
std::string fuzz_definition_file(const uint8_t* data, size_t size);
std::string fuzz_options(const uint8_t* data, size_t size);
std::string fuzz_protocol(const uint8_t* data, size_t size);
std::string fuzz_telnet(const uint8_t* data, size_t size);
std::string fuzz_elf_reader(const uint8_t* data, size_t size);
std::string fuzz_srec_reader(const uint8_t* data, size_t size);
