// The desktop self-update's check, download and verification of a 100 MB
// release archive from the loopback fake release channel: throughput
// (bytes per second of archive) and the process's peak memory during the
// run, against the archive's size (the archive streams to disk, so the peak
// should stay far below it).
#include "install/desktop_updater.hpp"
#include "main/app_config.hpp"
#include "support/release_channel.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>

namespace {

using namespace quon_lumora;
namespace fs = std::filesystem;

// 104,857,600 bytes, a multiple of 8, so the fill loop below leaves no unfilled tail.
constexpr std::size_t archive_size = 100u << 20;

// VmHWM of this process in bytes; writing "5" to clear_refs resets it.
std::uint64_t peak_rss() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // The kernel gives the value in kB, hence the factor: "VmHWM: 2048 kB" loses its
        // six-character label, stoull skips the blanks and stops before the unit, and 2048 * 1024
        // = 2097152 is returned. The result is 0 when no such line can be read.
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}
std::uint64_t current_rss() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}
// The temporary stream is flushed and closed at the end of the statement, so the reset is done on
// return. A failed write goes unreported.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_CheckDownloadVerify100MB(benchmark::State& state) {
    testing::TempDir dir("ql-self-update-bench");
    const auto archive = dir / "release.tar.gz";
    std::string signature;
    {
        // The fixed seed gives the same archive in every run. The enclosing block frees the 100 MB
        // buffer before the baseline is read; only the signature outlives it.
        std::mt19937_64 rng(1);
        std::string bytes(archive_size, '\0');
        for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
            const auto word = rng();
            std::memcpy(bytes.data() + i, &word, 8);
        }
        // The temporary stream closes here, so the whole file is on disk before the channel is
        // started.
        std::ofstream(archive, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        signature = testing::ReleaseSigner::test_key().sign(bytes, testing::trusted_comment_for("2026.9.19"));
    }
    const nlohmann::json routes = {
        {"/latest.json",
         {{"json",
           {{"version", "2026.9.19"},
            {"platforms", {{"linux-x86_64", {{"url", "{base}/release.tar.gz"}, {"signature", signature}}}}}}}}},
        {"/release.tar.gz", {{"file", archive.string()}}}};
    // The scenario has to be written before the channel is constructed from its path.
    testing::write_text(dir / "scenario.json", nlohmann::json{{"routes", routes}}.dump());
    testing::ReleaseChannel channel(dir / "scenario.json", dir / "calls.jsonl");

    install::desktop_updater::UpdaterSettings settings;
    settings.endpoints = {channel.url("/latest.json")};
    settings.pubkey = testing::ReleaseSigner::test_key().public_key_setting();
    // One below the 2026.9.19 of the manifest, so that the check has a release to offer.
    settings.current_version = "2026.9.18";
    settings.lumora_dir = dir / "lumora";

    // Read after the set-up and before the reset, so the later difference shows what the update
    // itself added.
    const std::uint64_t baseline = current_rss();
    reset_peak_rss();
    for (auto _ : state) {
        // Clears what the previous iteration prepared, so each one starts alike; its time counts
        // in the measurement.
        install::desktop_updater::discard_prepared_bundle(settings.lumora_dir);
        install::desktop_updater::DesktopUpdate update;
        auto checked = install::desktop_updater::check_desktop_update(update, settings);
        // Two failures are told apart: an error from the check, and a check that succeeded but
        // found no release. SkipWithError does not leave the loop, hence the break.
        if (!checked || !*checked) {
            state.SkipWithError(checked ? "no release offered" : checked.error().c_str());
            break;
        }
        auto downloaded = install::desktop_updater::download_desktop_update(update, settings,
                                                                            [](const nlohmann::ordered_json&) {});
        if (!downloaded) {
            state.SkipWithError(downloaded.error().c_str());
            break;
        }
    }
    const std::uint64_t peak = peak_rss();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * archive_size));
    state.counters["archive_MB"] = static_cast<double>(archive_size) / (1 << 20);
    state.counters["peak_rss_MB"] = static_cast<double>(peak) / (1 << 20);
    // Both values are unsigned, so a peak below the baseline would wrap to a huge number; it is
    // reported as 0 instead.
    state.counters["peak_over_baseline_MB"] = static_cast<double>(peak > baseline ? peak - baseline : 0) / (1 << 20);
    // Uses the whole peak, baseline included: 25 MiB would give 0.25.
    state.counters["peak_over_archive"] = static_cast<double>(peak) / static_cast<double>(archive_size);
}
// Wall time is used because CPU time would leave out the waits on the loopback transfer. The fixed
// count keeps it to five downloads.
BENCHMARK(BM_CheckDownloadVerify100MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
