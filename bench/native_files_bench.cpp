// Whole files moving in and out.
//
// An 8 MiB chat-import chunk read through the command dispatcher (the
// registered import of a real file, "read_native_chat_import_chunk" as the
// page sends it, answered through its responder), against the floor of a
// plain 8 MiB copy and of the file read alone: the difference is what the
// command path costs beyond moving the bytes.
//
// A JSON-array export body (4 MiB of content) read element by element, as
// the GTK platform reads it, against parsing it into a document first.
//
// A 1 GiB URL download through the download's own code path (the shared
// HTTP client streaming into a staged file, synced and renamed) from a
// loopback server in this process that sends the body from one 1 MiB
// buffer. Counters: MB/s and the peak resident set (ru_maxrss, kB) before
// and after, so flat memory shows as a growth near zero; run it alone
// (--benchmark_filter=Download) for its own figure. Arg 0 downloads into a
// folder on the disk, arg 1 into /dev/shm (the client and the writes
// without the disk).
#include "base/encoding.hpp"
#include "base/json_strict.hpp"
#include "main/ipc_dispatch.hpp"
#include "native_files/native_file_dialogs.hpp"
#include "platform/posix/fd.hpp"
#include "support/fake_platform.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quon_lumora;
namespace dialogs = native_files::native_file_dialogs;

constexpr std::size_t chunk_size = dialogs::max_chunk_bytes;
constexpr std::uint64_t download_size = std::uint64_t{1} << 30;

long peak_rss_kb() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

std::vector<std::uint8_t> random_bytes(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    std::mt19937_64 random(7);
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const auto word = random();
        std::memcpy(bytes.data() + i, &word, 8);
    }
    return bytes;
}

// ---- the chunk read ------------------------------------------------------------

// An application on the fake platform with the import registry, and one
// registered import of 9 MiB, so a chunk at offset 0 is a full 8 MiB.
struct ImportFixture {
    testing::TempDir dir{"ql-native-files-bench"};
    std::filesystem::path path = dir / "history.jsonl";
    std::optional<platform::App> app;
    platform::AppHandle handle;
    std::string token;
    posix::UniqueFd plain;

    ImportFixture() {
        const auto bytes = random_bytes(chunk_size + (1 << 20));
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        platform::Builder builder(std::make_unique<testing::FakePlatform>(std::make_shared<testing::FakeRecord>()),
                                  {"quon-lumora"});
        auto registry = std::make_shared<dialogs::ChatImportRegistry>();
        builder.manage(registry);
        platform::AppContext context;
        context.product_name = "Vireth Lumora";
        context.identifier = "ai.quon.lumora";
        auto built = builder.build(std::move(context));
        if (!built) throw std::runtime_error(built.error());
        app.emplace(std::move(*built));
        handle = app->handle();
        auto picked = dialogs::open_selected_import(*registry, path);
        if (!picked || !*picked) throw std::runtime_error("the import could not be registered");
        token = (*picked)->token;
        plain.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    }
};

ImportFixture& import_fixture() {
    static ImportFixture fixture;
    return fixture;
}

// One answer, waited for as the page's bridge waits for its response.
struct AnswerSlot {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<platform::IpcAnswer> answer;

    platform::IpcAnswer take() {
        std::unique_lock lock(mutex);
        ready.wait(lock, [this] { return answer.has_value(); });
        auto out = std::move(*answer);
        answer.reset();
        return out;
    }
};

void BM_PlainCopy8MiB(benchmark::State& state) {
    const auto source = random_bytes(chunk_size);
    for (auto _ : state) {
        platform::Bytes copy(source.begin(), source.end());
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk_size));
}
BENCHMARK(BM_PlainCopy8MiB)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The file's bytes into a fresh buffer, nothing else: what any chunk read
// must do at the least.
void BM_PlainFileRead8MiB(benchmark::State& state) {
    auto& f = import_fixture();
    for (auto _ : state) {
        platform::Bytes buffer(chunk_size);
        std::size_t filled = 0;
        while (filled < chunk_size) {
            const ssize_t n = ::pread(f.plain.get(), buffer.data() + filled, chunk_size - filled,
                                      static_cast<off_t>(filled));
            if (n <= 0) break;
            filled += static_cast<std::size_t>(n);
        }
        if (filled != chunk_size) state.SkipWithError("short read");
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk_size));
}
BENCHMARK(BM_PlainFileRead8MiB)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The command's own read on the calling thread, no dispatch: the registry
// lookup and `read_range`, whose bytes the answer then takes over.
void BM_ChunkReadRangeAlone(benchmark::State& state) {
    auto& f = import_fixture();
    auto registry = f.handle.state<dialogs::ChatImportRegistry>();
    for (auto _ : state) {
        auto entry = registry->resolve(f.token);
        auto bytes = dialogs::read_range(*entry->second, entry->first, 0, chunk_size);
        if (!bytes || bytes->size() != chunk_size) state.SkipWithError("the read failed");
        benchmark::DoNotOptimize(bytes->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk_size));
}
BENCHMARK(BM_ChunkReadRangeAlone)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ChunkReadThroughDispatcher(benchmark::State& state) {
    auto& f = import_fixture();
    AnswerSlot slot;
    for (auto _ : state) {
        platform::Invocation invocation;
        invocation.request.command = "read_native_chat_import_chunk";
        invocation.request.window = "main";
        invocation.request.payload = platform::Json{
            {"token", f.token}, {"offset", std::uint64_t{0}}, {"length", std::uint64_t{chunk_size}}};
        invocation.responder = platform::Responder([&slot](platform::IpcAnswer answer) {
            {
                std::lock_guard lock(slot.mutex);
                slot.answer = std::move(answer);
            }
            slot.ready.notify_one();
        });
        if (!main::ipc::dispatch_ipc_command(f.handle, invocation)) {
            state.SkipWithError("the command is not in the table");
            break;
        }
        auto answer = slot.take();
        const auto* bytes = answer ? std::get_if<platform::Bytes>(&*answer) : nullptr;
        if (bytes == nullptr || bytes->size() != chunk_size) {
            state.SkipWithError(answer ? "the answer is not the 8 MiB chunk" : answer.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(bytes->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk_size));
}
BENCHMARK(BM_ChunkReadThroughDispatcher)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---- an export sent as a JSON array of byte values -----------------------------------

// 4 MiB of content as the page's JSON text (about 14 MiB, still within what
// the JSON reader takes): read element by element into its bytes, as the
// shell does, against building the document of numbers first.
const std::string& byte_array_text() {
    static const std::string text = [] {
        const auto bytes = random_bytes(std::size_t{4} << 20);
        std::string out = "[";
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            if (i > 0) out += ',';
            out += std::to_string(bytes[i]);
        }
        out += ']';
        return out;
    }();
    return text;
}

void BM_ByteArrayBodyElementByElement(benchmark::State& state) {
    const auto& text = byte_array_text();
    for (auto _ : state) {
        auto bytes = encoding::parse_byte_array(text);
        if (!bytes) state.SkipWithError("not a byte array");
        benchmark::DoNotOptimize(bytes->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ByteArrayBodyElementByElement)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ByteArrayBodyAsDocument(benchmark::State& state) {
    const auto& text = byte_array_text();
    for (auto _ : state) {
        auto document = json::parse_strict(text);
        if (!document) state.SkipWithError(document.error().c_str());
        auto bytes = dialogs::invoke_body_bytes(platform::Payload(std::move(*document)));
        benchmark::DoNotOptimize(bytes->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ByteArrayBodyAsDocument)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- the URL download -------------------------------------------------------------

// Answers every connection with 200 and a body of `size` bytes, written
// from one buffer, so the server holds 1 MiB whatever the size.
class StreamingServer {
public:
    explicit StreamingServer(std::uint64_t size) : size_(size), block_(random_bytes(1 << 20)) {
        listen_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (!listen_ || ::bind(listen_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listen_.get(), 4) != 0 ||
            ::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("the loopback server could not listen");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~StreamingServer() {
        ::shutdown(listen_.get(), SHUT_RDWR);
        thread_.join();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/export.bin"; }

private:
    void run() {
        for (;;) {
            posix::UniqueFd client(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!client) return;
            serve(client.get());
        }
    }

    bool send_all(int fd, const void* data, std::size_t size) {
        const auto* at = static_cast<const char*>(data);
        while (size > 0) {
            const ssize_t n = ::send(fd, at, size, MSG_NOSIGNAL);
            if (n <= 0) return false;
            at += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    void serve(int fd) {
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                 std::to_string(size_) + "\r\nConnection: close\r\n\r\n";
        if (!send_all(fd, head.data(), head.size())) return;
        for (std::uint64_t left = size_; left > 0;) {
            const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, block_.size()));
            if (!send_all(fd, block_.data(), piece)) return;
            left -= piece;
        }
    }

    std::uint64_t size_;
    std::vector<std::uint8_t> block_;
    posix::UniqueFd listen_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

void BM_Download1GiBLoopback(benchmark::State& state) {
    StreamingServer server(download_size);
    const bool in_memory = state.range(0) == 1;
    std::optional<testing::TempDir> disk;
    std::filesystem::path folder;
    if (in_memory) {
        folder = "/dev/shm/ql-native-files-bench-" + std::to_string(::getpid());
        std::filesystem::create_directories(folder);
    } else {
        disk.emplace("ql-native-files-bench");
        folder = disk->path();
    }
    const auto target = folder / "export.bin";
    const long rss_before = peak_rss_kb();
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto done = dialogs::stream_url_to_path(server.url(), target, std::nullopt);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!done) {
            state.SkipWithError(done.error().c_str());
            break;
        }
        if (std::filesystem::file_size(target) != download_size) {
            state.SkipWithError("the download is not 1 GiB");
            break;
        }
        state.PauseTiming();
        std::filesystem::remove(target);
        state.ResumeTiming();
    }
    const long rss_after = peak_rss_kb();
    if (in_memory) std::filesystem::remove_all(folder);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * download_size));
    if (seconds > 0) {
        state.counters["MB_per_s"] = static_cast<double>(state.iterations() * download_size) / 1e6 / seconds;
    }
    state.counters["peak_rss_before_kB"] = static_cast<double>(rss_before);
    state.counters["peak_rss_after_kB"] = static_cast<double>(rss_after);
    state.counters["peak_rss_growth_kB"] = static_cast<double>(rss_after - rss_before);
}
BENCHMARK(BM_Download1GiBLoopback)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
