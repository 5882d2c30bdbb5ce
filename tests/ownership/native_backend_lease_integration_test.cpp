// A lease checked the way the backend checks it: by a Python verifier that
// gets only the secret as the child environment carries it.
#include "ownership/native_backend_lease.hpp"

#include "base/encoding.hpp"
#include "platform/posix/process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quon_lumora::ownership::native_backend_lease {
namespace {

// The 43-character check pins an unpadded 32-byte secret: 32 bytes are 256 bits, which need 43
// base64 characters, and one added "=" completes the last group of four. The payload's length
// varies, so its padding is computed; 42 characters get two "=". The signature is compared before
// the payload is decoded, and a failed assert leaves with a non-zero status just as a bad
// signature does.
constexpr const char* verifier = R"(
import base64, hashlib, hmac, json, os, sys
secret_text = os.environ["MORVANE_LUMORA_NATIVE_PATH_LEASE_SECRET"]
assert len(secret_text) == 43 and "=" not in secret_text
secret = base64.urlsafe_b64decode(secret_text + "=")
lease = sys.argv[1]
encoded, signature = lease.split(".")
expected = base64.urlsafe_b64encode(hmac.new(secret, encoded.encode("ascii"), hashlib.sha256).digest()).rstrip(b"=")
if not hmac.compare_digest(expected, signature.encode("ascii")):
    print("bad signature")
    sys.exit(1)
payload = json.loads(base64.urlsafe_b64decode(encoded + "=" * (-len(encoded) % 4)))
print(json.dumps(payload))
)";

// ok reflects the child's exit status alone. output holds its standard output, or the spawn error
// when the child never started, so a failed assertion can print the cause either way.
struct Verdict {
    bool ok = false;
    std::string output;
};

Verdict verify_in_python(const LeaseSecret& secret, const std::string& lease) {
    posix::SpawnOptions options;
    options.program = "python3";
    // With -c, Python sets sys.argv[0] to "-c", which is why the script finds the lease at
    // sys.argv[1].
    options.args = {"-c", verifier, lease};
    options.env = posix::Environment::current();
    options.env->set("MORVANE_LUMORA_NATIVE_PATH_LEASE_SECRET",
                     encoding::base64_encode(secret, encoding::Alphabet::UrlSafe, false));
    // A Python traceback goes straight to the test's own error stream and never mixes with the
    // JSON read from stdout.
    options.stderr_mode = posix::Stdio::Inherit;
    auto child = posix::spawn(options);
    if (!child) return {false, child.error()};
    // Reading to the end comes before the wait: a child blocked on a full pipe would never exit.
    auto out = posix::read_all(child->stdout_pipe.get());
    auto status = child->wait();
    return {status && status->success(), out.value_or("")};
}

TEST(LeaseVerifier, PythonAcceptsOurLeaseAndRefusesATamperedOne) {
    const auto secret = new_lease_secret();
    // The path mixes an em dash in UTF-8 with double quotes, so JSON escaping has to survive C++
    // writing it and Python reading it.
    NativePathLeaseInput input{
        .operation = NativePathOperation::DatasetImport,
        .canonical_path = "/data/set \xe2\x80\x94 \"one\".jsonl",
        .path_kind = NativePathKind::Dataset,
        .path_type = NativePathType::File,
        .source_kind = NativePathSourceKind::Drop,
        .token = "path_" + std::string(48, 'a'),
        .display_label = "set.jsonl",
        .size_bytes = 10,
        .modified_ms = std::nullopt,
        .device_id = std::nullopt,
        .file_id = "1f",
    };
    auto lease = sign_path_lease(secret, input).value().native_path_lease;
    auto verdict = verify_in_python(secret, lease);
    ASSERT_TRUE(verdict.ok) << verdict.output;
    auto payload = nlohmann::json::parse(verdict.output);
    EXPECT_EQ(payload["operation"], "dataset-import");
    EXPECT_EQ(payload["source_kind"], "drop");
    EXPECT_EQ(payload["canonical_path"], input.canonical_path);
    EXPECT_EQ(payload["file_id"], "1f");
    EXPECT_TRUE(payload["modified_ms"].is_null());

    auto tampered = lease;
    // Index 3 lies in the payload half. Choosing 'B' when the character is already 'A' guarantees
    // a real change.
    tampered[3] = tampered[3] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(verify_in_python(secret, tampered).ok);
    EXPECT_FALSE(verify_in_python(new_lease_secret(), lease).ok);
}

}  // namespace
}  // namespace quon_lumora::ownership::native_backend_lease
