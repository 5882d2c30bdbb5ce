// The owner file's bytes and its reader's verdicts: every start-up of this
// and of an earlier version reads what this one writes, so the text is held
// byte for byte, and a refused file names the first field that is wrong.
#include "backend/owner_file.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quon_lumora::backend {
namespace {

// Uses values that are easy to damage: the largest 32-bit pid, the largest 64-bit generation,
// which a double could not hold exactly, and quotes that need escaping. hf_datasets_server stays
// unset so that the text has to show a null, and schema_version keeps its default.
DesktopBackendMetadata full_record() {
    DesktopBackendMetadata m;
    m.kind = "tauri";
    m.token = "t";
    m.token_sha256 = "abc";
    m.app_pid = 10;
    m.backend_pid = 4294967295u;
    m.generation = 18446744073709551615ull;
    m.requested_port = 8888;
    m.port = 8889;
    m.lumora_root_id = "r";
    m.started_at_ms = 1;
    m.updated_at_ms = 2;
    m.hf_endpoint = "https://hub.example/\"q\"";
    m.app_start_ticks = 5;
    m.backend_start_ticks = 6;
    return m;
}

TEST(OwnerFileText, IsPrettyWithTheKeysInTheirOrder) {
    const std::string full = metadata_to_json(full_record());
    EXPECT_EQ(full,
              "{\n"
              "  \"schema_version\": 1,\n"
              "  \"kind\": \"tauri\",\n"
              "  \"token\": \"t\",\n"
              "  \"token_sha256\": \"abc\",\n"
              "  \"app_pid\": 10,\n"
              "  \"backend_pid\": 4294967295,\n"
              "  \"generation\": 18446744073709551615,\n"
              "  \"requested_port\": 8888,\n"
              "  \"port\": 8889,\n"
              "  \"lumora_root_id\": \"r\",\n"
              "  \"started_at_ms\": 1,\n"
              "  \"updated_at_ms\": 2,\n"
              "  \"hf_endpoint\": \"https://hub.example/\\\"q\\\"\",\n"
              "  \"hf_datasets_server\": null,\n"
              "  \"app_start_ticks\": 5,\n"
              "  \"backend_start_ticks\": 6\n"
              "}");
    // Reading the text back must give an equal record, so the largest numbers and the quotes
    // survive both directions.
    EXPECT_EQ(metadata_from_json(full), full_record());
}

// There are two ways of saying "not known". An unset port, hf_endpoint or hf_datasets_server is
// written as null, while an unset tick count loses its whole line. Code that writes the ticks as
// null would change the file's bytes.
TEST(OwnerFileText, WritesNullsButLeavesUnknownTicksOut) {
    auto m = full_record();
    m.port.reset();
    m.hf_endpoint.reset();
    // Swaps which of the two optional texts is set, so each is seen once with a value and once as
    // null.
    m.hf_datasets_server = "d";
    m.app_start_ticks.reset();
    const std::string text = metadata_to_json(m);
    EXPECT_EQ(text,
              "{\n"
              "  \"schema_version\": 1,\n"
              "  \"kind\": \"tauri\",\n"
              "  \"token\": \"t\",\n"
              "  \"token_sha256\": \"abc\",\n"
              "  \"app_pid\": 10,\n"
              "  \"backend_pid\": 4294967295,\n"
              "  \"generation\": 18446744073709551615,\n"
              "  \"requested_port\": 8888,\n"
              "  \"port\": null,\n"
              "  \"lumora_root_id\": \"r\",\n"
              "  \"started_at_ms\": 1,\n"
              "  \"updated_at_ms\": 2,\n"
              "  \"hf_endpoint\": null,\n"
              "  \"hf_datasets_server\": \"d\",\n"
              "  \"backend_start_ticks\": 6\n"
              "}");
    // A null and a missing key both come back as an unset field, so nothing is lost either way.
    EXPECT_EQ(metadata_from_json(text), m);
    m.backend_start_ticks.reset();
    EXPECT_EQ(metadata_to_json(m).find("ticks"), std::string::npos);
}

TEST(OwnerFileText, ARefusalNamesTheFirstWrongField) {
    // The part the cases share: the required fields except schema_version, kind and token. Each
    // case puts its own start in front and spoils one thing, so the expected message has a single
    // cause unless the case is about order.
    const std::string rest = R"("token_sha256":"abc","app_pid":1,"backend_pid":2,"generation":3,"requested_port":8888,)"
                             R"("lumora_root_id":"r","started_at_ms":1,"updated_at_ms":2)";
    struct Case {
        std::string text;
        std::string error;
    };
    // The first case has two faults, no kind and a numeric token, and kind is named although the
    // token is met first: the record's field order counts, not the text's. In the duplicate case
    // the second app_pid is also negative, but the repetition is reported. 256 and 65536 are the
    // first values too large for their fields. The generation case cuts the good generation out of
    // the shared part, since leaving it in would make a duplicate key.
    const Case cases[] = {
        {R"({"schema_version":1,"token":5,)" + rest + "}", "missing field `kind`"},
        {R"({"schema_version":256,"kind":"k","token":"t",)" + rest + "}",
         "invalid value for `schema_version`: expected an unsigned integer up to 255"},
        {R"({"schema_version":1,"kind":null,"token":"t",)" + rest + "}", "invalid type for `kind`: expected a string"},
        {R"({"schema_version":1,"kind":"k","token":"t",)" + rest + R"(,"app_pid":-1})", "duplicate key `app_pid`"},
        {R"({"schema_version":1,"kind":"k","token":"t","port":65536,)" + rest + "}",
         "invalid value for `port`: expected an unsigned 16-bit integer"},
        {R"({"schema_version":1,"kind":"k","token":"t","hf_endpoint":5,)" + rest + "}",
         "invalid type for `hf_endpoint`: expected a string"},
        {R"({"schema_version":1,"kind":"k","token":"t","backend_start_ticks":1.5,)" + rest + "}",
         "invalid value for `backend_start_ticks`: expected an unsigned 64-bit integer"},
        {R"({"schema_version":1,"kind":"k","token":"t","generation":-3,)" +
             rest.substr(0, rest.find("\"generation\"")) + rest.substr(rest.find("\"requested_port\"")) + "}",
         "invalid value for `generation`: expected an unsigned integer up to 18446744073709551615"},
        {"[]", "invalid type: expected an object"},
    };
    for (const auto& c : cases) {
        auto read = metadata_from_json(c.text);
        ASSERT_FALSE(read) << c.text;
        EXPECT_EQ(read.error(), c.error) << c.text;
    }
    // The counterpart to the refusals: the shared part with a sound start is accepted, so the
    // errors above come from the spoiled fields. It also shows that port, hf_endpoint,
    // hf_datasets_server and both tick counts may be missing.
    EXPECT_TRUE(metadata_from_json(R"({"schema_version":1,"kind":"k","token":"t",)" + rest + "}"));
}

}  // namespace
}  // namespace quon_lumora::backend
