// The bootloader at the far end of the line, emulated: fed the host's bytes one
// at a time, it gives its replies and keeps a flash memory of its own. It is a
// peer written from the wire protocol and knows nothing of the host's code.
// The protocol is described in docs/protocol.md.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

struct TargetSettings {
    uint32_t signature = 0x1E950F;
    uint16_t version = 0x0103;    // high byte major, low byte minor: V1.3
    uint32_t buffer_size = 128;   // bytes per block, 1 to 65536
    uint32_t flash_size = 0x7E00; // available flash, reported as it is, at most 0xFFFFFF
    std::string init_string = "Tovu";
    bool one_wire = false; // every host byte comes back before the target's own replies
    bool crc_offered = true;
    bool verify_offered = true;
    int64_t block_write_ns = 9'000'000; // page erase and write
    // Faults for tests. Stream bytes are the host's bytes inside program and
    // verify streams (escape pairs and the closing A5 80 included), counted
    // from 1 over all streams of the session; 0 is off.
    uint32_t drop_stream_byte = 0;
    uint32_t corrupt_stream_byte = 0;          // received with its lowest bit flipped
    std::optional<uint32_t> mute_after_blocks; // silent once this many blocks were acknowledged
    uint32_t bad_reply_block = 0;              // this program block is answered with RPL_OK
    // Restarts on this host byte of the session (all bytes counted from 1),
    // which is lost: back to waiting for the init string, the flash kept.
    uint32_t reset_at_host_byte = 0;
};

enum class TargetMode {
    asleep, // listening for the init string
    command,
    lead, // LEAD_BYTE seen, the code is due
    crc_low,
    crc_high,
    program,
    verify,
    exited,
};

struct TargetReply {
    uint8_t byte;
    int64_t ready_ns; // the target hands the byte to its transmitter from then on
    bool echo;        // the host's own byte heard back on a one-wire line
};

struct EmulatedTarget {
    TargetSettings settings;
    std::vector<uint8_t> flash; // flash_size bytes, erased to 0xFF
    TargetMode mode = TargetMode::asleep;
    std::vector<uint8_t> heard; // last bytes heard while asleep
    uint16_t crc_register = 0;  // CRC-16/ARC of every byte received since the last check
    // The current data stream.
    bool escape = false;
    bool stream_ok = true;
    uint32_t stream_offset = 0; // next flash offset
    uint32_t mismatch_offset = 0;
    std::vector<uint8_t> block; // program data not yet written
    int64_t busy_until_ns = 0;  // flash write in progress
    // Session counters.
    uint32_t host_bytes = 0;
    uint32_t stream_bytes = 0;
    uint32_t blocks_acknowledged = 0;
    uint32_t program_blocks = 0;
    bool muted = false;
    // One line for each command served and each fault injected, for a log; the
    // owner takes them out.
    std::vector<std::string> log;
};

constexpr uint32_t TARGET_MAX_BUFFER_SIZE = 65536;
constexpr uint32_t TARGET_MAX_FLASH_SIZE = 0xFFFFFF;

// Powers the target up with the given settings and an erased flash.
void target_reset(EmulatedTarget& target, const TargetSettings& settings);
// One host byte has fully arrived at now_ns; the target's answers to it are
// appended to replies, in order.
void target_receive(EmulatedTarget& target, uint8_t byte, int64_t now_ns,
                    std::vector<TargetReply>& replies);
bool target_exited(const EmulatedTarget& target);

// The wire between host and target: 10 bit times a byte in each direction.
struct WireByte {
    uint8_t byte;
    int64_t arrive_ns;
    bool echo;
};

struct Wire {
    int64_t byte_ns = 86'806;      // 115200 bit/s
    int64_t host_wire_free_ns = 0; // the last host byte has arrived at the target by then
    int64_t target_wire_free_ns = 0;
    std::deque<WireByte> to_host; // in order of arrival
};

void wire_set_rate(Wire& wire, uint32_t baud_rate);
// The host starts a byte at start_ns, or once its wire is free: gives the
// moment the byte has arrived at the target.
int64_t wire_host_byte(Wire& wire, int64_t start_ns);
// Puts the target's replies on its wire toward the host.
void wire_target_replies(Wire& wire, const std::vector<TargetReply>& replies);
bool wire_host_has_byte(const Wire& wire, int64_t now_ns);
// The arrival of the next byte toward the host, or -1 when none is on its way.
int64_t wire_next_arrival(const Wire& wire);
// Whether the next byte toward the host is an echo of the host's own.
bool wire_next_is_echo(const Wire& wire);
// Takes the next byte toward the host (only once it has arrived).
uint8_t wire_take(Wire& wire);
// Drops every byte that has arrived at the host by now_ns.
void wire_discard_arrived(Wire& wire, int64_t now_ns);
