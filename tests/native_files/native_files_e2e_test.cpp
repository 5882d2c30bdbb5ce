// Whole files through the headless program: saves answered in the save
// dialog, a chat import pulled in chunks, a training config, clipboard
// files, and the log archive from the fake backend this run spawned.
#include "support/fake_backend.hpp"
#include "support/headless_driver.hpp"

#include "base/encoding.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace quon_lumora::testing {
namespace {

namespace fs = std::filesystem;
using testing::fake_backend::FakeBackend;

// 8 MiB, the most one chunk read returns. The import test uses it both as the length it asks for
// and as the size it expects.
constexpr std::uint64_t CHUNK = 8'388'608;


std::string bytes_of(const Json& answer) {
    // A failed decode gives a marker instead of an empty string, because an empty chunk means the
    // end of an import. at() throws when the answer has no bytes_b64.
    auto bytes = encoding::base64_decode(answer.at("bytes_b64").get<std::string>());
    return bytes ? std::string(bytes->begin(), bytes->end()) : "<bad base64>";
}

std::vector<std::string> folder_names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    // Directory order is unspecified, so the names are sorted before they are compared. Hidden and
    // temporary files are listed too, which lets the tests see leftovers.
    std::sort(names.begin(), names.end());
    return names;
}

// GoogleTest builds a new fixture for each test, so each one starts its own program and shares no
// imports or clipboard with the others.
class NativeFiles : public ::testing::Test {
protected:
    HeadlessApp app;
    // Initialised from app, so it must stay declared after it.
    fs::path home = app.home();

    // Starts a command, answers the dialog it opens, and returns its answer.
    Json through_dialog(int id, const Json& answer, Json* notice = nullptr) {
        // The command must already be sent, since its id is passed in. Its answer is awaited after
        // the dialog is answered; waiting for it first would block, as the command is itself
        // waiting for the dialog.
        auto shown = app.wait_file_dialog();
        EXPECT_TRUE(shown) << app.stderr_text();
        // ASSERT macros need a void function, so this returns an empty object, which the callers'
        // own checks then report.
        if (!shown) return Json::object();
        if (notice != nullptr) *notice = *shown;
        app.answer_file_dialog(*shown, answer);
        return app.wait_answer(id);
    }

    int save_request(const std::string& default_name, const std::string& body) {
        // Returns the request id without waiting, because the dialog has to be answered first. The
        // name travels as base64 in a header and the content as base64 in body_b64.
        return app.send_request(Json{{"cmd", "save_native_file"},
                                     {"headers", {{"x-morvane-default-name", encoding::base64_encode(default_name)}}},
                                     {"body_b64", encoding::base64_encode(body)}});
    }
};

TEST_F(NativeFiles, SaveWritesTheRawBodyWhereTheDialogSays) {
    fs::create_directories(home / "exports");
    // An accented letter, a zero byte and a byte that is not valid UTF-8: treating the content as
    // text anywhere on the way would change it. The zero byte is added as its own string because a
    // literal would end there.
    const std::string content = std::string("id,text\n1,\"caf\xc3\xa9\"\n") + std::string(1, '\0') + "\xff";
    Json notice;
    // The proposed name has a folder in front, and the dialog is offered the last part alone,
    // chats.csv.
    const Json saved = through_dialog(save_request("reports/chats.csv", content),
                                      {{"path", (home / "exports" / "kept.csv").string()}}, &notice);
    ASSERT_TRUE(saved.contains("ok")) << saved.dump() << app.stderr_text();
    // The answer is the name the user chose, not the proposed one and not the full path.
    EXPECT_EQ(saved["ok"], "kept.csv");
    EXPECT_EQ(notice["kind"], "save");
    EXPECT_EQ(notice["title"], "Save Vireth Lumora export");
    EXPECT_EQ(notice["default_name"], "chats.csv");
    EXPECT_EQ(notice["filters"], Json::parse(R"([{"name":"CSV","extensions":["csv"]}])"));
    EXPECT_EQ(read_text(home / "exports" / "kept.csv"), content);
    // The saved file is the single entry, so no temporary file stays beside it.
    EXPECT_EQ(folder_names(home / "exports"), std::vector<std::string>{"kept.csv"});

    // Saved over, the file keeps its mode.
    ::chmod((home / "exports" / "kept.csv").c_str(), 0600);
    // The mode was narrowed to 0600 beforehand, so a save that replaced the file without carrying
    // the mode over would normally show wider permissions.
    const Json again = through_dialog(save_request("kept.csv", "second"),
                                      {{"path", (home / "exports" / "kept.csv").string()}});
    EXPECT_EQ(again["ok"], "kept.csv") << again.dump();
    EXPECT_EQ(read_text(home / "exports" / "kept.csv"), "second");
    struct stat st {};
    ASSERT_EQ(::stat((home / "exports" / "kept.csv").c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A JSON array of byte values is content too.
    const int array = app.send_request(Json{{"cmd", "save_native_file"},
                                            {"headers", {{"x-morvane-default-name", encoding::base64_encode("a.bin")}}},
                                            {"args", Json::array({104, 105})}});
    Json array_notice;
    // 104 and 105 are the bytes of "hi". This name gets the general filter "Export file", where
    // .csv had one of its own.
    const Json bytes = through_dialog(array, {{"path", (home / "exports" / "a.bin").string()}}, &array_notice);
    EXPECT_EQ(bytes["ok"], "a.bin") << bytes.dump();
    EXPECT_EQ(read_text(home / "exports" / "a.bin"), "hi");
    EXPECT_EQ(array_notice["filters"][0]["name"], "Export file");
}

TEST_F(NativeFiles, SaveDialogOutcomesAndRefusals) {
    fs::create_directories(home / "exports");
    struct Case {
        Json answer;
        std::string error;  // the start of the error; empty: answered null
    };
    // The folder is never created, so this save fails while preparing the target, after the dialog
    // has given its answer.
    const auto unmade = home / "missing-folder" / "x.json";
    // Cancelling is a normal outcome and answers null, while a dialog that closes without an
    // answer is an error. The last message goes on with system text, which is why the start alone
    // is compared.
    const std::vector<Case> cases = {
        {{{"cancel", true}}, ""},
        {{{"close", true}}, "Save dialog closed unexpectedly."},
        {{{"url", "sftp://host/x.json"}}, "Only local filesystem paths are supported."},
        {{{"path", unmade.string()}}, "Failed to prepare " + unmade.string() + ": "},
    };
    for (const auto& c : cases) {
        const Json answer = through_dialog(save_request("x.json", "{}"), c.answer);
        if (c.error.empty()) {
            // The fallback "missing" tells a null answer from an absent one: without an "ok" key
            // the value would be that string and the check would fail.
            EXPECT_EQ(answer.value("ok", Json("missing")), nullptr) << answer.dump();
        } else {
            EXPECT_TRUE(err(answer).starts_with(c.error)) << c.answer.dump() << " -> " << answer.dump();
        }
    }
    EXPECT_TRUE(folder_names(home / "exports").empty());

    // Refused before any dialog opens.
    EXPECT_EQ(err(app.call("save_native_file", std::nullopt)), "Native export filename is missing.");
    // The name is present here, so the check gets as far as the content: an object is refused
    // where an array of byte values was accepted.
    const int bad_name = app.send_request(
        Json{{"cmd", "save_native_file"}, {"headers", {{"x-morvane-default-name", "eC5qc29u"}}}, {"args", {{"a", 1}}}});
    EXPECT_EQ(err(app.wait_answer(bad_name)), "Native export content must be binary.");
    // This request has no name header, yet the error is about the window, so the window is checked
    // before the name.
    const int other = app.send_request(Json{{"cmd", "save_native_file"}, {"window", "other"}, {"body_b64", "aGk="}});
    EXPECT_EQ(err(app.wait_answer(other)), "Native path commands are only available to the main window.");
    // The three commands have already answered, so a look without waiting is enough.
    EXPECT_FALSE(app.wait_file_dialog(std::chrono::milliseconds(0)));
}

TEST_F(NativeFiles, AChatImportStreamsInChunksUntilTheEmptyReadAtItsEnd) {
    // Two whole chunks and a part of a third, made of JSON lines.
    std::string content;
    // The loop stops after a whole line, once the text has at least 2 * 8388608 + 1234 = 16778450
    // bytes. That leaves a third part that is neither empty nor a full chunk.
    for (int i = 0; content.size() < 2 * CHUNK + 1234; ++i)
        content += R"({"id":)" + std::to_string(i) +
                   R"(,"text":"hello"})"
                   "\n";
    write_text(home / "chats" / "history.JSONL", content);

    Json notice;
    // The upper-case extension is accepted, so the check ignores case.
    const Json picked = through_dialog(app.send("pick_native_chat_import"),
                                       {{"path", (home / "chats" / "history.JSONL").string()}}, &notice);
    ASSERT_TRUE(picked.contains("ok")) << picked.dump();
    EXPECT_EQ(notice["kind"], "open_file");
    EXPECT_EQ(notice["title"], "Import chats");
    EXPECT_EQ(notice["filters"],
              Json::parse(R"([{"name":"Chat exports","extensions":["json","jsonl","ndjson","csv"]}])"));
    EXPECT_EQ(picked["ok"]["name"], "history.JSONL");
    EXPECT_EQ(picked["ok"]["size"], content.size());
    // Later reads name the import by this token and never by its path.
    const std::string token = picked["ok"]["token"];
    EXPECT_EQ(token.size(), 64u);

    std::string read;
    std::vector<std::size_t> sizes;
    for (;;) {
        // The offset is the number of bytes read so far, so each chunk starts where the last one
        // ended, without gap or overlap.
        const Json chunk = app.call("read_native_chat_import_chunk",
                                    Json{{"token", token}, {"offset", read.size()}, {"length", CHUNK}});
        ASSERT_TRUE(chunk.contains("bytes_b64")) << chunk.dump();
        const std::string bytes = bytes_of(chunk);
        // Recorded before the break, so the final empty read appears in the list as 0.
        sizes.push_back(bytes.size());
        if (bytes.empty()) break;
        read += bytes;
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{CHUNK, CHUNK, content.size() - 2 * CHUNK, 0}));
    // Compared inside EXPECT_TRUE so that a mismatch does not print 16 MiB of text.
    EXPECT_TRUE(read == content);

    // However much is asked for, a chunk stays at 8 MiB; any window may read.
    const Json big = app.call("read_native_chat_import_chunk",
                              Json{{"token", token}, {"offset", 0}, {"length", 100'000'000}}, "other");
    EXPECT_EQ(bytes_of(big).size(), CHUNK);
    // A token of the right length that was never handed out gets the same answer as one that has
    // been pushed out.
    EXPECT_EQ(err(app.call("read_native_chat_import_chunk",
                           Json{{"token", std::string(64, 'a')}, {"offset", 0}, {"length", 1}})),
              "That import is no longer available -- pick the file again.");
    // Length has no default: leaving it out is an error that names the key.
    EXPECT_EQ(err(app.call("read_native_chat_import_chunk", Json{{"token", token}, {"offset", 0}})),
              "invalid args `length` for command `read_native_chat_import_chunk`: "
              "command read_native_chat_import_chunk missing required key length");

    // Eight newer imports push this one out.
    for (int i = 0; i < 8; ++i) {
        const Json again = through_dialog(app.send("pick_native_chat_import"),
                                          {{"path", (home / "chats" / "history.JSONL").string()}});
        // Picking the same file again gives a new token, so eight picks of one path count as eight
        // imports.
        ASSERT_NE(again["ok"]["token"], token);
    }
    EXPECT_EQ(err(app.call("read_native_chat_import_chunk", Json{{"token", token}, {"offset", 0}, {"length", 1}})),
              "That import is no longer available -- pick the file again.");
}

TEST_F(NativeFiles, ChatImportRefusals) {
    write_text(home / "chats" / "notes.txt", "x");
    // A folder whose name passes the extension check, so the refusal has to come from the check
    // that it is a file.
    fs::create_directories(home / "chats" / "folder.json");
    struct Case {
        Json answer;
        std::string error;  // empty: answered null
    };
    const std::vector<Case> cases = {
        {{{"path", (home / "chats" / "notes.txt").string()}},
         "Chat import must be a .json, .jsonl, .ndjson, or .csv file."},
        {{{"path", (home / "chats" / "folder.json").string()}},
         "Chat import is not a file: " + (home / "chats" / "folder.json").string()},
        {{{"close", true}}, "Import dialog closed unexpectedly."},
        {{{"cancel", true}}, ""},
    };
    // These messages are complete, so they are compared whole. The two path cases stop at
    // different checks: notes.txt exists but fails on its extension, folder.json passes that and
    // fails on its kind.
    for (const auto& c : cases) {
        const Json answer = through_dialog(app.send("pick_native_chat_import"), c.answer);
        if (c.error.empty()) {
            EXPECT_EQ(answer["ok"], nullptr) << answer.dump();
        } else {
            EXPECT_EQ(err(answer), c.error) << c.answer.dump();
        }
    }
    // Picking is tied to the main window, unlike reading chunks, which takes a token from any
    // window.
    EXPECT_EQ(err(app.call("pick_native_chat_import", std::nullopt, "other")),
              "Native path commands are only available to the main window.");
}

TEST_F(NativeFiles, TrainingConfigsAreAnsweredWholeUpToOneMebibyte) {
    // Starts with a UTF-8 byte order mark, which must come back in the content unchanged.
    write_text(home / "cfg" / "train.yaml", "\xef\xbb\xbfmodel: tiny\nlr: 0.0002\n");
    // Exactly 1024 * 1024 bytes, the largest size accepted. The next file is one byte longer and
    // is refused.
    write_text(home / "cfg" / "exact.yml", std::string(1'048'576, 'k'));
    write_text(home / "cfg" / "over.yml", std::string(1'048'577, 'k'));
    // 0xC3 opens a two-byte character, but 0x28 cannot continue one, so the file is not valid
    // UTF-8.
    write_text(home / "cfg" / "bad.yaml", "a: \xc3\x28\n");

    Json notice;
    const Json loaded = through_dialog(app.send("pick_native_training_config"),
                                       {{"path", (home / "cfg" / "train.yaml").string()}}, &notice);
    EXPECT_EQ(notice["title"], "Load training config");
    EXPECT_EQ(notice["filters"], Json::parse(R"([{"name":"YAML","extensions":["yaml","yml"]}])"));
    EXPECT_EQ(loaded["ok"], (Json{{"name", "train.yaml"}, {"content", "\xef\xbb\xbfmodel: tiny\nlr: 0.0002\n"}}))
        << loaded.dump();

    const Json exact = through_dialog(app.send("pick_native_training_config"),
                                      {{"path", (home / "cfg" / "exact.yml").string()}});
    EXPECT_EQ(exact["ok"]["content"].get<std::string>().size(), 1'048'576u);
    EXPECT_EQ(
        err(through_dialog(app.send("pick_native_training_config"), {{"path", (home / "cfg" / "over.yml").string()}})),
        "Training config is too large (maximum 1 MiB).");
    EXPECT_TRUE(
        err(through_dialog(app.send("pick_native_training_config"), {{"path", (home / "cfg" / "bad.yaml").string()}}))
            .starts_with("Training config is not valid UTF-8: "));
    EXPECT_EQ(through_dialog(app.send("pick_native_training_config"), {{"cancel", true}})["ok"], nullptr);
}

TEST_F(NativeFiles, ClipboardFilesComeFromTheClipboardLinesFiles) {
    write_text(home / "copied" / "notes.md", "# Notes\n");
    // The eight bytes of the PNG signature and then filler: the expected answer holds these bytes
    // unchanged, so nothing here needs a picture that decodes.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
    write_text(home / "copied" / "shot.png", png);
    write_text(home / "copied" / "empty.txt", "");
    // A folder with an accepted extension, to show that the name alone does not get an entry read.
    fs::create_directories(home / "copied" / "folder.txt");
    write_text(home / "copied" / "tool.exe", "MZ");
    auto copy = [&](const std::vector<std::string>& names) {
        Json files = Json::array();
        for (const auto& name : names) files.push_back((home / "copied" / name).string());
        // A number among the paths, so each copy also shows that such an entry does not spoil the
        // rest.
        files.push_back(7);  // not a path: dropped
        app.send_line(Json{{"control", "clipboard"}, {"files", files}}.dump());
    };

    // Files to be skipped stand before, between and after the good ones. The two that remain keep
    // their order, and nothing reports the folder, the empty file or the .exe.
    copy({"folder.txt", "notes.md", "empty.txt", "tool.exe", "shot.png"});
    const Json pasted = app.call("read_native_clipboard_files");
    ASSERT_TRUE(pasted.contains("ok")) << pasted.dump();
    EXPECT_EQ(pasted["ok"], Json::parse(R"([{"name":"notes.md","mimeType":"text/markdown","base64":"IyBOb3Rlcwo="},)"
                                        R"({"name":"shot.png","mimeType":"image/png","base64":")" +
                                        encoding::base64_encode(png) + R"("}])"));

    // When no entry is left the command answers an error, not an empty list. A clipboard holding
    // text, below, has a different error.
    copy({"empty.txt", "tool.exe"});
    EXPECT_EQ(err(app.call("read_native_clipboard_files")), "Clipboard does not contain readable local files.");
    app.send_line(Json{{"control", "clipboard"}, {"text", "just text"}}.dump());
    EXPECT_EQ(err(app.call("read_native_clipboard_files")),
              "The clipboard contents were not available in the requested format or the clipboard is empty.");
    EXPECT_EQ(err(app.call("read_native_clipboard_files", std::nullopt, "other")),
              "Native path commands are only available to the main window.");
    EXPECT_EQ(err(app.call("read_native_clipboard_png")), "Native PNG clipboard fallback is only available on Linux.");
}

// The log archive from the backend this run spawned: the shell proves
// itself with the desktop secret (provisioned by the tool when there is
// none) and saves the archive under the next free name in Downloads.
class LogArchiveDownload : public ::testing::Test {
protected:
    void SetUp() override {
        // The fake backend is set up in the home folder before the program starts there.
        testing::fake_backend::set_up_fake_backend(home_.path(), fake_);
        HeadlessOptions options;
        options.home = home_.path();
        // Validation is retried after 20 ms and at most 100 ms apart to keep the test quick. The
        // watchdog's interval of a minute keeps it from acting during a short test.
        options.env["QUON_LUMORA_TEST_TIMINGS"] = Json{
            {"validation_first_delay_ms", 20},
            {"validation_max_delay_ms", 100},
            {"watchdog_interval_ms", 60000}}.dump();
        app_ = std::make_unique<HeadlessApp>(options);
        const auto port = testing::fake_backend::free_loopback_port();
        ASSERT_EQ(app_->call("start_managed_server", Json{{"port", port}}).at("ok"), Json(nullptr))
            << app_->stderr_text();
        // The null answer alone does not let the test go on: the downloads start once the
        // server-port event has come.
        ASSERT_TRUE(app_->wait_event("server-port", 30s)) << app_->stderr_text();
        fs::create_directories(downloads());
    }
    void TearDown() override {
        // TearDown also runs after a SetUp that failed, when the program may not have been
        // created. The server is stopped first, while the program still takes commands; then its
        // input is closed and its exit awaited.
        if (app_) {
            app_->call("stop_server", std::nullopt, "main", 30s);
            app_->close_stdin();
            app_->wait_exit();
        }
    }

    fs::path downloads() const { return home_.path() / "Downloads"; }

    Json download(const std::optional<std::string>& ui_token = std::nullopt) {
        // Another loopback host, port and a query: the shell pins the route
        // to the backend it supervises.
        Json args{{"url", "http://localhost:9/ui/api/settings/debug/logs/export?since=1"},
                  {"filename", "logs/morvane-logs.zip"}};
        // Without a token the key is left out altogether, which differs from sending a blank one;
        // the login test covers both.
        if (ui_token) args["uiToken"] = *ui_token;
        return app_->call("download_logs_to_downloads", args, "main", 60s);
    }

    std::vector<Json> export_requests() const {
        std::vector<Json> found;
        for (const auto& record : fake_.records("request")) {
            // Matches by prefix, so a request that carried a query would be found too, and the
            // exact path can be checked by the test.
            if (record["path"].get<std::string>().starts_with("/api/settings/debug/logs/export"))
                found.push_back(record);
        }
        return found;
    }

    // Members are destroyed in reverse order, so the program goes before the fake backend and the
    // folder it lives in.
    TempDir home_{"ql-logs"};
    FakeBackend fake_;
    std::unique_ptr<HeadlessApp> app_;
};

TEST_F(LogArchiveDownload, WithoutASecretTheToolProvisionsItAndTheArchiveGetsTheNextFreeName) {
    fs::remove(fake_.lumora / "auth" / ".desktop_secret");
    // The plain name and (2) are both taken, so the numbering, which starts at 2, has to move on
    // to (3).
    write_text(downloads() / "morvane-logs.zip", "one");
    write_text(downloads() / "morvane-logs (2).zip", "two");
    fake_.write_scenario({{"export", {{"size", 3000}}}});

    const Json saved = download();
    ASSERT_TRUE(saved.contains("ok")) << saved.dump() << app_->stderr_text();
    const fs::path archive = downloads() / "morvane-logs (3).zip";
    // The answer is the full path with links resolved, unlike a dialog save, which answers the
    // file name.
    EXPECT_EQ(saved["ok"], fs::canonical(archive).string());
    const std::string zip = read_text(archive);
    // The opening bytes of a zip entry. Together with the entry name below they show that the
    // archive itself was saved and not an error page.
    EXPECT_TRUE(zip.starts_with("PK\x03\x04")) << zip.substr(0, 16);
    EXPECT_NE(zip.find("backend.log"), std::string::npos);
    EXPECT_EQ(read_text(downloads() / "morvane-logs.zip"), "one");
    // A space sorts before a dot, so the numbered names come before the plain one.
    EXPECT_EQ(folder_names(downloads()),
              (std::vector<std::string>{"morvane-logs (2).zip", "morvane-logs (3).zip", "morvane-logs.zip"}));

    bool provisioned = false;
    for (const auto& call : fake_.records("call")) {
        // The fake backend records the commands it is run with, so provisioning shows as a call
        // with exactly these arguments.
        if (call["argv"] == Json::array({"lumora", "provision-desktop-auth"})) provisioned = true;
    }
    EXPECT_TRUE(provisioned);
    EXPECT_TRUE(fs::exists(fake_.lumora / "auth" / ".desktop_secret"));
    const auto requests = export_requests();
    ASSERT_EQ(requests.size(), 1u);
    // The /ui prefix and the query of the requested URL are gone, and the request arrived here
    // although the URL named port 9.
    EXPECT_EQ(requests[0]["path"], "/api/settings/debug/logs/export");
    // No interface token was passed, so this bearer token comes from the login with the new
    // secret.
    EXPECT_TRUE(requests[0]["headers"].value("Authorization", "").starts_with("Bearer fake-access-"))
        << requests[0].dump();
}

TEST_F(LogArchiveDownload, ARefusedSessionIsAStatus401AndLeavesNothing) {
    fake_.write_scenario({{"routes", {{"/api/settings/debug/logs/export", {{"credential_status", 401}}}}}});
    EXPECT_EQ(err(download("ui-session")), "Download failed with status 401.");
    // Neither a partial file nor an empty one stays after the refusal.
    EXPECT_TRUE(folder_names(downloads()).empty());
    // One request: the refused download is not tried again.
    ASSERT_EQ(export_requests().size(), 1u);
}

TEST_F(LogArchiveDownload, ABackendThatWantsAUserLoginTakesTheInterfacesToken) {
    // In this mode the backend accepts the listed user token, so the desktop secret alone is not
    // enough for the export.
    fake_.write_scenario({{"login", {{"mode", "multi"}, {"user_tokens", {"ui-session"}}}}});
    EXPECT_EQ(err(download()), "Log export requires a signed-in Lumora session.");
    // A token of blanks counts as none. Both refusals come before any export request is sent, as
    // the empty list below shows.
    EXPECT_EQ(err(download("   ")), "Log export requires a signed-in Lumora session.");
    EXPECT_TRUE(export_requests().empty());

    const Json saved = download("ui-session");
    ASSERT_TRUE(saved.contains("ok")) << saved.dump();
    // Nothing has that name yet, so the archive keeps it without a number.
    EXPECT_EQ(saved["ok"], fs::canonical(downloads() / "morvane-logs.zip").string());
    const auto requests = export_requests();
    ASSERT_EQ(requests.size(), 1u);
    // The interface's token is passed on exactly as given.
    EXPECT_EQ(requests[0]["headers"].value("Authorization", ""), "Bearer ui-session");

    // A session the backend does not know is refused by the route itself.
    EXPECT_EQ(err(download("expired-session")), "Download failed with status 401.");
    // The archive from the accepted session is still the single file, so the refused one added
    // nothing.
    EXPECT_EQ(folder_names(downloads()), std::vector<std::string>{"morvane-logs.zip"});
}

}  // namespace
}  // namespace quon_lumora::testing
