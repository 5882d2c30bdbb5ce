// Revealing a file on the GTK platform, against a private session bus (a
// real dbus-daemon): without a file manager service the folder holding the
// file opens through the system's opener (a fake xdg-open); with a fake
// org.freedesktop.FileManager1 the file's URI goes to its ShowItems, a
// folder's to its ShowFolders, and nothing else opens.
#include "platform/gtk/internal/gtk_platform.hpp"
#include "support/eventually.hpp"
#include "support/private_bus.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

namespace quon_lumora::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* file_manager_xml = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>)";

std::size_t line_count(const fs::path& path) {
    std::ifstream in(path);
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);) ++count;
    return count;
}

// Runs the default main context (where the platform's bus answers arrive)
// until `done` holds or the time is up.
template <class F>
bool spin_until(F done, std::chrono::milliseconds limit = 30s) {
    return eventually(
        [&] {
            if (done()) return true;
            g_main_context_iteration(nullptr, FALSE);
            return static_cast<bool>(done());
        },
        limit);
}

TEST(GtkReveal, TheFileManagerSelectsTheFileAndWithoutOneTheFolderOpens) {
    PrivateBus bus;
    ASSERT_TRUE(bus.ready()) << "no dbus-daemon";
    TempDir dir("ql-reveal");
    const fs::path file = dir / "reports" / "a b.txt";
    write_text(file, "a");
    const fs::path log = dir / "opener.jsonl";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    const std::string path_before = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    ::setenv("PATH", (std::string(QUON_LUMORA_FAKES_DIR) + "/opener:" + path_before).c_str(), 1);
    ::setenv("QUON_FAKE_OPENER_LOG", log.c_str(), 1);

    platform::gtk::GtkPlatform platform;
    // No file manager answers: its folder opens, as one opener argument.
    ASSERT_TRUE(platform.reveal_path(file));
    ASSERT_TRUE(spin_until([&] { return line_count(log) == 1; })) << "the folder never opened";
    std::ifstream in(log);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(nlohmann::json::parse(line)["argv"], nlohmann::json::array({(dir / "reports").string()}));

    // A file manager on the bus selects the file itself.
    ASSERT_TRUE(bus.serve("/org/freedesktop/FileManager1", file_manager_xml,
                          [](const BusCall&) { return PrivateBus::Answer{}; }));
    ASSERT_TRUE(bus.own("org.freedesktop.FileManager1"));
    ASSERT_TRUE(platform.reveal_path(file));
    auto shown = bus.wait_method("ShowItems");
    ASSERT_TRUE(shown);
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    EXPECT_EQ(shown->args, "([" + std::string("'") + uri + "'], '')");
    g_free(uri);
    // A folder opens in the file manager instead of being selected in its
    // parent.
    ASSERT_TRUE(platform.reveal_path(dir / "reports"));
    auto opened_folder = bus.wait_method("ShowFolders");
    ASSERT_TRUE(opened_folder);
    gchar* folder_uri = g_filename_to_uri((dir / "reports").c_str(), nullptr, nullptr);
    EXPECT_EQ(opened_folder->args, "([" + std::string("'") + folder_uri + "'], '')");
    g_free(folder_uri);
    // Once an answer sent after it has come back, the file manager's answer
    // has been handled: nothing else was opened.
    bool pinged = false;
    g_dbus_connection_call(
        platform::gtk::session_bus(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 30000, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            if (GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr)) {
                g_variant_unref(reply);
            }
            *static_cast<bool*>(data) = true;
        },
        &pinged);
    ASSERT_TRUE(spin_until([&] { return pinged; }));
    EXPECT_EQ(line_count(log), 1u);

    ::setenv("PATH", path_before.c_str(), 1);
    ::unsetenv("QUON_FAKE_OPENER_LOG");
}

}  // namespace
}  // namespace quon_lumora::testing
