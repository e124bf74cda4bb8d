/*
 * Emulates the bootloader byte by byte: target_receive passes each host byte through the fault
 * checks, folds it into the CRC register and acts on it by the mode, asleep until the init string
 * and 0xFF, then taking a code after each lead byte, with program and verify streams and the two
 * CRC bytes as longer modes. Replies are gathered as TargetReply records, timed no earlier than a
 * pending flash write, and the wire functions turn them into arrival times at the host, ten bit
 * times a byte. Commands and faults leave lines in the target's log.
 */
#include "emulator/emulated_target.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace {

// The wire protocol's bytes, as this end of the line knows them.
constexpr uint8_t LEAD_BYTE = 0xA5;
constexpr uint8_t END_OF_DATA = 0x80;
constexpr uint8_t CMD_GET_VERSION = 0x00;
constexpr uint8_t CMD_GET_BUFFER_SIZE = 0x01;
constexpr uint8_t CMD_GET_SIGNATURE = 0x02;
constexpr uint8_t CMD_GET_AVAILABLE_SIZE = 0x03;
constexpr uint8_t CMD_PROGRAM = 0x04;
constexpr uint8_t CMD_EXIT = 0x05;
constexpr uint8_t CMD_CRC_CHECK = 0x06;
constexpr uint8_t CMD_VERIFY = 0x07;
constexpr uint8_t ESCAPED_13 = 0x93;
constexpr uint8_t ESCAPED_A5 = 0x25;

constexpr uint8_t RPL_CONNECTED = 0xA6;
constexpr uint8_t RPL_UNSUPPORTED = 0xA7;
constexpr uint8_t RPL_VALUE = 0xA8;
constexpr uint8_t RPL_CONTINUE = 0xA9;
constexpr uint8_t RPL_OK = 0xAA;
constexpr uint8_t RPL_FAIL = 0xAB;

// Formats into a 160-byte buffer, so longer text is cut at 159 characters.
__attribute__((format(printf, 1, 2))) std::string printed(const char* pattern, ...) {
    char text[160];
    va_list values;
    va_start(values, pattern);
    std::vsnprintf(text, sizeof text, pattern, values);
    va_end(values);
    return text;
}

// Folds one byte into the register least significant bit first, one shift step per bit.
void crc_fold(uint16_t& crc, uint8_t byte) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit)
        crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
}

// Once muted, nothing is sent at all. A reply cannot leave before a flash write ends: with the
// default 9 ms block write, a block's answer is ready only 9 ms after it came, which is how the
// host sees the write time.
void reply(EmulatedTarget& target, uint8_t byte, int64_t now_ns,
           std::vector<TargetReply>& replies) {
    if (target.muted) return;
    replies.push_back(TargetReply{byte, std::max(now_ns, target.busy_until_ns), false});
}

// A value answer: RPL_VALUE, the count of bytes that follow, the value's
// significant bytes (most significant first), RPL_OK.
void reply_value(EmulatedTarget& target, uint32_t value, int64_t now_ns,
                 std::vector<TargetReply>& replies) {
    // Counts significant bytes, at most three: 0x0103 gives 2, so the bytes sent are RPL_VALUE, 3,
    // 0x01, 0x03, RPL_OK; 0x1E950F gives 3 and a count of 4.
    int width = 0;
    while (width < 3 && (value >> (8 * width)) != 0)
        ++width;
    reply(target, RPL_VALUE, now_ns, replies);
    reply(target, static_cast<uint8_t>(width + 1), now_ns, replies);
    for (int i = width - 1; i >= 0; --i)
        reply(target, static_cast<uint8_t>(value >> (8 * i)), now_ns, replies);
    reply(target, RPL_OK, now_ns, replies);
}

// The heard bytes form a sliding window one longer than the init string; a match needs it full,
// ending in 0xFF, with the init string before that. With "Tovu" the window holds five bytes, and T
// o v u FF wakes the target whatever came earlier.
bool wake_pattern_heard(EmulatedTarget& target, uint8_t byte) {
    const std::string& init = target.settings.init_string;
    size_t length = init.size() + 1; // the init string and the 0xFF that closes each pass
    target.heard.push_back(byte);
    if (target.heard.size() > length) target.heard.erase(target.heard.begin());
    if (target.heard.size() < length || target.heard.back() != 0xFF) return false;
    return std::equal(init.begin(), init.end(), target.heard.begin(),
                      [](char c, uint8_t b) { return static_cast<uint8_t>(c) == b; });
}

// Writes the collected block to flash; false when it does not fit.
bool write_block(EmulatedTarget& target, int64_t now_ns) {
    // The block ends at stream_offset, so it starts block.size() back: with 128-byte blocks the
    // second ends at 256 and starts at 128. A block that does not fit is dropped whole and the
    // flash stays as it was.
    uint32_t start = target.stream_offset - static_cast<uint32_t>(target.block.size());
    bool fits = start + target.block.size() <= target.flash.size();
    if (fits) {
        std::copy(target.block.begin(), target.block.end(), target.flash.begin() + start);
        target.busy_until_ns = now_ns + target.settings.block_write_ns;
    }
    target.block.clear();
    return fits;
}

void end_of_block(EmulatedTarget& target, int64_t now_ns, std::vector<TargetReply>& replies) {
    if (!write_block(target, now_ns)) target.stream_ok = false;
    ++target.program_blocks;
    const auto& mute_after = target.settings.mute_after_blocks;
    // The check uses the count before this block: with mute_after_blocks 2, blocks 1 and 2 are
    // acknowledged and block 3 gets no answer, nor does anything after it, since reply drops all
    // output once muted.
    if (mute_after && target.blocks_acknowledged >= *mute_after && !target.muted) {
        target.muted = true;
        target.log.push_back(printed("fault: silent from block %u on", target.program_blocks));
    }
    uint8_t answer = target.stream_ok ? RPL_CONTINUE : RPL_FAIL;
    // program_blocks is at least 1 here, so the default 0 never matches; this wrong answer is not
    // counted as acknowledged, since only RPL_CONTINUE is.
    if (target.program_blocks == target.settings.bad_reply_block) {
        answer = RPL_OK;
        target.log.push_back(
            printed("fault: block %u answered with 0x%02X", target.program_blocks, answer));
    }
    if (answer == RPL_CONTINUE && !target.muted) ++target.blocks_acknowledged;
    reply(target, answer, now_ns, replies);
}

void stream_data(EmulatedTarget& target, uint8_t data, int64_t now_ns,
                 std::vector<TargetReply>& replies) {
    // A program stream only collects data; a full block is written and answered at once, a last
    // partial block only at the end of the stream.
    if (target.mode == TargetMode::program) {
        target.block.push_back(data);
        ++target.stream_offset;
        if (target.block.size() == target.settings.buffer_size)
            end_of_block(target, now_ns, replies);
        return;
    }
    // Verify keeps only the first mismatch: once stream_ok is false later bytes are not compared,
    // though the offset still advances. Bytes past the end of flash count as a mismatch.
    uint32_t offset = target.stream_offset++;
    if (target.stream_ok && (offset >= target.flash.size() || target.flash[offset] != data)) {
        target.stream_ok = false;
        target.mismatch_offset = offset;
    }
}

// Streams always start at offset 0: 256 bytes give "0x00000-0x000FF (256 bytes)".
std::string stream_range(const EmulatedTarget& target) {
    if (target.stream_offset == 0) return "no data";
    return printed("0x%05X-0x%05X (%u bytes)", 0u, target.stream_offset - 1, target.stream_offset);
}

void end_of_stream(EmulatedTarget& target, int64_t now_ns, std::vector<TargetReply>& replies) {
    if (target.mode == TargetMode::program) {
        // The last block may be short and is written here; a block that failed earlier keeps
        // stream_ok false, so the whole program stream fails.
        if (!target.block.empty() && !write_block(target, now_ns)) target.stream_ok = false;
        target.log.push_back(printed("program %s: %s", stream_range(target).c_str(),
                                     target.stream_ok ? "written" : "failed"));
    } else if (target.stream_ok) {
        target.log.push_back(printed("verify %s: match", stream_range(target).c_str()));
    } else {
        target.log.push_back(printed("verify %s: mismatch at 0x%05X", stream_range(target).c_str(),
                                     target.mismatch_offset));
    }
    reply(target, target.stream_ok ? RPL_OK : RPL_FAIL, now_ns, replies);
    target.mode = TargetMode::command;
}

// Forgets whatever stream was under way.
void clear_stream(EmulatedTarget& target) {
    target.escape = false;
    target.stream_ok = true;
    target.stream_offset = 0;
    target.block.clear();
}

void start_stream(EmulatedTarget& target, TargetMode mode) {
    target.mode = mode;
    clear_stream(target);
}

void stream_byte(EmulatedTarget& target, uint8_t byte, int64_t now_ns,
                 std::vector<TargetReply>& replies) {
    // Inside a stream the lead byte opens an escape pair: A5 80 ends the stream, A5 93 stands for
    // data 0x13 and A5 25 for data 0xA5, so a data byte 0xA5 has to travel as A5 25.
    if (!target.escape) {
        if (byte == LEAD_BYTE)
            target.escape = true;
        else
            stream_data(target, byte, now_ns, replies);
        return;
    }
    // The flag clears before the second byte is judged, so an unknown pair is lost from the data
    // and only marks the stream failed.
    target.escape = false;
    if (byte == END_OF_DATA)
        end_of_stream(target, now_ns, replies);
    else if (byte == ESCAPED_13)
        stream_data(target, 0x13, now_ns, replies);
    else if (byte == ESCAPED_A5)
        stream_data(target, 0xA5, now_ns, replies);
    else
        target.stream_ok = false; // no such escape: the stream cannot be trusted
}

// The four commands that answer with a value; false for any other code.
bool answer_query(EmulatedTarget& target, uint8_t code, int64_t now_ns,
                  std::vector<TargetReply>& replies) {
    // Each query logs and answers at once; the flash size reported is the one clamped by
    // target_reset.
    const TargetSettings& settings = target.settings;
    switch (code) {
    case CMD_GET_VERSION:
        target.log.push_back(
            printed("version: V%X.%X", settings.version >> 8, settings.version & 0xFF));
        reply_value(target, settings.version, now_ns, replies);
        return true;
    case CMD_GET_BUFFER_SIZE:
        target.log.push_back(printed("buffer size: %u", settings.buffer_size));
        reply_value(target, settings.buffer_size, now_ns, replies);
        return true;
    case CMD_GET_SIGNATURE:
        target.log.push_back(printed("signature: %06X", settings.signature));
        reply_value(target, settings.signature, now_ns, replies);
        return true;
    case CMD_GET_AVAILABLE_SIZE:
        target.log.push_back(printed("available size: %u", settings.flash_size));
        reply_value(target, settings.flash_size, now_ns, replies);
        return true;
    }
    return false;
}

// A command the target may leave out (the CRC check, verify): refused with
// RPL_UNSUPPORTED when it is not offered, else said at once with
// RPL_CONTINUE, so that the host goes on without waiting for a refusal that
// will not come. False when refused.
bool accept_offered(EmulatedTarget& target, bool offered, const char* name, int64_t now_ns,
                    std::vector<TargetReply>& replies) {
    if (!offered) {
        target.log.push_back(printed("%s: not offered", name));
        reply(target, RPL_UNSUPPORTED, now_ns, replies);
        return false;
    }
    reply(target, RPL_CONTINUE, now_ns, replies);
    return true;
}

// Lead mode ends first, so after any code a new lead byte is needed unless a case below moves on.
// Program starts its stream without a reply; its answers come per block and at the end.
void command(EmulatedTarget& target, uint8_t code, int64_t now_ns,
             std::vector<TargetReply>& replies) {
    target.mode = TargetMode::command;
    if (answer_query(target, code, now_ns, replies)) return;
    switch (code) {
    case CMD_PROGRAM:
        start_stream(target, TargetMode::program);
        break;
    case CMD_EXIT:
        // From now on target_receive ignores every byte, one-wire echoes included.
        target.mode = TargetMode::exited;
        target.log.push_back("exit: leaving the bootloader");
        break;
    case CMD_CRC_CHECK:
        if (accept_offered(target, target.settings.crc_offered, "crc check", now_ns, replies))
            target.mode = TargetMode::crc_low;
        break;
    case CMD_VERIFY:
        if (accept_offered(target, target.settings.verify_offered, "verify", now_ns, replies))
            start_stream(target, TargetMode::verify);
        break;
    case END_OF_DATA: // outside a stream: the first pair of the closing sequence
        break;
    case LEAD_BYTE:
        target.log.push_back("A5 A5: ok");
        reply(target, RPL_OK, now_ns, replies);
        break;
    default:
        target.log.push_back(printed("unknown command 0x%02X: unsupported", code));
        reply(target, RPL_UNSUPPORTED, now_ns, replies);
        break;
    }
}

// The fault that restarts the target on a given host byte: what the
// bootloader held in RAM is gone, the flash stays. True when this byte did.
bool reset_by_fault(EmulatedTarget& target, uint8_t byte) {
    // Counts every host byte the target hears, asleep or not; the byte that triggers the reset is
    // neither folded into the CRC nor acted on. Flash, session counters and mute state survive the
    // restart.
    if (++target.host_bytes != target.settings.reset_at_host_byte) return false;
    target.log.push_back(printed("fault: reset at host byte %u (0x%02X)", target.host_bytes, byte));
    target.mode = TargetMode::asleep;
    target.heard.clear();
    target.crc_register = 0;
    clear_stream(target);
    return true;
}

// A data stream byte as the faults let it through: dropped (false), or
// received with its lowest bit flipped.
bool stream_byte_heard(EmulatedTarget& target, uint8_t& byte) {
    // Only bytes heard in program and verify modes are counted, over all streams of the session. A
    // dropped byte never reaches the CRC or the stream; a corrupted one reaches both in its
    // changed form.
    uint32_t count = ++target.stream_bytes;
    if (count == target.settings.drop_stream_byte) {
        target.log.push_back(printed("fault: stream byte %u (0x%02X) dropped", count, byte));
        return false;
    }
    if (count == target.settings.corrupt_stream_byte) {
        uint8_t changed = byte ^ 0x01;
        target.log.push_back(
            printed("fault: stream byte %u received as 0x%02X, sent 0x%02X", count, changed, byte));
        byte = changed;
    }
    return true;
}

void wake_on_init(EmulatedTarget& target, uint8_t byte, int64_t now_ns,
                  std::vector<TargetReply>& replies) {
    if (!wake_pattern_heard(target, byte)) return;
    target.mode = TargetMode::command;
    target.heard.clear();
    target.log.push_back(target.settings.one_wire ? "connected (one-wire line)" : "connected");
    reply(target, RPL_CONNECTED, now_ns, replies);
}

// The CRC's high byte has come: the register took in its own value, low byte
// first, so it comes out 0 when both sides agree.
void end_crc_check(EmulatedTarget& target, int64_t now_ns, std::vector<TargetReply>& replies) {
    bool match = target.crc_register == 0;
    target.log.push_back(match ? "crc check: match" : "crc check: mismatch");
    reply(target, match ? RPL_OK : RPL_FAIL, now_ns, replies);
    // The host's register is 0 after every check; both start afresh.
    target.crc_register = 0;
    target.mode = TargetMode::command;
}

} // namespace

// Clears every mode, counter and fault state and keeps the settings, clamped: a buffer size of 0
// becomes 1 and 100000 becomes 65536, flash over 0xFFFFFF is cut to it, and the flash starts
// erased to 0xFF.
void target_reset(EmulatedTarget& target, const TargetSettings& settings) {
    target = EmulatedTarget{};
    target.settings = settings;
    target.settings.buffer_size =
        std::clamp<uint32_t>(settings.buffer_size, 1, TARGET_MAX_BUFFER_SIZE);
    target.settings.flash_size = std::min(settings.flash_size, TARGET_MAX_FLASH_SIZE);
    target.flash.assign(target.settings.flash_size, 0xFF);
}

bool target_exited(const EmulatedTarget& target) {
    return target.mode == TargetMode::exited;
}

// The order matters: after exit nothing is heard or echoed; the echo goes out before the fault
// checks, so even a byte the target loses comes back; the CRC takes every byte that survives the
// faults, wake and command bytes included, until a check or a reset clears it.
void target_receive(EmulatedTarget& target, uint8_t byte, int64_t now_ns,
                    std::vector<TargetReply>& replies) {
    if (target.mode == TargetMode::exited) return;
    if (target.settings.one_wire) replies.push_back(TargetReply{byte, now_ns, true});
    if (reset_by_fault(target, byte)) return;
    bool in_stream = target.mode == TargetMode::program || target.mode == TargetMode::verify;
    if (in_stream && !stream_byte_heard(target, byte)) return;
    crc_fold(target.crc_register, byte);

    switch (target.mode) {
    case TargetMode::asleep:
        wake_on_init(target, byte, now_ns, replies);
        break;
    case TargetMode::command:
        // Any other byte in command mode is ignored without a reply.
        if (byte == LEAD_BYTE) target.mode = TargetMode::lead;
        break;
    case TargetMode::lead:
        command(target, byte, now_ns, replies);
        break;
    case TargetMode::crc_low:
        target.mode = TargetMode::crc_high;
        break;
    case TargetMode::crc_high:
        end_crc_check(target, now_ns, replies);
        break;
    case TargetMode::program:
    case TargetMode::verify:
        stream_byte(target, byte, now_ns, replies);
        break;
    case TargetMode::exited:
        break;
    }
}

// Ten bit times per byte in nanoseconds: 9600 bit/s gives 10,000,000,000 / 9600 = 1,041,666 ns; a
// rate of 0 is taken as 1.
void wire_set_rate(Wire& wire, uint32_t baud_rate) {
    wire.byte_ns = 10'000'000'000LL / std::max<uint32_t>(baud_rate, 1);
}

// Host bytes go back to back: one started while the wire is busy begins when the previous one has
// arrived.
int64_t wire_host_byte(Wire& wire, int64_t start_ns) {
    wire.host_wire_free_ns = std::max(start_ns, wire.host_wire_free_ns) + wire.byte_ns;
    return wire.host_wire_free_ns;
}

// Replies share one outgoing wire, each a byte time after the later of its ready time and the
// previous reply; an echo takes the time of the host byte itself. Arrival times never go
// backwards, so to_host stays in order and read never passes a byte still in flight.
void wire_target_replies(Wire& wire, const std::vector<TargetReply>& replies) {
    for (const TargetReply& r : replies) {
        int64_t last = wire.to_host.empty() ? 0 : wire.to_host.back().arrive_ns;
        int64_t arrive;
        if (r.echo) {
            // The echo is the host's own signal on the shared wire: it takes no
            // time of its own.
            arrive = std::max(r.ready_ns, last);
        } else {
            arrive = std::max(r.ready_ns, wire.target_wire_free_ns) + wire.byte_ns;
            wire.target_wire_free_ns = arrive;
        }
        wire.to_host.push_back(WireByte{r.byte, std::max(arrive, last), r.echo});
    }
}

bool wire_host_has_byte(const Wire& wire, int64_t now_ns) {
    return !wire.to_host.empty() && wire.to_host.front().arrive_ns <= now_ns;
}

int64_t wire_next_arrival(const Wire& wire) {
    return wire.to_host.empty() ? -1 : wire.to_host.front().arrive_ns;
}

bool wire_next_is_echo(const Wire& wire) {
    return !wire.to_host.empty() && wire.to_host.front().echo;
}

uint8_t wire_take(Wire& wire) {
    if (wire.to_host.empty()) return 0;
    uint8_t byte = wire.to_host.front().byte;
    wire.to_host.pop_front();
    return byte;
}

// Bytes still in flight stay queued and arrive later.
void wire_discard_arrived(Wire& wire, int64_t now_ns) {
    while (wire_host_has_byte(wire, now_ns))
        wire.to_host.pop_front();
}
