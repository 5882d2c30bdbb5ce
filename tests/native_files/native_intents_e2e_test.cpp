// Native intake through the headless program: drops, registrations, leases,
// open and reveal, inline reads, and the pickers answered with scripted
// dialog answers (a path, a URL, cancel, closed).
#include "support/headless_driver.hpp"

#include "base/encoding.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace quon_lumora::testing {
namespace {

namespace fs = std::filesystem;


// Drives the whole program over its line protocol and compares the JSON answers and error texts.
// Control lines take the place of the desktop: one reports dropped files, the other answers a file
// dialog. A registration or picker yields a token, and later calls hand that token back to read,
// lease, open or reveal the path. A picker cannot answer before its dialog does, so the command,
// the dialog notice, the reply and the final answer follow in that order. Steps within a test
// share one running program and one home folder, so files and drops from earlier steps still
// count.
class NativeIntake : public ::testing::Test {
protected:
    HeadlessApp app;
    // Has to stay below app: members are initialised in declaration order and this one asks app
    // for its folder.
    fs::path home = app.home();

    // Sends one control line for all the paths and returns without waiting, since the line carries
    // no id that an answer could be matched by.
    void drop(const std::vector<fs::path>& paths) {
        Json list = Json::array();
        for (const auto& p : paths) list.push_back(p.string());
        app.send_line(Json{{"control", "drop"}, {"window", "main"}, {"paths", list}}.dump());
    }

    // The next file dialog the program opens.
    Json dialog_notice() {
        // The empty default lets lines without a notice field, such as command answers, fail the
        // test quietly instead of throwing.
        auto notice = app.wait_line([](const Json& line) { return line.value("notice", "") == "file_dialog"; });
        // EXPECT is used because gtest's ASSERT macros need a void function. The program's stderr
        // goes into the failure message.
        EXPECT_TRUE(notice.has_value()) << app.stderr_text();
        return notice.value_or(Json::object());
    }

    // Takes the fields by value so it can add the control name and the id of the dialog being
    // answered. Callers give just the outcome: path, url, cancel or close.
    void answer(const Json& notice, Json fields) {
        fields["control"] = "file_dialog";
        fields["id"] = notice["id"];
        app.send_line(fields.dump());
    }

    // Starts a picker, answers its dialog, and returns the command's answer.
    Json pick(const std::string& command, Json fields, Json* seen = nullptr) {
        // Uses send, which returns the id at once. app.call would wait for an answer that cannot
        // come until the dialog below has been answered.
        const int id = app.send(command);
        const Json notice = dialog_notice();
        if (seen != nullptr) *seen = notice;
        answer(notice, std::move(fields));
        return app.wait_answer(id);
    }
};

// One token serves a read, a lease and a reveal in turn, so none of these uses it up.
TEST_F(NativeIntake, ADroppedAttachmentIsRegisteredLeasedAndReadInline) {
    write_text(home / "notes" / "todo.csv", "a,b\n1,2\n");
    const auto path = (home / "notes" / "todo.csv").string();
    // The file already exists here, so the refusal is about the missing drop. The same call
    // succeeds once the drop is sent.
    EXPECT_EQ(err(app.call("register_native_attachment_path", Json{{"path", path}})),
              "Attachments must come from a file dropped on the window.");
    drop({home / "notes" / "todo.csv"});
    // The drop is recorded on the main loop before the next line is read.
    Json registered = app.call("register_native_attachment_path", Json{{"path", path}});
    ASSERT_TRUE(registered.contains("ok")) << registered.dump();
    const Json intent = registered["ok"];
    EXPECT_EQ(intent["kind"], "attachment");
    EXPECT_EQ(intent["sourceKind"], "drop");
    EXPECT_EQ(intent["displayLabel"], "todo.csv");
    // Open is not in this list, which is why open_path_token is refused further down for the same
    // token.
    EXPECT_EQ(intent["path"]["allowedOperations"], Json::array({"attach", "reveal"}));
    // Two lines of four bytes each, newline included: 4 + 4 = 8.
    EXPECT_EQ(intent["path"]["sizeBytes"], 8);
    const std::string token = intent["path"]["token"];

    Json read = app.call("read_native_attachment_file", Json{{"token", token}});
    ASSERT_TRUE(read.contains("ok")) << read.dump();
    EXPECT_EQ(read["ok"]["name"], "todo.csv");
    EXPECT_EQ(read["ok"]["mimeType"], "text/csv");
    EXPECT_EQ(read["ok"]["base64"], encoding::base64_encode(std::string_view("a,b\n1,2\n")));

    Json lease = app.call("consume_native_path_token", Json{{"token", token}, {"operation", "attach"}});
    ASSERT_TRUE(lease.contains("ok")) << lease.dump();
    EXPECT_EQ(lease["ok"]["displayLabel"], "todo.csv");
    // Checks key order: nativePathLease comes ahead of displayLabel, which alphabetical sorting
    // would put first.
    EXPECT_EQ(lease["ok"].begin().key(), "nativePathLease");

    EXPECT_TRUE(app.call("reveal_path_token", Json{{"token", token}}).contains("ok"));
    auto opened = app.wait_line([](const Json& line) { return line.contains("opened"); });
    ASSERT_TRUE(opened);
    EXPECT_EQ((*opened)["opened"], (home / "notes").string());
    EXPECT_EQ(err(app.call("open_path_token", Json{{"token", token}})),
              "Native path token does not allow this operation.");
    // The last argument names the calling window. The token is still good, so the window alone
    // causes the refusal.
    EXPECT_EQ(err(app.call("read_native_attachment_file", Json{{"token", token}}, "settings")),
              "Native path commands are only available to the main window.");
    EXPECT_EQ(app.call("drain_native_intents")["ok"], Json::array());
}

TEST_F(NativeIntake, TheModelPickerRegistersTheChosenFile) {
    write_text(home / "models" / "tiny.gguf", "GGUF");
    Json seen;
    Json picked = pick("pick_native_model", {{"path", (home / "models" / "tiny.gguf").string()}}, &seen);
    EXPECT_EQ(seen["kind"], "open_file");
    EXPECT_EQ(seen["title"], "Choose a GGUF model");
    // The filter is compared as a whole, so an extra entry or extension would fail.
    EXPECT_EQ(seen["filters"], Json::parse(R"([{"name":"GGUF models","extensions":["gguf"]}])"));
    ASSERT_TRUE(picked.contains("ok")) << picked.dump();
    EXPECT_EQ(picked["ok"]["sourceKind"], "dialog");
    EXPECT_EQ(picked["ok"]["kind"], "model");
    Json lease = app.call("consume_native_path_token",
                          Json{{"token", picked["ok"]["path"]["token"]}, {"operation", "load-model"}});
    EXPECT_TRUE(lease.contains("ok")) << lease.dump();

    write_text(home / "models" / "notes.txt", "x");
    // The scripted answer is not bound by the dialog's filter, so this shows that the extension is
    // checked again after the choice.
    EXPECT_EQ(err(pick("pick_native_model", {{"path", (home / "models" / "notes.txt").string()}})),
              "Only .gguf model files are supported for native model intake.");
    // Cancelling counts as success with a null result, while a dialog that closes without an
    // answer is an error.
    Json cancelled = pick("pick_native_model", {{"cancel", true}});
    EXPECT_TRUE(cancelled.contains("ok") && cancelled["ok"].is_null()) << cancelled.dump();
    EXPECT_EQ(err(pick("pick_native_model", {{"close", true}})), "Dialog closed");
    // The name ends in .gguf, so the refusal comes from the remote location and not from the
    // extension.
    EXPECT_EQ(err(pick("pick_native_model", {{"url", "sftp://host/models/tiny.gguf"}})),
              "Only local filesystem model paths are supported.");
}

TEST_F(NativeIntake, TheDocumentFolderPickerAnswersALeaseAndRefusesTheHomeFolder) {
    fs::create_directories(home / "Documents" / "papers");
    Json seen;
    Json picked = pick("pick_native_document_folder", {{"path", (home / "Documents" / "papers").string()}}, &seen);
    EXPECT_EQ(seen["kind"], "open_folder");
    EXPECT_EQ(seen["title"], "Link a document folder");
    ASSERT_TRUE(picked.contains("ok")) << picked.dump();
    EXPECT_EQ(picked["ok"]["displayName"], "papers");
    const std::string lease = picked["ok"]["token"];
    // The single dot separates the encoded payload from its signature.
    EXPECT_EQ(std::count(lease.begin(), lease.end(), '.'), 1);
    // The picker hands out a signed lease, not a registry token, so looking it up in the registry
    // finds nothing.
    EXPECT_EQ(err(app.call("consume_native_path_token", Json{{"token", lease}, {"operation", "link-documents"}})),
              "Native path token is unavailable or expired.");

    EXPECT_EQ(err(pick("pick_native_document_folder", {{"path", home.string()}})),
              "The entire home folder cannot be linked as a document source.");
    // A folder above home is refused too, but by a different rule with its own message.
    EXPECT_EQ(err(pick("pick_native_document_folder", {{"path", home.parent_path().string()}})),
              "Sensitive system or application folders cannot be linked as document sources.");
    EXPECT_EQ(err(pick("pick_native_document_folder", {{"url", "smb://server/share"}})),
              "Only local filesystem folders are supported.");
    EXPECT_EQ(pick("pick_native_document_folder", {{"cancel", true}})["ok"], nullptr);
}

TEST_F(NativeIntake, TheDownloadLocationPickerAnswersTheResolvedFolder) {
    fs::create_directories(home / "big" / "hub");
    fs::create_directory_symlink(home / "big" / "hub", home / "hub-link");
    Json seen;
    Json picked = pick("pick_hugging_face_cache_dir", {{"path", (home / "hub-link").string()}}, &seen);
    EXPECT_EQ(seen["title"], "Choose model download location");
    // The chosen path was the link; the answer names the folder it points to.
    EXPECT_EQ(picked["ok"], (home / "big" / "hub").string());
    write_text(home / "file.txt", "x");
    EXPECT_EQ(err(pick("pick_hugging_face_cache_dir", {{"path", (home / "file.txt").string()}})),
              "The selected location is not a folder.");
    // The text after the colon is the system's message for a missing path, ENOENT.
    EXPECT_EQ(err(pick("pick_hugging_face_cache_dir", {{"path", (home / "missing").string()}})),
              "Could not use the selected folder: No such file or directory (os error 2)");
}

TEST_F(NativeIntake, AScriptedAnswerWaitsForTheNextDialog) {
    write_text(home / "m.gguf", "GGUF");
    // A malformed answer is reported and changes nothing.
    app.send_line(R"({"control":"file_dialog","cancel":"yes"})");
    // Waiting for the complaint proves the bad line has been handled before the good answer is
    // sent.
    EXPECT_TRUE(app.wait_stderr("a file dialog answer needs exactly one of"));
    // Sent with no dialog open and no id, so the program has to keep it for the next dialog. That
    // is why plain app.call works below without pick.
    app.send_line(Json{{"control", "file_dialog"}, {"path", (home / "m.gguf").string()}}.dump());
    Json picked = app.call("pick_native_model");
    ASSERT_TRUE(picked.contains("ok")) << picked.dump();
    EXPECT_EQ(picked["ok"]["displayLabel"], "m.gguf");
    // A picker from another window shows no dialog at all.
    EXPECT_EQ(err(app.call("pick_native_model", std::nullopt, "settings")),
              "Native path commands are only available to the main window.");
}

TEST_F(NativeIntake, ArtifactsAndDatasetsFollowTheirRules) {
    write_text(app.lumora_dir() / "outputs" / "run" / "metrics.json", "{}");
    Json ref = app.call(
        "register_artifact_path",
        Json{{"kind", "training-output"}, {"path", (app.lumora_dir() / "outputs" / "run" / "metrics.json").string()}});
    ASSERT_TRUE(ref.contains("ok")) << ref.dump();
    // Artifacts answer with the path fields at the top level, not nested under path as for drops
    // and pickers.
    EXPECT_EQ(ref["ok"]["allowedOperations"], Json::array({"reveal", "open"}));
    EXPECT_FALSE(ref["ok"].contains("sourceKind"));
    EXPECT_TRUE(app.call("open_path_token", Json{{"token", ref["ok"]["token"]}}).contains("ok"));
    auto opened = app.wait_line([](const Json& line) { return line.contains("opened"); });
    ASSERT_TRUE(opened);
    // Open reports the file itself, unlike reveal, which reports its folder.
    EXPECT_EQ((*opened)["opened"], (app.lumora_dir() / "outputs" / "run" / "metrics.json").string());
    // Open is in the allowed list above, yet a lease for it is refused: opening goes through
    // open_path_token.
    EXPECT_EQ(err(app.call("consume_native_path_token", Json{{"token", ref["ok"]["token"]}, {"operation", "open"}})),
              "Reveal/Open do not use backend path grants.");
    EXPECT_EQ(err(app.call("register_artifact_path", Json{{"kind", "export"}, {"path", "/etc/hostname"}})),
              "Artifact root is not available.");
    // An unknown kind fails while the arguments are decoded, so the made-up path never matters.
    EXPECT_EQ(err(app.call("register_artifact_path", Json{{"kind", "secrets"}, {"path", "/x"}})),
              "invalid args `kind` for command `register_artifact_path`: unknown variant `secrets`, expected one of "
              "`training-output`, `export`, `dataset-upload`, `recipe-artifact`, `diagnostic-log`");

    write_text(home / "train.jsonl", "{}\n");
    drop({home / "train.jsonl"});
    Json dataset = app.call("register_native_dataset_path", Json{{"path", (home / "train.jsonl").string()}});
    ASSERT_TRUE(dataset.contains("ok")) << dataset.dump();
    EXPECT_EQ(dataset["ok"]["path"]["allowedOperations"], Json::array({"dataset-import", "reveal"}));
    // This path was never dropped, yet the message is about devices, so that check comes before
    // the drop check.
    EXPECT_EQ(err(app.call("register_native_dataset_path", Json{{"path", "/dev/null"}})),
              "Device and virtual filesystem paths are not supported.");
}

}  // namespace
}  // namespace quon_lumora::testing
