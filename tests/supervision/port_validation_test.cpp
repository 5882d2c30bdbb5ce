// Health rule A's verdict on an answer's JSON.
#include "supervision/port_validation.hpp"

#include <gtest/gtest.h>

namespace quon_lumora::supervision {
namespace {

using platform::Json;

// Feeds hand-written health bodies to the classifier and compares its three flags, with no server
// involved. Most bodies come from a helper that builds a healthy answer and changes a few fields,
// so a case shows just what differs. In the table the first flag is the health verdict, the second
// follows the warm-up and hardware detection fields, and the third follows active inference.
struct HealthCase {
    const char* name;
    Json body;
    HealthProbe expected;
};

class RuleA : public ::testing::TestWithParam<HealthCase> {};

TEST_P(RuleA, Classifies) { EXPECT_EQ(classify_health_answer(GetParam().body), GetParam().expected); }

// Starts from a body the rule accepts; a key in extra replaces the default of that name or is
// added to it. It cannot remove a key, so the cases that lack one build their body directly.
Json ours(Json extra = Json::object()) {
    Json body = {{"status", "healthy"}, {"service", "Morvane UI Backend"}};
    for (const auto& [key, value] : extra.items()) body[key] = value;
    return body;
}

// Flags count only as the JSON value true: 1 and "yes" set nothing, and a deferral given as the
// string "true" does not cancel detection. A real deferral cancels detection alone, so a torch
// warm-up beside it still sets the second flag. Without a healthy verdict the other two stay
// false, whatever the body says.
INSTANTIATE_TEST_SUITE_P(
    Cases, RuleA,
    ::testing::Values(HealthCase{"healthy", ours(), {true, false, false}},
                      HealthCase{"alive", ours({{"status", "alive"}}), {true, false, false}},
                      HealthCase{"status_case", ours({{"status", "Healthy"}}), {false, false, false}},
                      HealthCase{"other_service", ours({{"service", "Other Backend"}}), {false, false, false}},
                      HealthCase{"service_missing", Json{{"status", "healthy"}}, {false, false, false}},
                      HealthCase{"status_not_string", ours({{"status", true}}), {false, false, false}},
                      HealthCase{"not_object", Json::array({"healthy"}), {false, false, false}},
                      HealthCase{"torch_warm", ours({{"torch_warm_in_progress", true}}), {true, true, false}},
                      HealthCase{"hardware_detecting", ours({{"hardware_detecting", true}}), {true, true, false}},
                      HealthCase{"detection_deferred",
                                 ours({{"hardware_detecting", true}, {"hardware_detection_deferred", true}}),
                                 {true, false, false}},
                      HealthCase{"deferred_but_torch",
                                 ours({{"hardware_detecting", true},
                                       {"hardware_detection_deferred", true},
                                       {"torch_warm_in_progress", true}}),
                                 {true, true, false}},
                      HealthCase{"deferred_as_string_does_not_hold_back",
                                 ours({{"hardware_detecting", true}, {"hardware_detection_deferred", "true"}}),
                                 {true, true, false}},
                      HealthCase{"truthy_number_is_not_true",
                                 ours({{"torch_warm_in_progress", 1}, {"inference_active", "yes"}}),
                                 {true, false, false}},
                      HealthCase{"generating", ours({{"inference_active", true}}), {true, false, true}},
                      HealthCase{
                          "unhealthy_never_warming",
                          Json{{"status", "starting"}, {"torch_warm_in_progress", true}, {"inference_active", true}},
                          {false, false, false}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quon_lumora::supervision
