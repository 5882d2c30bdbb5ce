// The reader of loopback HTTP answers (Boost.Beast's response parser behind
// a size cap) and the readers of the JSON the backend answers with.
//
// Input: one byte for the size cap (its low four bits k: the default cap
// when 0, else 32 << k bytes), one byte for how the answer arrives (its value
// modulo 32: in one piece when 0, else in pieces of that many bytes), then
// the answer's bytes up to the peer's close.
//
// Properties: nothing crashes; an accepted body is never larger than the
// cap; an answer read in pieces gives the status and body it gives in one;
// the body readers refuse or accept without crashing.
#include "fuzz_support.hpp"
#include "ownership/control_client.hpp"
#include "ownership/probe.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

namespace {

namespace owner = quon_lumora::ownership::desktop_backend_owner;

void read_body(std::string_view body) {
    if (auto liveness = owner::parse_desktop_liveness(body)) {
        (void)owner::lifecycle_control_block_reason(*liveness);
        owner::DesktopBackendMetadata metadata;
        metadata.lumora_root_id = liveness->lumora_root_id.value_or("");
        if (liveness->desktop_owner && liveness->desktop_owner->token_sha256)
            metadata.token_sha256 = *liveness->desktop_owner->token_sha256;
        (void)owner::liveness_verifies_metadata(*liveness, metadata);
    }
    if (auto health = owner::parse_health_response(body)) (void)owner::ready_for_use_status(*health);
    auto credential = owner::probe_credential(body, "desktop-secret");
    if (credential.kind == owner::ProbeCredential::Kind::DesktopSecret)
        FUZZ_CHECK(credential.value == "desktop-secret");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const unsigned k = data[0] & 0x0F;
    const std::size_t cap = k == 0 ? owner::default_max_response_bytes : std::size_t{32} << k;
    const std::size_t piece = data[1] % 32;
    const auto raw = quon_lumora::fuzz::as_text(data + 2, size - 2);

    auto whole = owner::parse_http_response(raw, cap);
    if (whole) {
        FUZZ_CHECK(whole->body.size() <= cap);
        read_body(whole->body);
    }
    if (piece == 0) return 0;

    std::vector<std::string_view> pieces;
    for (std::size_t at = 0; at < raw.size(); at += piece) pieces.push_back(raw.substr(at, piece));
    auto streamed = owner::parse_http_response_pieces(pieces, cap);
    if (streamed) FUZZ_CHECK(streamed->body.size() <= cap);
    if (whole && streamed) {
        FUZZ_CHECK(whole->status == streamed->status);
        FUZZ_CHECK(whole->body == streamed->body);
    }
    return 0;
}
