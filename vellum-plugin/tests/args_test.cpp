/*
 * Tests the argument decoders and the handler's rejection path. Table-driven cases check
 * decode_environment, decode_revocation_reason, decode_text and decode_contact against exact error
 * texts. They cover the string-or-single-key-map form for enums and the
 * object-or-four-element-array form for contact data. Further tests cover repeated_argument_keys,
 * the invalid-args wrapping in ArgReader, the full handler path through a PluginHarness, and the
 * wiping of secrets from the call's JSON even when they are sent with the wrong type or nested a
 * million levels deep.
 */
#include "base/args.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <fmt/format.h>

#include "support/recording_app.h"

namespace vellum::plugin {
namespace {

using json = nlohmann::ordered_json;

// An enum value is accepted as a plain string or as a one-key map whose value is null; anything
// else fails with the text shown.
TEST(Decode, Environment)
{
    // When value is empty, the case must fail with exactly `error`.
    struct Case {
        std::string json_text;
        std::optional<core::Environment> value;
        std::string error;
    };
    // Matching is case-sensitive, so `Production` is an unknown variant. An empty map and a
    // two-key map both break the single-key rule, and a map value other than null fails as not
    // unit.
    const Case cases[] = {
        {R"("production")", core::Environment::production, ""},
        {R"("acceptance")", core::Environment::acceptance, ""},
        {R"({"acceptance":null})", core::Environment::acceptance, ""},
        {R"("Production")", std::nullopt, "unknown variant `Production`, expected `production` or `acceptance`"},
        {R"("")", std::nullopt, "unknown variant ``, expected `production` or `acceptance`"},
        {R"({"test":null})", std::nullopt, "unknown variant `test`, expected `production` or `acceptance`"},
        {R"({})", std::nullopt, "invalid value: map, expected map with a single key"},
        {R"({"production":null,"acceptance":null})", std::nullopt,
         "invalid value: map, expected map with a single key"},
        {R"({"production":1})", std::nullopt, "invalid type: integer `1`, expected unit"},
        {R"(0)", std::nullopt, "invalid type: integer `0`, expected string or map"},
        {R"(-3)", std::nullopt, "invalid type: integer `-3`, expected string or map"},
        {R"(1.5)", std::nullopt, "invalid type: floating point `1.5`, expected string or map"},
        {R"(true)", std::nullopt, "invalid type: boolean `true`, expected string or map"},
        {R"(null)", std::nullopt, "invalid type: null, expected string or map"},
        {R"(["production"])", std::nullopt, "invalid type: sequence, expected string or map"},
    };
    // SCOPED_TRACE tags any failure with the case's JSON text.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json_text);
        auto r = decode_environment(json::parse(c.json_text));
        if (c.value) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, *c.value);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

TEST(Decode, RevocationReason)
{
    // Every reason in the library's list must decode from its name, both as a string and as a
    // one-key map.
    for (const RevocationReason reason : core::ra::revocation_reasons) {
        const std::string name(core::ra::revocation_reason_name(reason));
        SCOPED_TRACE(name);
        auto r = decode_revocation_reason(json(name));
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, reason);
        auto m = decode_revocation_reason(json{{name, nullptr}});
        ASSERT_TRUE(m);
        EXPECT_EQ(*m, *r);
    }
    // Names are case-sensitive, so `KeyCompromise` fails and the error lists all four accepted
    // spellings.
    auto bad = decode_revocation_reason(json("KeyCompromise"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "unknown variant `KeyCompromise`, expected one of `keyCompromise`, `affiliationChanged`, "
                           "`superseded`, `cessationOfOperation`");
    // Only the error is checked; an array is described as a sequence.
    EXPECT_EQ(decode_revocation_reason(json::array()).error(), "invalid type: sequence, expected string or map");
}

TEST(Decode, Text)
{
    // Quotes inside the string come back unescaped.
    EXPECT_EQ(*decode_text(json("a \"b\"")), "a \"b\"");
    struct Case {
        std::string json_text;
        std::string error;
    };
    // Each non-string is described by its kind and, for scalars other than null, by its value.
    const Case cases[] = {
        {"5", "invalid type: integer `5`, expected a string"},
        {"null", "invalid type: null, expected a string"},
        {"{}", "invalid type: map, expected a string"},
        {"false", "invalid type: boolean `false`, expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json_text);
        EXPECT_EQ(decode_text(json::parse(c.json_text)).error(), c.error);
    }
}

TEST(Decode, ContactData)
{
    struct Case {
        std::string json_text;
        // The keys the reader saw twice in the raw text of the contact object; decoding fails only
        // when one of them is a known field.
        std::vector<std::string> repeated;
        std::optional<ContactDataDto> value;
        std::string error;
    };
    // The general email and phone are absent; the private email and phone are required.
    const ContactDataDto minimal{"a@b.be", std::nullopt, "0470", std::nullopt};
    // Unknown keys such as `fax` are ignored, and values are kept exactly, spaces and empty
    // strings included. The array form maps positions to emailPrivate, emailGeneral, phonePrivate
    // and phoneGeneral, and needs exactly four entries. A repeated `x` still decodes, while a
    // repeated `emailPrivate` fails.
    const Case cases[] = {
        {R"({"emailPrivate":"a@b.be","phonePrivate":"0470"})", {}, minimal, ""},
        {R"({"emailPrivate":"a@b.be","emailGeneral":null,"phonePrivate":"0470","phoneGeneral":null})", {}, minimal, ""},
        {R"({"emailPrivate":"a@b.be","phonePrivate":"0470","fax":1})", {}, minimal, ""},
        {R"({"emailPrivate":" A ","emailGeneral":"g","phonePrivate":"","phoneGeneral":"p"})",
         {},
         ContactDataDto{" A ", "g", "", "p"},
         ""},
        {R"(["a@b.be",null,"0470",null])", {}, minimal, ""},
        {R"(["a@b.be","g","0470","p"])", {}, ContactDataDto{"a@b.be", "g", "0470", "p"}, ""},
        {R"({"phonePrivate":"0470"})", {}, std::nullopt, "missing field `emailPrivate`"},
        {R"({"emailPrivate":"a"})", {}, std::nullopt, "missing field `phonePrivate`"},
        {R"({})", {}, std::nullopt, "missing field `emailPrivate`"},
        {R"({"emailPrivate":"a","phonePrivate":"b"})",
         {"emailPrivate"},
         std::nullopt,
         "duplicate field `emailPrivate`"},
        {R"({"emailPrivate":"a","phonePrivate":"b","x":1})",
         {"x"},
         ContactDataDto{"a", std::nullopt, "b", std::nullopt},
         ""},
        {R"({"emailPrivate":5,"phonePrivate":"b"})", {}, std::nullopt, "invalid type: integer `5`, expected a string"},
        {R"({"emailPrivate":"a","emailGeneral":false,"phonePrivate":"b"})",
         {},
         std::nullopt,
         "invalid type: boolean `false`, expected a string"},
        {R"({"emailPrivate":null,"phonePrivate":"b"})", {}, std::nullopt, "invalid type: null, expected a string"},
        {R"([])", {}, std::nullopt, "invalid length 0, expected struct ContactDataDto with 4 elements"},
        {R"(["a","g","b"])", {}, std::nullopt, "invalid length 3, expected struct ContactDataDto with 4 elements"},
        {R"(["a","g","b","p","extra"])", {}, std::nullopt, "invalid length 5, expected fewer elements in array"},
        {R"([1,null,"b",null])", {}, std::nullopt, "invalid type: integer `1`, expected a string"},
        {R"("a@b.be")", {}, std::nullopt, "invalid type: string \"a@b.be\", expected struct ContactDataDto"},
        {R"(null)", {}, std::nullopt, "invalid type: null, expected struct ContactDataDto"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json_text);
        auto r = decode_contact(json::parse(c.json_text), c.repeated);
        if (c.value) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, *c.value);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

TEST(Decode, DescribesStringsLikeTheReader)
{
    EXPECT_EQ(describe_unexpected(json("a\"b\\c\nd\x01")), "string \"a\\\"b\\\\c\\nd\\u{1}\"");
}

TEST(RepeatedKeys, FoundPerTopLevelArgument)
{
    // Only duplicates directly inside a top-level argument's object are reported. `y` repeated one
    // level deeper, inside `x`, is not reported, and p12Password has no duplicates.
    const auto keys = repeated_argument_keys(
        R"({"contact":{"emailPrivate":"a","emailPrivate":"b","phonePrivate":"c","x":{"y":1,"y":2}},"p12Password":"z"})");
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys.at("contact"), (std::vector<std::string>{"emailPrivate"}));
    // Unparseable text and a duplicate at the top level both yield no entries.
    EXPECT_TRUE(repeated_argument_keys("not json").empty());
    EXPECT_TRUE(repeated_argument_keys(R"({"a":1,"a":2})").empty());
    // A repeated argument: only its last object counts, as in the parsed value.
    EXPECT_TRUE(repeated_argument_keys(R"({"contact":{"k":1,"k":2},"contact":{"k":1}})").empty());
}

TEST(ArgReader, MissingKeyAndInvalidArgsTexts)
{
    const json args = {{"environment", "Production"}};
    const ArgReader r("request_certificate", args);
    // The reader wraps each failure as "invalid args `key` for command `name`: ...", and a missing
    // key gets its own text naming the command and the key.
    EXPECT_EQ(r.contact("contact").error(), "invalid args `contact` for command `request_certificate`: command "
                                            "request_certificate missing required key contact");
    EXPECT_EQ(r.environment("environment").error(),
              "invalid args `environment` for command `request_certificate`: unknown variant `Production`, expected "
              "`production` or `acceptance`");
    // Arguments that are no object have no keys at all.
    const json array = json::array({1, 2});
    const ArgReader not_object("inspect_keystore", array);
    EXPECT_EQ(not_object.text("keystorePath").error(), "invalid args `keystorePath` for command `inspect_keystore`: "
                                                       "command inspect_keystore missing required key keystorePath");
}

// The page's calls through the handler: the first key that fails ends the call with the
// shell's plain text, before any file or card is touched.
TEST(DecodeThroughHandler, RejectionTexts)
{
    struct Case {
        std::string command;
        std::string args;
        std::string text;
    };
    // A contact that decodes, so a case can fail on a later key.
    const std::string contact =
        R"("contact":{"emailPrivate":"a","emailGeneral":null,"phonePrivate":"b","phoneGeneral":null})";
    // Failures follow each decoder's key order. With contact present but environment missing,
    // environment is named even though p12Password is also given. The integer PIN is described by
    // kind only, unlike decode_text's text with the value, so the PIN is never echoed.
    const Case cases[] = {
        {"request_certificate", "{}",
         "invalid args `contact` for command `request_certificate`: command request_certificate missing required key contact"},
        {"request_certificate", "{" + contact + R"(,"p12Password":"x"})",
         "invalid args `environment` for command `request_certificate`: command request_certificate missing required "
         "key environment"},
        {"request_certificate", "{" + contact + R"(,"environment":"Production","p12Password":"x"})",
         "invalid args `environment` for command `request_certificate`: unknown variant `Production`, expected "
         "`production` or `acceptance`"},
        {"request_certificate",
         R"({"contact":{"emailPrivate":"a","emailPrivate":"a","phonePrivate":"b"},"environment":"production","p12Password":"x"})",
         "invalid args `contact` for command `request_certificate`: duplicate field `emailPrivate`"},
        {"request_certificate", R"({"contact":{"emailPrivate":"a"},"environment":"production","p12Password":"x"})",
         "invalid args `contact` for command `request_certificate`: missing field `phonePrivate`"},
        {"renew_certificate", R"({"oldP12Password":"x"})",
         "invalid args `oldP12Path` for command `renew_certificate`: command renew_certificate missing required key oldP12Path"},
        {"revoke_certificate", R"({"publicKeyIdentifier":"ab","reason":"fired","environment":"production"})",
         "invalid args `reason` for command `revoke_certificate`: unknown variant `fired`, expected one of "
         "`keyCompromise`, `affiliationChanged`, `superseded`, `cessationOfOperation`"},
        {"certificate_status", R"({"p12Path":"/nonexistent","p12Password":"x","environment":{}})",
         "invalid args `environment` for command `certificate_status`: invalid value: map, expected map with a single key"},
        {"list_certificates", R"({"environment":3})",
         "invalid args `environment` for command `list_certificates`: invalid type: integer `3`, expected string or map"},
        {"inspect_keystore", R"({"keystorePath":7})",
         "invalid args `keystorePath` for command `inspect_keystore`: invalid type: integer `7`, expected a string"},
        {"discard_pending_request", "{}",
         "invalid args `keystorePath` for command `discard_pending_request`: command discard_pending_request missing "
         "required key keystorePath"},
        {"activate_etk", R"({"p12Path":"p"})",
         "invalid args `p12Password` for command `activate_etk`: command activate_etk missing required key p12Password"},
        {"complete_etk", R"({"keystorePath":"k","p12Password":null})",
         "invalid args `p12Password` for command `complete_etk`: invalid type: null, expected a string"},
        {"resume_certificate_request", "[]",
         "invalid args `keystorePath` for command `resume_certificate_request`: command resume_certificate_request "
         "missing required key keystorePath"},
        {"submit_pin", "{}",
         "invalid args `pin` for command `submit_pin`: command submit_pin missing required key pin"},
        {"submit_pin", R"({"pin":1234})",
         "invalid args `pin` for command `submit_pin`: invalid type: integer, expected a string"},
    };
    testing::PluginHarness h;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args);
        auto reply = h.invoke_text(c.command, c.args);
        ASSERT_TRUE(reply);
        EXPECT_FALSE(reply->ok);
        EXPECT_EQ(reply->value, json(c.text));
    }
    // No rejection led to any event on the app.
    EXPECT_TRUE(h.app().events().empty());
}

TEST(DecodeThroughHandler, RepeatedKeysTravelWithTheMessage)
{
    // A message with no app and a reply callback that does nothing; only the repeated keys are
    // under test.
    shell::InvokeMessage m(json::object(), nullptr, [](shell::InvokeReply) {});
    m.set_repeated_keys({{"contact", {"emailPrivate"}}});
    // Move construction and move assignment must both carry repeated_keys, because the handler
    // moves the messages of task commands into shared ownership.
    shell::InvokeMessage moved(std::move(m));
    EXPECT_EQ(moved.repeated_keys().at("contact"), (std::vector<std::string>{"emailPrivate"}));
    shell::InvokeMessage assigned(json::object(), nullptr, [](shell::InvokeReply) {});
    assigned = std::move(moved);
    EXPECT_EQ(assigned.repeated_keys().size(), 1u);
}

TEST(DecodeThroughHandler, ThePinIsWipedFromTheCallOnceDecoded)
{
    testing::PluginHarness h;
    shell::InvokeMessage m(json{{"pin", "1234"}}, h.app_ptr(), [](shell::InvokeReply) {});
    ASSERT_TRUE(plugin_invoke_handler(h.plugin(), "submit_pin", m));
    // submit_pin is synchronous, so when the handler returns the caller's own message already
    // holds the wiped value, an empty string.
    EXPECT_EQ(m.args().at("pin"), "");
}

// A secret sent with the wrong type is still the secret: the rejection names its kind only,
// and the call's copy of it is wiped whatever its type.
TEST(DecodeThroughHandler, SecretsOfTheWrongTypeAreNeitherEchoedNorLeft)
{
    struct Secret {
        std::string command;
        std::string key;
        json others; // the keys decoded before it
    };
    const json contact = {{"emailPrivate", "a"},
                          {"emailGeneral", nullptr},
                          {"phonePrivate", "b"},
                          {"phoneGeneral", nullptr}};
    // Each secret key is set after every key its command decodes first, so decoding reaches the
    // secret itself.
    const Secret secrets[] = {
        {"submit_pin", "pin", json::object()},
        {"request_certificate", "p12Password", {{"contact", contact}, {"environment", "acceptance"}}},
        {"resume_certificate_request", "p12Password", {{"keystorePath", "k"}}},
        {"renew_certificate", "oldP12Password", {{"oldP12Path", "k"}}},
        {"renew_certificate",
         "p12Password",
         {{"oldP12Path", "k"}, {"oldP12Password", "x"}, {"contact", contact}, {"environment", "acceptance"}}},
        {"certificate_status", "p12Password", {{"p12Path", "k"}}},
        {"inspect_keystore", "p12Password", {{"keystorePath", "k"}}},
        {"activate_etk", "p12Password", {{"p12Path", "k"}}},
        {"complete_etk", "p12Password", {{"keystorePath", "k"}}},
    };
    struct Value {
        json value;
        std::string kind;
    };
    // Every value contains the digits 8642, so the checks below can find any echo of it in the
    // reply or the message.
    const Value values[] = {
        {86429753, "integer"},
        {-86429753, "integer"},
        {8642.9753, "floating point"},
        {true, "boolean"},
        {json::array({"86429753", 86429753}), "sequence"},
        {{{"pin", "86429753"}}, "map"},
    };
    testing::PluginHarness h;
    for (const auto& secret : secrets) {
        for (const auto& v : values) {
            SCOPED_TRACE(secret.command + " " + secret.key + " " + v.value.dump());
            json args = secret.others;
            args[secret.key] = v.value;
            // The promise turns the reply callback into a future, so replies sent from another
            // thread can be awaited.
            std::promise<shell::InvokeReply> promise;
            auto reply = promise.get_future();
            shell::InvokeMessage message(args, h.app_ptr(),
                                         [&promise](shell::InvokeReply r) { promise.set_value(std::move(r)); });
            ASSERT_TRUE(plugin_invoke_handler(h.plugin(), secret.command, message));
            // The bounded wait makes a call that is never answered fail the test instead of
            // hanging it.
            ASSERT_EQ(reply.wait_for(std::chrono::seconds(30)), std::future_status::ready);
            const auto got = reply.get();
            EXPECT_FALSE(got.ok);
            // The rejection names only the value's JSON kind, never the value.
            EXPECT_EQ(got.value,
                      json(fmt::format("invalid args `{}` for command `{}`: invalid type: {}, expected a string",
                                       secret.key, secret.command, v.kind)));
            EXPECT_EQ(got.value.dump().find("8642"), std::string::npos);
            // A synchronous command leaves the message with its caller: its copy is wiped.
            if (secret.command == "submit_pin") {
                // Task commands moved the message into the task, so only the copy of submit_pin
                // can be checked here.
                EXPECT_EQ(message.args().at("pin").dump().find("8642"), std::string::npos) << message.args().dump();
            }
        }
    }
}

// Arguments nested deeper than a thread's stack would hold, were they walked by recursion (built
// here: no call text can bring them). Wiping the secrets once decoded, and the rest when the
// message is dropped on the command's own thread, ends with the reply and no crash.
TEST(DecodeThroughHandler, DeepArgumentsAreWipedAndDroppedWithoutRecursion)
{
    // Builds a million nested one-element arrays around the string in a loop, moving each level
    // in, so building needs no recursion.
    const auto deep = [] {
        json value = "86429753";
        for (int i = 0; i < 1'000'000; ++i) {
            json level = json::array();
            level.push_back(std::move(value));
            value = std::move(level);
        }
        return value;
    };
    // Follows first elements down in a loop, not by recursion, to reach the innermost value.
    const auto innermost = [](const json& value) {
        const json* item = &value;
        while (item->is_array() && !item->empty())
            item = &(*item)[0];
        return item;
    };
    struct Case {
        const char* command;
        const char* key;
        json others;
        json reply;
    };
    // The third case puts the deep value under a key no decoder reads. The call then fails on the
    // missing file, and the deep value is released only when the message is dropped.
    const Case cases[] = {
        {"submit_pin", "pin", json::object(),
         "invalid args `pin` for command `submit_pin`: invalid type: sequence, expected a string"},
        {"inspect_keystore",
         "p12Password",
         {{"keystorePath", "/nonexistent/k.p12"}},
         "invalid args `p12Password` for command `inspect_keystore`: invalid type: sequence, expected a string"},
        {"inspect_keystore",
         "unknown",
         {{"keystorePath", "/nonexistent/k.p12"}, {"p12Password", "pw"}},
         {{"code", "io"},
          {"message", "io error: No such file or directory"},
          {"retriesLeft", nullptr},
          {"statusCodes", json::array()}}},
    };
    testing::PluginHarness h;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.key);
        json args = c.others;
        args[c.key] = deep();
        std::promise<shell::InvokeReply> promise;
        auto reply = promise.get_future();
        shell::InvokeMessage message(std::move(args), h.app_ptr(),
                                     [&promise](shell::InvokeReply r) { promise.set_value(std::move(r)); });
        ASSERT_TRUE(plugin_invoke_handler(h.plugin(), c.command, message));
        // This bound is longer than in the shallow test, since wiping and dropping a million
        // levels takes longer.
        ASSERT_EQ(reply.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_EQ(reply.get().value, c.reply);
        // A synchronous command leaves the message with its caller: its copy is wiped.
        if (std::string_view(c.command) == "submit_pin") {
            // Wiping reached the innermost string and left it empty.
            EXPECT_EQ(*innermost(message.args().at("pin")), "");
        }
    }
}

} // namespace
} // namespace vellum::plugin
