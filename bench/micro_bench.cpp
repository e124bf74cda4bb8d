// The host's two per-byte workloads outside the line: loading a HEX file into
// the image, and folding every byte sent into the CRC register.
#include "bench_image.h"
#include "image/image.h"
#include "link/serial_link.h"
#include "support/hex_text.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace {

// 256 KiB, so a whole load reports 262143 (IMAGE_SIZE - 1) as its highest address.
constexpr uint32_t IMAGE_SIZE = 256 * 1024;

// Allocated when the HEX benchmark starts and released when it ends.
ImageBuffer image_buffer;

void BM_load_hex_file(benchmark::State& state) {
    const std::vector<uint8_t> image = bench::random_image(IMAGE_SIZE, IMAGE_SIZE);
    const std::string text = support::hex_text(image);
    // The process id in the name keeps two benchmark processes from sharing one file.
    const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                       ("flashwire-micro-" + std::to_string(getpid()) + ".hex");
    if (!bench::write_file(path, text) || !allocate_image(image_buffer, IMAGE_SIZE)) {
        state.SkipWithError("cannot set up the HEX file or the image");
        return;
    }
    for (auto _ : state) {
        uint32_t highest = 0;
        HexLoad result = load_hex_file(image_buffer, path.string(), highest);
        // A result other than ok, or a highest address short of the end, fails the run and stops
        // timing.
        if (result != HexLoad::ok || highest != IMAGE_SIZE - 1) {
            state.SkipWithError("the HEX file did not load whole");
            break;
        }
        benchmark::DoNotOptimize(image_buffer.bytes.data());
    }
    // Checked once, outside the timed loop: the buffer must equal the source image byte for byte.
    if (image_buffer.bytes != image) state.SkipWithError("the image differs from the HEX file");
    // bytes_per_second counts image bytes; hex_text_per_second the file's text.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * IMAGE_SIZE);
    // kIsRate divides the total text bytes by the elapsed time.
    state.counters["hex_text_per_second"] = benchmark::Counter(
        static_cast<double>(text.size()) * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate);
    release_image(image_buffer);
    std::filesystem::remove(path);
}
BENCHMARK(BM_load_hex_file)->Unit(benchmark::kMillisecond);

void BM_crc_update(benchmark::State& state) {
    // One fixed 4096-byte input; crc carries over between iterations, and DoNotOptimize keeps the
    // loop from being removed.
    const std::vector<uint8_t> bytes = bench::random_image(4096, 1);
    uint16_t crc = 0;
    for (auto _ : state) {
        for (uint8_t b : bytes)
            crc = crc16_update(crc, b);
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_crc_update);

} // namespace

BENCHMARK_MAIN();
