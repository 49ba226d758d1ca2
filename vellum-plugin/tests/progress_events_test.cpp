#include "commands/progress_events.h"

#include <gtest/gtest.h>

#include "support/recording_app.h"

namespace vellum::plugin {
namespace {

TEST(Progress, PayloadTextOfEveryStep)
{
    // The test casts each index to ProgressStep, so this list must follow the enum's values:
    // twelve steps, from reading_card at 0 to done at 11.
    const std::vector<std::string> names = {"reading_card",         "fetching_qualities", "fetching_certificate_info",
                                            "generating_contract",  "generating_keys",    "submitting_csr",
                                            "fetching_certificate", "etk_start",          "etk_complete",
                                            "etk_activate",         "building_p12",       "done"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        const auto step = static_cast<ProgressStep>(i);
        EXPECT_EQ(progress_step_name(step), names[i]);
        EXPECT_EQ(progress_payload(step).dump(), "{\"step\":\"" + names[i] + "\"}");
    }
}

TEST(Progress, ReporterEmitsTheEventInOrder)
{
    // The recording fake keeps every emitted event so their order and payload texts can be
    // compared.
    auto app = std::make_shared<testing::RecordingApp>();
    auto report = make_progress_reporter(app);
    report(ProgressStep::reading_card);
    report(ProgressStep::generating_contract);
    report(ProgressStep::done);
    EXPECT_EQ(app->event_names(),
              (std::vector<std::string>{"vellum://progress", "vellum://progress", "vellum://progress"}));
    EXPECT_EQ(app->payloads("vellum://progress"),
              (std::vector<std::string>{R"({"step":"reading_card"})", R"({"step":"generating_contract"})",
                                        R"({"step":"done"})"}));
}

} // namespace
} // namespace vellum::plugin
