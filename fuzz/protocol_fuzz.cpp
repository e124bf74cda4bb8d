// The host's side of the protocol against a peer that answers arbitrary bytes
// at arbitrary virtual times. Before the first host byte, and each time a
// host byte has left the wire, the peer takes its next step from the input:
// a control byte and its reply bytes. Bits 0-1 of the control byte give the
// number of reply bytes, 0 to 2, or 3 for a run: a count byte n and a byte
// sent (n + 1) * 8 times; bits 2-6 a delay of up to 77.5 ticks; bit 7 that
// another step follows at once.
// The peer falls silent when the input ends, so every run is finite.
//
// Properties: nothing crashes; no wait for a byte outlasts its bound (5 ticks
// for answers, 72 for block and end acknowledgements) and read_answer skips
// at most 1024 bytes; the host's bytes are the protocol's; and no success is
// reported unless the bytes on the line say so.
#include "fuzz_input.h"
#include "fuzz_targets.h"

#include "image/image.h"
#include "link/serial_link.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/process.h"
#include "protocol/protocol.h"
#include "support/crc16_oracle.h"
#include "support/fake_platform.h"
#include "support/fake_run.h"
#include "support/hex_text.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <set>

namespace {

using fake::Bytes;

// Selects the one host-side routine that an input drives. OPERATIONS counts the others and serves
// as the modulus in read_case.
enum Operation {
    READ_ANSWER,
    CRC_CHECK,
    CONNECT,
    DEVICE_INFO,
    PROGRAM,
    VERIFY,
    WHOLE_RUN,
    OPERATIONS,
};

constexpr uint32_t RATES[] = {9600, 1200, 115200, 2400};
// A tolerance for comparing tick times held in floating point.
constexpr double TICK_SLACK = 0.001;
constexpr long MAX_SKIPPED = 1024;
// Larger than the longest image read_case can produce, which is 40 bytes, so every image fits.
constexpr uint32_t IMAGE_SPACE = 0x100;
// The value of control bits 0 and 1 that asks for a run rather than single reply bytes.
constexpr int RUN = 3;

struct Case {
    Operation operation;
    bool one_wire;
    uint32_t rate;
    double key_tick;
    uint16_t buffer_size;
    Bytes image;
    Bytes init;
    uint16_t crc_start;
};

// The peer, and every byte that reached the host's side of the line in the
// order it arrived: the peer's bytes, and on a one-wire line the host's own.
struct Peer {
    // The rest of the fuzz input, read step by step as the peer's script.
    FuzzInput script;
    bool echoes;
    Bytes line;

    // A control byte whose length bits are 0 still uses up the byte and may chain on through bit
    // 7. For example, 0x85 chains to another step, sends 1 byte and waits (0x85 >> 2) & 0x1F = 1
    // step, that is 2.5 ticks.
    void step() {
        bool more = true;
        while (more && !script.empty()) {
            const uint8_t control = script.byte();
            more = control & 0x80;
            Bytes reply;
            if ((control & 3) == RUN) {
                // A count byte n gives (n + 1) * 8 copies, from 8 up to 2048.
                const size_t length = (script.byte() + 1u) * 8;
                reply.assign(length, script.byte());
            } else {
                for (int k = 0; k < (control & 3); ++k)
                    reply.push_back(script.byte());
            }
            if (reply.empty()) continue;
            fake::peer_send(reply, ((control >> 2) & 0x1F) * 2.5);
            // line keeps the peer's bytes in the order they were sent; the checks read it as what
            // the host could have seen.
            line.insert(line.end(), reply.begin(), reply.end());
        }
    }
    // Called by the fake for each host byte that leaves the wire. The echo is recorded before the
    // peer's next reply, which matches the order in which the bytes arrive on a one-wire line.
    void heard(uint8_t host_byte) {
        if (echoes) line.push_back(host_byte);
        step();
    }
};

// The peer model given to the fake is a lambda with no capture, so it reaches the peer through
// this pointer. The pointer is set only for the length of one fuzz_protocol call.
Peer* active_peer = nullptr;

Case read_case(FuzzInput& input) {
    Case c{};
    c.operation = static_cast<Operation>(input.byte() % OPERATIONS);
    // Bit 0 of the flags selects a one-wire line, and bits 1 and 2 pick the rate: flags 0x05 gives
    // one-wire at RATES[2], 115200.
    const uint8_t flags = input.byte();
    c.one_wire = flags & 1;
    c.rate = RATES[(flags >> 1) % std::size(RATES)];
    // The key is pressed at tick 1 to 24.
    c.key_tick = 1 + input.byte() % 24;
    // The buffer size is 0 to 19, so it is often smaller than the image and forces several blocks.
    c.buffer_size = input.byte() % 20;
    c.image = input.bytes(1 + input.byte() % 40);
    // An input that runs out early can leave the image empty, and a single 0xFF is used instead.
    if (c.image.empty()) c.image.push_back(0xFF);
    c.init = input.bytes(input.byte() % 5);
    c.crc_start = input.word();
    return c;
}

// Builds the stream the host should send for program or verify. A data byte equal to 0x13 or
// LEAD_BYTE is sent as LEAD_BYTE followed by the byte plus 0x80, so 0x13 becomes LEAD_BYTE, 0x93.
Bytes escaped_stream(uint8_t command, const Bytes& image) {
    Bytes stream = {LEAD_BYTE, command};
    for (uint8_t b : image) {
        if (b == 0x13 || b == LEAD_BYTE) {
            stream.push_back(LEAD_BYTE);
            b = static_cast<uint8_t>(b + 0x80);
        }
        stream.push_back(b);
    }
    stream.push_back(LEAD_BYTE);
    stream.push_back(END_OF_DATA);
    return stream;
}

// An empty head always matches. The checks call this in both directions: to test that the sent
// bytes begin with a command, and to test that the sent bytes are a prefix of an expected stream
// that a failure may have cut short.
bool starts(const Bytes& whole, const Bytes& head) {
    return head.size() <= whole.size() && std::equal(head.begin(), head.end(), whole.begin());
}

bool on_line(const Bytes& line, uint8_t byte) {
    return std::find(line.begin(), line.end(), byte) != line.end();
}

// Every value answer (A8, length 1 to 4, data, AA) anywhere on the line.
std::set<int32_t> values_on_line(const Bytes& line) {
    std::set<int32_t> values;
    for (size_t i = 0; i + 2 < line.size(); ++i) {
        const size_t length = line[i + 1];
        if (line[i] != RPL_VALUE || length < 1 || length > 4 || i + 1 + length >= line.size())
            continue;
        if (line[i + 1 + length] != RPL_OK) continue;
        int32_t value = 0;
        for (size_t k = 0; k + 1 < length; ++k)
            value = value * 256 + line[i + 2 + k];
        values.insert(value);
    }
    return values;
}

// The value that the first answer on a two-wire line carries, or -1 when the
// line opens with no well-formed answer.
int32_t first_answer(const Bytes& line) {
    // Bytes before the first RPL_VALUE or RPL_FAIL are skipped. -1 can never equal a decoded
    // value, because every decoded value is at least 0.
    size_t i = 0;
    while (i < line.size() && line[i] != RPL_VALUE && line[i] != RPL_FAIL)
        ++i;
    if (i == line.size() || line[i] == RPL_FAIL || i + 1 >= line.size()) return -1;
    const size_t length = line[i + 1];
    if (length < 1 || length > 4 || i + 1 + length >= line.size()) return -1;
    if (line[i + 1 + length] != RPL_OK) return -1;
    int32_t value = 0;
    for (size_t k = 0; k + 1 < length; ++k)
        value = value * 256 + line[i + 2 + k];
    return value;
}

uint16_t crc_of(uint16_t crc, const Bytes& bytes) {
    // The CRC-16/ARC oracle from support, computed independently of the link's own register.
    return support::crc16_arc(crc, bytes);
}

std::string check_read_answer(RunContext& run, const Peer& peer) {
    const Answer answer = read_answer(run.link);
    const bool has_value = answer.status == AnswerStatus::value;
    if (has_value && answer.value > 0xFFFFFF)
        return "read_answer gave " + std::to_string(answer.value);
    // The bound is the allowed skip plus one full answer: the reply byte, the length byte, 3 data
    // bytes and RPL_OK, which makes 6.
    if (fake::received_count() > MAX_SKIPPED + 6) return "read_answer skipped too many bytes";
    if (has_value && static_cast<int32_t>(answer.value) != first_answer(peer.line))
        return "read_answer gave " + std::to_string(answer.value) +
               " without that answer on the line";
    return {};
}

std::string check_crc(RunContext& run, const Peer& peer, const Case& c) {
    // The register is seeded from the input, so the check must fold in whatever the register
    // already held.
    run.link.crc_register = c.crc_start;
    const CrcCheck result = crc_check(run.link);
    const Bytes& sent = fake::sent();
    if (!starts(sent, {LEAD_BYTE, CMD_CRC_CHECK})) return "CRC check without its command";
    if (result == CrcCheck::not_offered) {
        if (sent.size() != 2) return "CRC bytes sent although the check is not offered";
        // On a one-wire line the host's echo comes first, so RPL_UNSUPPORTED anywhere on the line
        // counts. On a two-wire line it must be the peer's first byte.
        const bool declined = c.one_wire ? on_line(peer.line, RPL_UNSUPPORTED)
                                         : !peer.line.empty() && peer.line[0] == RPL_UNSUPPORTED;
        if (!declined) return "check taken as not offered without RPL_UNSUPPORTED";
        return {};
    }
    // The expected CRC is the seed run over the two command bytes, sent low byte first: 0x1234
    // goes out as 0x34, 0x12.
    const uint16_t crc = crc_of(c.crc_start, {LEAD_BYTE, CMD_CRC_CHECK});
    if (sent !=
        Bytes{LEAD_BYTE, CMD_CRC_CHECK, static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8)})
        return "CRC bytes on the wire are not the register's";
    if (run.link.crc_register != 0) return "CRC register not 0 after the check";
    if (result == CrcCheck::confirmed) {
        const Bytes& line = peer.line;
        // On a two-wire line, RPL_OK is accepted as either the first byte or the second byte on
        // the line.
        const bool confirmed = c.one_wire ? on_line(line, RPL_OK)
                                          : (line.size() > 0 && line[0] == RPL_OK) ||
                                                (line.size() > 1 && line[1] == RPL_OK);
        if (!confirmed) return "CRC confirmed without RPL_OK on the line";
    }
    return {};
}

std::string check_connect(RunContext& run, const Peer& peer, const Case& c) {
    const Result<Connect> connection = connect_target(run.link, connect_request(run), run.console);
    const Connect result = connection.status;
    if (result == Connect::connected && !on_line(peer.line, RPL_CONNECTED))
        return "connected without RPL_CONNECTED on the line";
    if (result == Connect::aborted) {
        // The key is looked at before every pass.
        const double pass_ticks = (c.init.size() + 2) * 10.0 / c.rate * TICKS_PER_SECOND;
        if (fake::now_ticks() > c.key_tick + pass_ticks + TICK_SLACK) return "key abort came late";
    } else if (result != Connect::connected) {
        return "connect_target neither connected nor aborted: " + connection.message;
    }
    return {};
}

std::string check_device_info(RunContext& run, const Peer& peer) {
    const DeviceInfoRead result =
        read_device_info(run.link, run.target, target_namer(run), run.console);
    const Bytes requests = {LEAD_BYTE, CMD_GET_VERSION,     LEAD_BYTE, CMD_GET_SIGNATURE,
                            LEAD_BYTE, CMD_GET_BUFFER_SIZE, LEAD_BYTE, CMD_GET_AVAILABLE_SIZE};
    // The requests must go out in this order, but the sequence may stop early.
    if (!starts(requests, fake::sent())) return "device information requests out of order";
    if (result == DeviceInfoRead::unusable) return {};
    if (run.target.available_size > 0x40000) return "available size beyond 0x40000";
    const std::set<int32_t> values = values_on_line(peer.line);
    // Every size must be traceable to some well-formed answer on the line.
    if (!values.count(static_cast<int32_t>(run.target.available_size)))
        return "available size that no answer on the line gave";
    // A protocol error in the buffer-size answer stands for 0xFFFE (-2).
    const uint16_t buffer_size = run.target.buffer_size;
    // Only the low 16 bits are compared, so an answer of 0x010040 accounts for a buffer size of
    // 0x0040.
    if (buffer_size != 0xFFFE &&
        std::none_of(values.begin(), values.end(),
                     [buffer_size](int32_t v) { return (v & 0xFFFF) == buffer_size; }))
        return "buffer size that no answer on the line gave";
    return {};
}

std::string check_transfer(RunContext& run, const Peer& peer, const Case& c,
                           const std::string& file, bool verify) {
    // Size and buffer are set directly so the transfer does not depend on a device-information
    // exchange.
    run.target.available_size = IMAGE_SPACE;
    run.target.buffer_size = c.buffer_size;
    if (!allocate_image(run.image, IMAGE_SPACE)) return "no image space";
    // Loaded as the main sequence loads it, then sent.
    uint32_t highest = 0;
    // The file holds c.image as HEX text, written by fuzz_protocol.
    const HexLoad loaded = load_image_file(run.image, file, highest);
    if (loaded != HexLoad::ok) return "the image's own HEX file did not load";
    const Transfer result =
        transfer_image(run.link, run.target, run.image, highest, file,
                       verify ? TransferMode::verify : TransferMode::program, run.console);
    const Bytes stream = escaped_stream(verify ? CMD_VERIFY : CMD_PROGRAM, c.image);
    if (!starts(stream, fake::sent())) return "data stream differs from the image";
    // A failed transfer is only required to have sent a prefix of the right stream.
    if (result == Transfer::failed) return {};
    if (verify) {
        if (!on_line(peer.line, RPL_UNSUPPORTED) && !on_line(peer.line, RPL_OK))
            return "verify reported without RPL_OK or RPL_UNSUPPORTED on the line";
        // A verify success may follow either the whole stream or only its two command bytes.
        if (fake::sent() != stream && fake::sent().size() != 2) return "verify stream cut short";
        return {};
    }
    if (fake::sent() != stream) return "program reported with the stream cut short";
    // Each full block of buffer_size data bytes needs its own RPL_CONTINUE: 40 bytes with a buffer
    // of 16 needs 2. A buffer of 0 needs none.
    const size_t blocks = c.buffer_size == 0 ? 0 : c.image.size() / c.buffer_size;
    if (static_cast<size_t>(std::count(peer.line.begin(), peer.line.end(), RPL_CONTINUE)) < blocks)
        return "blocks taken as acknowledged without RPL_CONTINUE on the line";
    if (!on_line(peer.line, RPL_OK)) return "program reported without RPL_OK on the line";
    return {};
}

std::string check_whole_run(RunContext& run, const Peer& peer) {
    const int code = exit_status(finish_run(run, run_main_sequence(run)));
    if (code < 0 || code > 2) return "run ended with exit code " + std::to_string(code);
    // This sequence must end the host's bytes whatever the run's outcome.
    const Bytes closing = {LEAD_BYTE, END_OF_DATA, LEAD_BYTE, LEAD_BYTE, LEAD_BYTE, CMD_EXIT};
    const Bytes& sent = fake::sent();
    if (sent.size() < closing.size() ||
        !std::equal(closing.begin(), closing.end(), sent.end() - closing.size()))
        return "run ended without the closing sequence";
    // Exit code 0 counts as success, and it needs a connection reply and at least one value answer
    // on the line.
    if (code == 0 && (!on_line(peer.line, RPL_CONNECTED) || values_on_line(peer.line).empty()))
        return "run completed without a connection and answers on the line";
    return {};
}

} // namespace

std::string fuzz_protocol(const uint8_t* data, size_t size) {
    FuzzInput input{data, size};
    const Case c = read_case(input);

    static MemoryFile file;
    const std::string hex = support::hex_text(c.image);
    // When the file cannot be written, the input passes without any check.
    if (!memory_file_write(file, "image", reinterpret_cast<const uint8_t*>(hex.data()), hex.size()))
        return {};

    RunContext run;
    start_fake_run(
        run, {"flashwire", "/B" + std::to_string(c.rate), "/P" + file.path, "/V" + file.path});
    // The init buffer is zeroed first, so none of the default's bytes are left after the 0 to 4
    // copied bytes.
    std::memset(run.init.bytes, 0, INIT_STRING_SIZE);
    std::copy(c.init.begin(), c.init.end(), run.init.bytes);
    Peer peer{input, c.one_wire, {}};
    active_peer = &peer;
    fake::peer_echo(c.one_wire);
    // The fake calls this lambda for each host byte that leaves the wire.
    fake::peer_model([](uint8_t b) { active_peer->heard(b); });
    fake::press_key_at(c.key_tick);
    // Operations that do not go through connect_target get the line rate, and on a one-wire line
    // the echo count, set here directly.
    if (c.operation != CONNECT && c.operation != WHOLE_RUN) {
        const Result<> configured = run.link.line->configure(line_rate_for(c.rate));
        if (!configured.ok()) return "the fake port refused the rate: " + configured.message;
        if (c.one_wire) run.link.echo_count = 1;
    }
    // The first step runs before any host byte, so replies can already be waiting when the host
    // starts.
    peer.step();

    std::string broken;
    // Transfers and whole runs wait for block acknowledgements, so they get the longer bound.
    double wait_bound = ANSWER_TICKS;
    switch (c.operation) {
    case READ_ANSWER:
        broken = check_read_answer(run, peer);
        break;
    case CRC_CHECK:
        broken = check_crc(run, peer, c);
        break;
    case CONNECT:
        broken = check_connect(run, peer, c);
        break;
    case DEVICE_INFO:
        broken = check_device_info(run, peer);
        break;
    case PROGRAM:
    case VERIFY:
        wait_bound = BLOCK_ACK_TICKS;
        broken = check_transfer(run, peer, c, file.path, c.operation == VERIFY);
        break;
    case WHOLE_RUN:
    // read_case never yields OPERATIONS. It shares the whole-run case so the switch covers every
    // enumerator.
    case OPERATIONS:
        wait_bound = BLOCK_ACK_TICKS;
        broken = check_whole_run(run, peer);
        break;
    }
    // Cleared so that no later callback reaches the peer, which goes out of scope when the
    // function returns.
    active_peer = nullptr;
    // The wait bound is checked only when no other property failed, so the earlier failure is the
    // one reported.
    if (broken.empty() && fake::longest_wait_ticks() > wait_bound + TICK_SLACK)
        broken = "waited " + std::to_string(fake::longest_wait_ticks()) + " ticks for a byte";
    return broken;
}
