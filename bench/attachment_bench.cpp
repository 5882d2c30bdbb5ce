// An inline attachment read at the largest cap (a 75,497,280-byte video):
// the whole read as the command does it (re-validation, open, read, sniff,
// base64), and the sniffing and the encoding alone. The peak resident set
// after the whole read is reported as a counter (kB): run that benchmark
// alone (--benchmark_filter=Read) for the read's own figure.
#include "base/encoding.hpp"
#include "native_files/native_intents.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstring>
#include <fstream>
#include <random>

namespace {

namespace intents = quon_lumora::native_files::native_intents;
namespace policy = quon_lumora::native_files::native_path_policy;

constexpr std::size_t largest_cap = 75'497'280;

std::vector<std::uint8_t> video_bytes() {
    std::vector<std::uint8_t> bytes(largest_cap);
    std::mt19937_64 random(42);
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        const auto word = random();
        std::memcpy(bytes.data() + i, &word, 8);
    }
    // A movie header the 3GP detector walks: ftyp, then media data to the end.
    const std::uint8_t head[] = {0, 0, 0, 16, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm',
                                 0, 0, 0, 0,  0,   0,   0,   0,   'm', 'd', 'a', 't'};
    std::memcpy(bytes.data(), head, sizeof head);
    return bytes;
}

struct Fixture {
    quon_lumora::testing::TempDir dir{"ql-attachment-bench"};
    std::string path = (dir / "clip.mp4").string();
    intents::NativeIntakeState state;
    intents::NativePathEntry entry;

    // The bytes are written and let go, so that the peak resident set is
    // the read's own.
    Fixture() {
        const auto bytes = video_bytes();
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        state.note_dropped_paths({path});
        auto intent = intents::register_native_attachment_path(state, path).value();
        entry = state.entry_for_operation(intent.path.token, intents::NativePathOperation::Attach).value();
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

const std::vector<std::uint8_t>& buffer() {
    static const auto bytes = video_bytes();
    return bytes;
}

long peak_rss_kb() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void BM_ReadLargestAttachment(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto valid = intents::validate_entry_path(f.entry, intents::NativePathOperation::Attach, f.state.roots());
        auto file = intents::read_attachment_payload(f.entry);
        if (!valid || !file) state.SkipWithError("the read failed");
        benchmark::DoNotOptimize(file);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * largest_cap));
    state.counters["peak_rss_kB"] = static_cast<double>(peak_rss_kb());
}
BENCHMARK(BM_ReadLargestAttachment)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SniffLargestAttachment(benchmark::State& state) {
    auto& f = fixture();
    const policy::ByteView view(buffer());
    for (auto _ : state) {
        bool refused = policy::is_binary_property_list(f.path, view) || policy::is_binary_vobsub(f.path, view) ||
                       policy::is_binary_tracker_mod(f.path, view) || policy::is_compiled_fortran_mod(f.path, view) ||
                       policy::is_binary_office_template(f.path, view);
        benchmark::DoNotOptimize(refused);
        benchmark::DoNotOptimize(intents::attachment_payload_mime_type("/x/clip.3gp", view));
    }
}
BENCHMARK(BM_SniffLargestAttachment)->Unit(benchmark::kMicrosecond);

void BM_Base64LargestAttachment(benchmark::State& state) {
    for (auto _ : state) {
        auto text = quon_lumora::encoding::base64_encode(policy::ByteView(buffer()));
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * largest_cap));
}
BENCHMARK(BM_Base64LargestAttachment)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
