// Which URIs of a drop or of the clipboard name local files: file URIs
// without a host or with "localhost"; never another host, an escaped NUL or
// slash inside a name, or anything but an absolute path.
#include "platform/gtk/internal/gtk_platform.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quon_lumora::platform::gtk {
namespace {

TEST(GtkUriPaths, OnlyLocalFileUrisNameLocalPaths) {
    struct Case {
        const char* uri;
        std::optional<std::string> path;
    };
    const Case cases[] = {
        {"file:///home/u/notes.txt", "/home/u/notes.txt"},
        {"file://localhost/home/u/notes.txt", "/home/u/notes.txt"},
        {"file://LOCALHOST/home/u/notes.txt", "/home/u/notes.txt"},
        {"file:///home/u/with%20space.txt", "/home/u/with space.txt"},
        {"file://otherhost/home/u/notes.txt", std::nullopt},
        {"file://192.168.1.9/share/id_rsa", std::nullopt},
        {"file:///home/u/id_rsa%00.txt", std::nullopt},
        {"file:///home/u/a%2Fb.txt", std::nullopt},
        {"https://example.test/notes.txt", std::nullopt},
        {"sftp://host/home/u/notes.txt", std::nullopt},
        {"notes.txt", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(local_path_of_uri(c.uri), c.path) << c.uri;
    EXPECT_EQ(local_path_of_uri(nullptr), std::nullopt);
}

}  // namespace
}  // namespace quon_lumora::platform::gtk
