/*
 * Turns local paths into short-lived tokens and signed leases, so that callers can pass a token
 * around instead of a path. A path is first classified by policy, then stored in NativeIntakeState
 * under a random token, and the caller gets back a reference or an intent holding that token.
 * Using the token later looks up the entry, classifies its path again to detect changes, and then
 * opens or reveals it, or signs a lease. Dataset and attachment paths must also match a drop noted
 * earlier through note_dropped_paths. The state's maps share one mutex, and expired items are
 * removed when the state is next consulted rather than by a timer.
 */
#include "native_files/native_intents.hpp"

#include "base/json_strict.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>

namespace quon_lumora::native_files::native_intents {

namespace lease = ownership::native_backend_lease;
namespace policy = native_files::native_path_policy;

namespace {

using json::nullable;

Json operations_json(const std::vector<NativePathOperation>& operations) {
    // Starting from an explicit array makes an empty list serialize as [] rather than null.
    Json list = Json::array();
    for (auto operation : operations) list.push_back(lease::wire_name(operation));
    return list;
}

bool allows(const std::vector<NativePathOperation>& operations, NativePathOperation operation) {
    return std::find(operations.begin(), operations.end(), operation) != operations.end();
}

// Repeats the classification that the rule stands for, so a stored entry can be checked again in
// the same way. Only artifacts need the roots and the extra artifact kind.
Result<ClassifiedPath> classify_with(const NativePathRule& rule, std::string_view path, const PolicyRoots& roots) {
    switch (rule.kind) {
        case NativePathRule::Kind::Model: return policy::classify_native_model_path(path);
        case NativePathRule::Kind::Dataset: return policy::classify_native_dataset_path(path);
        case NativePathRule::Kind::Attachment: return policy::classify_native_attachment_path(path);
        case NativePathRule::Kind::Artifact: return policy::classify_artifact_path(rule.artifact, path, roots);
    }
    // Each listed kind returns above, so this is reached only when the enum holds some other
    // value; the path is then refused.
    return fail(std::string(path_changed_text));
}

Result<std::string> canonical_of(const std::filesystem::path& path) {
    // With a null buffer realpath allocates the result with malloc, so it must be released with
    // free and not delete. It fails when the path does not exist.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return fail("unresolvable");
    return std::string(resolved.get());
}

// Takes the classification as a Result so both callers can pass theirs straight in; a failed one
// returns here before the grants are consulted. The check does not use up the grant, so one drop
// can back several registrations until it lapses.
Result<NativeIntent> register_dropped(NativeIntakeState& state, Result<ClassifiedPath> classified, NativePathRule rule,
                                      std::string_view refusal) {
    QL_TRY(classified);
    QL_TRY_ASSIGN(auto dropped, state.was_recently_dropped(classified->canonical_path));
    if (!dropped) return fail(std::string(refusal));
    return state.register_classified_path(std::move(*classified), NativePathSourceKind::Drop, rule);
}

}  // namespace

std::uint64_t system_now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before 1970 gives a negative count, which would wrap to a huge unsigned value
    // and make everything look expired; it becomes 0 instead.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string portable_path_string(std::string_view path) { return utf8::lossy(path); }

Json to_json(const NativePathRef& ref) {
    return Json{{"token", ref.token},
                {"kind", lease::wire_name(ref.kind)},
                {"displayLabel", ref.display_label},
                {"allowedOperations", operations_json(ref.allowed_operations)},
                {"expiresAtMs", ref.expires_at_ms},
                {"sizeBytes", nullable(ref.size_bytes)},
                {"modifiedMs", nullable(ref.modified_ms)}};
}

Json to_json(const NativeIntent& intent) {
    return Json{{"id", intent.id},
                {"kind", lease::wire_name(intent.kind)},
                {"sourceKind", lease::wire_name(intent.source_kind)},
                {"path", to_json(intent.path)},
                {"displayLabel", intent.display_label}};
}

Json to_json(const std::vector<NativeIntent>& intents) {
    Json list = Json::array();
    for (const auto& intent : intents) list.push_back(to_json(intent));
    return list;
}

Json to_json(const NativePathLeaseResponse& response) {
    return Json{{"nativePathLease", response.native_path_lease},
                {"displayLabel", response.display_label},
                {"expiresAtMs", response.expires_at_ms}};
}

// Copies only what the receiver may see: the canonical path, the device and file ids, the source
// and the rule stay behind in the entry. The initializer is positional, so its order must follow
// the fields of NativePathRef.
NativePathRef to_ref(const NativePathEntry& entry) {
    return NativePathRef{entry.token,         entry.kind,       entry.display_label, entry.allowed_operations,
                         entry.expires_at_ms, entry.size_bytes, entry.modified_ms};
}

// The lease secret is drawn once per state, and sign_entry uses it for every lease that this state
// signs.
NativeIntakeState::NativeIntakeState(Clock clock, PolicyRoots roots)
    : clock_(std::move(clock)), roots_(std::move(roots)), lease_secret_(lease::new_lease_secret()) {}

std::shared_ptr<NativeIntakeState> new_native_intake_state() { return std::make_shared<NativeIntakeState>(); }

// Grants are keyed by resolved path because was_recently_dropped is asked about canonical paths.
// If /tmp/a links to /data/a.csv, dropping /tmp/a grants /data/a.csv. Paths that don't resolve are
// skipped without an error, and dropping the same path again restarts its lifetime.
void NativeIntakeState::note_dropped_paths(const std::vector<std::filesystem::path>& paths) {
    std::lock_guard lock(mutex_);
    const std::uint64_t now = clock_();
    std::erase_if(dropped_, [now](const auto& grant) { return grant.second <= now; });
    for (const auto& path : paths) {
        // A NUL byte never reaches the resolver.
        if (path.native().find('\0') != std::string::npos) continue;
        if (auto canonical = canonical_of(path)) dropped_[*canonical] = now + drop_grant_lifetime_ms;
    }
}

Result<bool> NativeIntakeState::was_recently_dropped(std::string_view canonical_path) {
    std::lock_guard lock(mutex_);
    const std::uint64_t now = clock_();
    // Lapsed grants must go first, since the lookup below tests only for presence and not for
    // time.
    std::erase_if(dropped_, [now](const auto& grant) { return grant.second <= now; });
    return dropped_.contains(std::string(canonical_path));
}

// Does not lock, so callers must already hold mutex_. Expiry is inclusive: an item with
// expires_at_ms 5000 is kept at 4999 and removed at 5000.
void NativeIntakeState::prune_expired(std::uint64_t now) {
    std::erase_if(entries_, [now](const auto& item) { return now >= item.second.expires_at_ms; });
    std::erase_if(pending_, [now](const NativeIntent& intent) { return intent.path.expires_at_ms <= now; });
}

Result<NativePathEntry> NativeIntakeState::insert_entry(ClassifiedPath classified, NativePathSourceKind source,
                                                        NativePathRule rule) {
    NativePathEntry entry;
    // Fills only the ClassifiedPath base of the entry; the token, expiry, source and rule are set
    // separately below.
    static_cast<ClassifiedPath&>(entry) = std::move(classified);
    entry.token = lease::random_token("path_");
    entry.expires_at_ms = clock_() + token_lifetime_ms;
    entry.source = source;
    entry.rule = rule;
    std::lock_guard lock(mutex_);
    // The map receives a copy, so the entry returned to the caller can be used without the lock.
    entries_.emplace(entry.token, entry);
    return entry;
}

// The intent gets an id of its own, distinct from the path token inside its reference. It is
// handed directly to the caller and is not added to pending_.
Result<NativeIntent> NativeIntakeState::register_classified_path(ClassifiedPath classified, NativePathSourceKind source,
                                                                 NativePathRule rule) {
    QL_TRY_ASSIGN(auto entry, insert_entry(std::move(classified), source, rule));
    return NativeIntent{lease::random_token("intent_"), entry.kind, source, to_ref(entry), entry.display_label};
}

Result<NativeIntent> NativeIntakeState::register_model_path(std::string_view path, NativePathSourceKind source) {
    QL_TRY_ASSIGN(auto classified, policy::classify_native_model_path(path));
    return register_classified_path(std::move(classified), source, {NativePathRule::Kind::Model});
}

// Pruning before the search makes an expired token fail with the same text as an unknown one. A
// successful lookup leaves the entry in place, so a token works repeatedly until it expires.
Result<NativePathEntry> NativeIntakeState::entry_for_operation(std::string_view token, NativePathOperation operation) {
    std::lock_guard lock(mutex_);
    prune_expired(clock_());
    auto found = entries_.find(std::string(token));
    if (found == entries_.end()) return fail(std::string(token_unavailable_text));
    if (!allows(found->second.allowed_operations, operation)) return fail(std::string(operation_refused_text));
    // Returns a copy, because another thread may prune the stored entry once the lock is released.
    return found->second;
}

// Hands over the unexpired pending intents and empties the queue under one lock, so no intent is
// delivered twice. With nothing pending the result is an empty list, not an error.
Result<std::vector<NativeIntent>> NativeIntakeState::drain_intents() {
    std::lock_guard lock(mutex_);
    prune_expired(clock_());
    std::vector<NativeIntent> drained(std::make_move_iterator(pending_.begin()),
                                      std::make_move_iterator(pending_.end()));
    // Moving the elements out leaves hollow intents behind, so they have to be cleared.
    pending_.clear();
    return drained;
}

// Signs whatever it is given without checking the entry or the operation; callers must do that
// first. The entry's own expiry is not passed on, only the current time.
Result<NativePathLeaseResponse> NativeIntakeState::sign_entry(const NativePathEntry& entry,
                                                              NativePathOperation operation) {
    lease::NativePathLeaseInput input{
        .operation = operation,
        .canonical_path = portable_path_string(entry.canonical_path),
        .path_kind = entry.kind,
        .path_type = entry.is_dir ? lease::NativePathType::Directory : lease::NativePathType::File,
        .source_kind = entry.source,
        .token = entry.token,
        .display_label = entry.display_label,
        .size_bytes = entry.size_bytes,
        .modified_ms = entry.modified_ms,
        .device_id = entry.device_id,
        .file_id = entry.file_id,
    };
    return lease::sign_path_lease_at(lease_secret_, std::move(input), clock_());
}

// Classifies and signs in one step, without going through entries_. The entry is just a carrier
// for sign_entry, which is why its expiry can stay unset.
Result<NativePathLeaseResponse> NativeIntakeState::sign_document_folder_path(std::string_view path) {
    QL_TRY_ASSIGN(auto classified, policy::classify_native_document_folder(path, roots_));
    NativePathEntry entry;
    static_cast<ClassifiedPath&>(entry) = std::move(classified);
    // A token of its own that is never registered: the lease carries only
    // its digest.
    entry.token = lease::random_token("path_");
    entry.source = NativePathSourceKind::Dialog;
    // Leaves the folder's modification time out of the lease.
    entry.modified_ms.reset();
    return sign_entry(entry, NativePathOperation::LinkDocuments);
}

// Compares the path as it is now with what was recorded at registration. Place, kind, directory
// flag and permitted operation must match for every operation; size, modification time and ids
// only for some. If a file grows from 100 to 120 bytes, Open still passes but a lease operation is
// refused.
Status validate_entry_path(const NativePathEntry& entry, NativePathOperation operation, const PolicyRoots& roots) {
    QL_TRY_ASSIGN(auto now, classify_with(entry.rule, entry.canonical_path, roots));
    const bool same_place = now.canonical_path == entry.canonical_path && now.kind == entry.kind &&
                            now.is_dir == entry.is_dir && allows(now.allowed_operations, operation);
    if (!same_place) return fail(std::string(path_changed_text));
    // Showing an item doesn't depend on its content, so an edited or replaced file may still be
    // opened or revealed.
    if (operation == NativePathOperation::Reveal || operation == NativePathOperation::Open) return {};
    if (now.size_bytes != entry.size_bytes || now.modified_ms != entry.modified_ms ||
        now.device_id != entry.device_id || now.file_id != entry.file_id) {
        return fail(std::string(path_changed_text));
    }
    return {};
}

// The opener receives the canonical path from the entry, and only after the lookup and the recheck
// have both succeeded.
Status open_path_token(NativeIntakeState& state, std::string_view token, const Opener& open) {
    QL_TRY_ASSIGN(auto entry, state.entry_for_operation(token, NativePathOperation::Open));
    QL_TRY(validate_entry_path(entry, NativePathOperation::Open, state.roots()));
    QL_TRY_WITH("Failed to open path: {}", open(entry.canonical_path));
    return {};
}

Status reveal_path_token(NativeIntakeState& state, std::string_view token, const Opener& open) {
    QL_TRY_ASSIGN(auto entry, state.entry_for_operation(token, NativePathOperation::Reveal));
    QL_TRY(validate_entry_path(entry, NativePathOperation::Reveal, state.roots()));
    // The platform's revealer selects the item in the file manager, or
    // opens the folder holding it where nothing can select it.
    const std::filesystem::path shown(entry.canonical_path);
    QL_TRY_WITH("Failed to reveal path: {}", open(shown));
    return {};
}

// Calls insert_entry directly because the caller wants a bare reference, not an intent. The
// artifact kind is kept in the rule so that classify_with can later apply the same check.
Result<NativePathRef> register_artifact_path(NativeIntakeState& state, NativeArtifactKind kind, std::string_view path) {
    QL_TRY_ASSIGN(auto classified, policy::classify_artifact_path(kind, path, state.roots()));
    QL_TRY_ASSIGN(auto entry, state.insert_entry(std::move(classified), NativePathSourceKind::Artifact,
                                                 {NativePathRule::Kind::Artifact, kind}));
    return to_ref(entry);
}

Result<NativePathLeaseResponse> consume_native_path_token(NativeIntakeState& state, std::string_view token,
                                                          NativePathOperation operation) {
    // Refused before the lookup. validate_entry_path skips the size, time and id comparison for
    // these two operations, so this also ensures that each lease signed below has passed the full
    // comparison.
    if (operation == NativePathOperation::Reveal || operation == NativePathOperation::Open) {
        return fail("Reveal/Open do not use backend path grants.");
    }
    QL_TRY_ASSIGN(auto entry, state.entry_for_operation(token, operation));
    QL_TRY(validate_entry_path(entry, operation, state.roots()));
    return state.sign_entry(entry, operation);
}

Result<NativeIntent> register_native_dataset_path(NativeIntakeState& state, std::string_view path) {
    return register_dropped(state, policy::classify_native_dataset_path(path), {NativePathRule::Kind::Dataset},
                            "Datasets must come from a file dropped on the window.");
}

Result<NativeIntent> register_native_attachment_path(NativeIntakeState& state, std::string_view path) {
    return register_dropped(state, policy::classify_native_attachment_path(path), {NativePathRule::Kind::Attachment},
                            "Attachments must come from a file dropped on the window.");
}

Result<NativeIntent> register_native_model_path(NativeIntakeState& state, std::string_view path) {
    return state.register_model_path(path, NativePathSourceKind::Drop);
}

}  // namespace quon_lumora::native_files::native_intents
