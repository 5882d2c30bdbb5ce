// The content-security policy's start-up extension: the model-hub endpoints
// of the environment and of the owner file become connection sources (the
// loopback plain-HTTP ones also image and media sources).
#pragma once

#include "platform/framework/app.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quon_lumora::main {

// Reads one environment variable; none when it is unset.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_environment(const char* name);

// HF_ENDPOINT and HF_DATASETS_SERVER, those that are set and valid UTF-8, in
// that order, untrimmed.
std::vector<std::string> configured_hf_endpoints(const EnvironmentLookup& env = process_environment);

// The scheme (ASCII-lower-cased) and the rest around the first "://".
std::optional<std::pair<std::string, std::string>> split_scheme(std::string_view text);

bool is_usable_csp_source(std::string_view candidate);
bool is_loopback_host(std::string_view authority);

// Adds `sources` to the first directive named `directive` (ASCII case
// ignored), skipping those already there, and re-joins the policy with "; ".
// A policy without that directive is left exactly as it is.
void append_sources_to(std::string& policy, std::string_view directive, const std::vector<std::string>& sources);

// The origins the endpoints contribute, in order, without duplicates.
std::vector<std::string> hf_csp_sources(const std::vector<std::string>& endpoints);

// Extends `policy` with the endpoints; an empty source list or no policy
// leaves it exactly as it is.
void extend_policy_with_endpoints(std::optional<std::string>& policy, const std::vector<std::string>& endpoints);

// The start-up step: the configured endpoints, then the recorded ones.
void extend_csp_with_hf_endpoints(platform::AppContext& context, const std::vector<std::string>& recorded_endpoints,
                                  const EnvironmentLookup& env = process_environment);

}  // namespace quon_lumora::main
