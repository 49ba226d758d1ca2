/*
 * Checks that each PluginError kind, whether converted from a CoreError or built directly, reports
 * a fixed index, code and message, and that error_to_json turns it into a reply of four keys. The
 * table from all_kinds drives most tests, and its size must equal plugin_error_kind_count, so a
 * new kind needs a new row. The Resolve tests check how resolve_unit_reply and
 * resolve_outcome_reply turn success or failure into an ok flag plus a JSON value.
 */
#include "base/plugin_error.h"

#include <gtest/gtest.h>

#include "core/error.h"

namespace vellum::plugin {
namespace {

using core::CoreError;

// One table row: the error, the index it must report, its code and its full message text.
struct Case {
    PluginError error;
    std::size_t index;
    std::string_view code;
    std::string message;
};

// Rows follow the index order: CoreError kinds take 0 to 20, converted implicitly to PluginError,
// and the plug-in's own kinds take 21 to 25. Both io rows share the code "io" and the "io error: "
// prefix, so only the index tells them apart.
std::vector<Case> all_kinds()
{
    return {
        {CoreError::card("SW=6A82"), 0, "card", "card error: SW=6A82"},
        {CoreError::no_reader(), 1, "no_reader", "no smartcard reader is connected"},
        {CoreError::no_card(), 2, "no_card", "no eID card found in a reader"},
        {CoreError::several_cards(), 3, "several_cards", "several eID cards are inserted; keep only one"},
        {CoreError::pin_incorrect(2), 4, "pin_incorrect", "incorrect PIN, 2 attempt(s) remaining"},
        {CoreError::pin_blocked(), 5, "pin_blocked", "PIN blocked; unblock it with the PUK code"},
        {CoreError::pin_cancelled(), 6, "pin_cancelled", "PIN entry cancelled or timed out"},
        {CoreError::pin("x"), 7, "pin", "PIN error: x"},
        {CoreError::transport("t"), 8, "transport", "transport error: t"},
        {CoreError::protocol("p"), 9, "protocol", "protocol error: p"},
        {CoreError::status("A", {"c1", "c2"}, "B"), 10, "status", "eHealth status A: B"},
        {CoreError::no_health_care_quality(), 11, "no_health_care_quality",
         "this eID holds no health care quality: an eHealth certificate cannot be requested"},
        {CoreError::not_yet_delivered(), 12, "not_yet_delivered",
         "the certificate has not been delivered by eHealth yet; try again later"},
        {CoreError::update_required("3.0"), 13, "update_required",
         "eHealth requires a newer certificate manager (server version 3.0); please update the application"},
        {CoreError::version_unreachable("down"), 14, "version_unreachable",
         "cannot verify the eHealth certificate manager version: down"},
        {CoreError::not_yet_renewable("2027-01-01"), 15, "not_yet_renewable",
         "the certificate cannot be renewed before 2027-01-01"},
        {CoreError::no_longer_renewable(), 16, "no_longer_renewable",
         "the certificate has expired and can no longer be renewed; request a new certificate"},
        {CoreError::crypto("c"), 17, "crypto", "crypto error: c"},
        {CoreError::wrong_password("w"), 18, "wrong_password", "wrong password: w"},
        {CoreError::keystore_completed(), 19, "keystore_completed",
         "this keystore already holds an issued certificate; there is nothing to complete"},
        {CoreError::io("disk"), 20, "io", "io error: disk"},
        {PluginError::io("No such file or directory"), 21, "io", "io error: No such file or directory"},
        {PluginError::pin("no PIN request pending"), 22, "pin", "PIN error: no PIN request pending"},
        {PluginError::unsupported_platform(), 23, "unsupported_platform",
         "eID card operations are not supported on this platform"},
        {PluginError::task("task 3 was cancelled"), 24, "task", "background task failed: task 3 was cancelled"},
        {PluginError::other("the request was not checkpointed"), 25, "other", "the request was not checkpointed"},
    };
}

TEST(PluginError, EveryKindHasItsIndexCodeAndMessage)
{
    const auto cases = all_kinds();
    // Tying the row count to plugin_error_kind_count makes a kind with no row fail here instead of
    // going unchecked.
    ASSERT_EQ(cases.size(), plugin_error_kind_count);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(c.error.index(), c.index);
        EXPECT_EQ(c.error.code(), c.code);
        EXPECT_EQ(c.error.message(), c.message);
        // The reply must carry the same code and message that the accessors give.
        const auto reply = error_to_json(c.error);
        EXPECT_EQ(reply.at("code"), c.code);
        EXPECT_EQ(reply.at("message"), c.message);
    }
}

TEST(PluginError, CoreErrorIsWrappedUnchanged)
{
    const auto core = CoreError::status("S", {"d"}, "m");
    const PluginError wrapped = core;
    ASSERT_NE(wrapped.core_error(), nullptr);
    EXPECT_EQ(*wrapped.core_error(), core);
    EXPECT_EQ(wrapped.kind(), PluginErrorKind::core);
    EXPECT_EQ(PluginError::other("x").core_error(), nullptr);
}

TEST(ErrorReply, HasTheFourKeysInOrderForEveryKind)
{
    for (const auto& c : all_kinds()) {
        SCOPED_TRACE(c.message);
        const auto text = error_to_json(c.error).dump();
        // The search runs on the compact dump, and each later key is searched with its leading
        // comma, so a match is a key that follows another member; a position of 1 means "code"
        // comes right after the opening brace.
        const auto code = text.find("\"code\":");
        const auto message = text.find(",\"message\":");
        const auto retries = text.find(",\"retriesLeft\":");
        const auto status = text.find(",\"statusCodes\":");
        EXPECT_EQ(code, 1u);
        EXPECT_LT(code, message);
        EXPECT_LT(message, retries);
        EXPECT_LT(retries, status);
        // A missing key makes find return npos, which would still pass the EXPECT_LT checks, so
        // the count of 4 is what catches it.
        EXPECT_EQ(error_to_json(c.error).size(), 4u);
    }
}

TEST(ErrorReply, RetriesAndStatusCodesOnlyForTheirKinds)
{
    // Only pin_incorrect (index 4) fills retriesLeft, and only status (index 10) fills
    // statusCodes, which keeps the given order: c2 before c1 here, not sorted.
    EXPECT_EQ(
        error_to_json(CoreError::pin_incorrect(2)).dump(),
        R"({"code":"pin_incorrect","message":"incorrect PIN, 2 attempt(s) remaining","retriesLeft":2,"statusCodes":[]})");
    EXPECT_EQ(error_to_json(CoreError::status("A", {"c2", "c1"}, "B")).dump(),
              R"({"code":"status","message":"eHealth status A: B","retriesLeft":null,"statusCodes":["c2","c1"]})");
    // The plug-in's own pin kind shares the code "pin" with the core one but still has a null
    // retriesLeft.
    EXPECT_EQ(error_to_json(PluginError::pin("no PIN request pending")).dump(),
              R"({"code":"pin","message":"PIN error: no PIN request pending","retriesLeft":null,"statusCodes":[]})");
    for (const auto& c : all_kinds()) {
        SCOPED_TRACE(c.message);
        const auto reply = error_to_json(c.error);
        if (c.index != 4) {
            EXPECT_TRUE(reply.at("retriesLeft").is_null());
        }
        if (c.index != 10) {
            EXPECT_EQ(reply.at("statusCodes"), nlohmann::ordered_json::array());
        }
    }
}

// An empty success gives ok with a null value; a failure gives ok false and exactly the record
// error_to_json builds.
TEST(Resolve, UnitReplyIsNullOrTheRejectedRecord)
{
    const auto ok = resolve_unit_reply({});
    EXPECT_TRUE(ok.ok);
    EXPECT_TRUE(ok.value.is_null());
    const auto failed = resolve_unit_reply(std::unexpected(PluginError::io("gone")));
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.value, error_to_json(PluginError::io("gone")));
}

// The writer shapes only the success value; a failure skips it and replies with the error record.
TEST(Resolve, OutcomeReplyUsesItsWriter)
{
    struct Outcome {
        std::string status;
    };
    auto write = [](const Outcome& o) { return nlohmann::ordered_json{{"status", o.status}}; };
    const auto ok = resolve_outcome_reply(PluginResult<Outcome>(Outcome{"issued"}), write);
    EXPECT_TRUE(ok.ok);
    EXPECT_EQ(ok.value.dump(), R"({"status":"issued"})");
    const auto failed = resolve_outcome_reply(PluginResult<Outcome>(std::unexpected(PluginError::other("x"))), write);
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.value.at("code"), "other");
}

} // namespace
} // namespace vellum::plugin
