// Serving from the embedded table (a fresh decompression per request, as
// the page server does) against a plain copy of the same bytes.
#include "main/app_config.hpp"
#include "main/assets.hpp"

#include "asset_quality.hpp"

#include <benchmark/benchmark.h>
#include <brotli/encode.h>

#include <cstring>
#include <random>

namespace {

using namespace quon_lumora::main;

// About 2 MB of script-like text: varied identifiers and numbers, so that
// it compresses like a real bundle rather than like a run of one byte.
std::string synthetic_script(std::size_t size) {
    // The fixed seed gives the same text on every run, so the compressed size and the timings stay
    // comparable between runs.
    std::mt19937 random(7);
    const char* words[] = {"const", "function", "return", "export",  "import",   "await",     "async",    "value",
                           "state", "props",    "render", "element", "children", "useEffect", "dispatch", "payload"};
    std::string text;
    while (text.size() < size) {
        text += words[random() % 16];
        text += "_";
        text += std::to_string(random() % 100000);
        text += (random() % 5 == 0) ? ";\n" : " ";
    }
    // The last round may overshoot by up to 16 characters (the longest piece is 17, such as
    // "useEffect_12345;" and a newline), so the text is cut to the exact size.
    text.resize(size);
    return text;
}

// The streams are built from pointers into the two compressed vectors, so those must not be
// resized or replaced once the table is filled.
struct BenchTable {
    std::vector<unsigned char> index_stream;
    std::vector<unsigned char> script_stream;
    std::vector<EmbeddedStream> streams;
    std::vector<EmbeddedEntry> entries;
    std::vector<std::string_view> hashes = {"'sha256-bench='"};
    EmbeddedAssetTable table;
    std::string index;
    std::string script;

    static std::vector<unsigned char> compress(const std::string& text) {
        // Passed in as the room available in the buffer; the encoder overwrites it with the length
        // it wrote, which the resize below then uses.
        std::size_t size = BrotliEncoderMaxCompressedSize(text.size());
        std::vector<unsigned char> out(size);
        BrotliEncoderCompress(quon_lumora::embedded_assets::brotli_quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                              text.size(), reinterpret_cast<const uint8_t*>(text.data()), &size, out.data());
        out.resize(size);
        return out;
    }

    BenchTable() {
        index = *EmbeddedAssets(embedded_asset_table()).get("/index.html");
        script = synthetic_script(2 * 1024 * 1024);
        index_stream = compress(index);
        script_stream = compress(script);
        // Taken only after both compressions, when the buffers have their final address and
        // length.
        streams = {{index_stream.data(), index_stream.size()}, {script_stream.data(), script_stream.size()}};
        // The number is the position in the streams above: 1 is the script, 0 the page.
        entries = {{"/assets/big.js", 1}, {"/index.html", 0}};
        table = {entries, streams, hashes, {}};
    }
};

// Built on the first call and shared by all four rows; the calls come before the timed loops, so
// compression is never measured.
BenchTable& bench_table() {
    static BenchTable table;
    return table;
}

void serve(benchmark::State& state, const char* path, const std::string& bytes) {
    EmbeddedAssets assets(bench_table().table);
    const std::optional<std::string> csp = base_content_security_policy();
    for (auto _ : state) {
        auto served = serve_asset(path, assets, csp);
        benchmark::DoNotOptimize(served.body.data());
    }
    // Counts uncompressed bytes, so the rate compares directly with the copy rows.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void copy(benchmark::State& state, const std::string& bytes) {
    for (auto _ : state) {
        // A new body each round, so the row includes allocation and zero filling besides the copy.
        std::string body(bytes.size(), '\0');
        std::memcpy(body.data(), bytes.data(), bytes.size());
        benchmark::DoNotOptimize(body.data());
        // Makes the compiler treat the copied bytes as read, so it cannot drop the memcpy.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// The string must be the content served for the path, since its size sets the reported rate.
void BM_ServePage(benchmark::State& state) { serve(state, "/", bench_table().index); }
void BM_CopyPage(benchmark::State& state) { copy(state, bench_table().index); }
void BM_ServeScript2MB(benchmark::State& state) { serve(state, "/assets/big.js", bench_table().script); }
void BM_CopyScript2MB(benchmark::State& state) { copy(state, bench_table().script); }

BENCHMARK(BM_ServePage);
BENCHMARK(BM_CopyPage);
BENCHMARK(BM_ServeScript2MB);
BENCHMARK(BM_CopyScript2MB);

}  // namespace
