// The managed backend's port held by another program, in the real window
// under Xvfb: a backend that moves to the next free candidate port runs
// there, and one that cannot listen has the window name the port and the
// program in the way instead of asking to press Start again.
#include "support/fake_backend.hpp"
#include "support/headless_driver.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <csignal>

namespace quon_lumora::testing {
namespace {

// Another program's listener on 127.0.0.1:port.
struct HeldPort {
    explicit HeldPort(int port) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        held = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
               ::listen(fd, 4) == 0;
    }
    ~HeldPort() {
        if (fd >= 0) ::close(fd);
    }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    int fd = -1;
    bool held = false;
};

void stop_port_held_app(HeadlessApp& app) {
    app.signal(SIGTERM);
    EXPECT_TRUE(app.wait_exit(std::chrono::seconds(30))) << app.stderr_text();
}

TEST(PortHeldGui, TheBackendMovesToTheNextCandidateOrTheWindowNamesThePortTaken) {
    HeldPort jupyter(8888);
    ASSERT_TRUE(jupyter.held) << "could not hold 127.0.0.1:8888";
    struct Case {
        Json serve;
        std::string status;
        std::string port;
        std::string error;
    };
    const std::vector<Case> cases = {
        {Json::object(), "running", "127.0.0.1:8889", ""},
        {{{"port_fallback", false}},
         "error",
         "",
         "Another program holds port 8888 on 127.0.0.1, so the backend could not listen there (exit status: 1). Quit "
         "the program that uses port 8888, then start the backend again."},
    };
    for (const auto& c : cases) {
        TempDir home("ql-port-held");
        auto fake = fake_backend::install_fake_backend(home.path());
        ASSERT_TRUE(fake) << fake.error();
        fake->write_scenario(Json{{"serve", c.serve}});
        auto options = gui_probe_options("setup_dead_end_probe.js");
        options.home = home.path();
        HeadlessApp app(options);
        const Json report = probe_report(app, "[webview] QUON_DEAD_END_PROBE ", std::chrono::seconds(200));
        ASSERT_FALSE(report.is_null());
        EXPECT_EQ(report["status"], c.status) << c.serve.dump() << report.dump();
        EXPECT_EQ(report["port"], c.port) << report.dump();
        EXPECT_EQ(report["error"], c.error) << report.dump();
        stop_port_held_app(app);
    }
}

}  // namespace
}  // namespace quon_lumora::testing
