// list_readers and read_eid_identity through `vellum-invoke` on the real PC/SC stack, with the
// virtual cards that reader_commands_stack_test.sh puts in the readers before each test.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

// Exit code of `vellum-invoke` and all it wrote to stdout. Its stderr is discarded by the shell
// redirect in invoke, so only the reply text is kept.
struct Invoked {
    int status;
    std::string out;
};

// Runs `vellum-invoke` from the directory in VELLUM_BIN_DIR through the shell, with the command as
// its argument. It reads stdout to end of file in 4 KiB chunks, then waits for the process with
// pclose. VELLUM_BIN_DIR is expected to be set by the script that runs these tests.
Invoked invoke(const std::string& command)
{
    const std::string bin = std::getenv("VELLUM_BIN_DIR");
    FILE* p = popen((bin + "/vellum-invoke " + command + " 2>/dev/null").c_str(), "r");
    std::string out;
    std::array<char, 4096> buf{};
    std::size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0)
        out.append(buf.data(), n);
    const int status = pclose(p);
    // WEXITSTATUS keeps only the exit code (0 to 255) from the wait status that pclose returns.
    return {WEXITSTATUS(status), out};
}

// Relies on the script having placed one card, without a middle name, in the first of two readers.
TEST(ReaderCommandsStack, OneCardWithoutMiddleName)
{
    const auto readers = invoke("list_readers");
    EXPECT_EQ(readers.status, 0);
    EXPECT_EQ(nlohmann::ordered_json::parse(readers.out),
              (nlohmann::ordered_json{"Virtual PCD 00 00", "Virtual PCD 00 01"}));

    const auto identity = invoke("read_eid_identity");
    // The reply text is printed on failure because parsing an error reply below would hide what
    // went wrong.
    ASSERT_EQ(identity.status, 0) << identity.out;
    const auto value = nlohmann::ordered_json::parse(identity.out);
    EXPECT_EQ(value, (nlohmann::ordered_json{{"ssin", "71020203156"},
                                             {"lastName", "Van den Broeck"},
                                             {"firstNames", "Jan Pieter"},
                                             {"middleName", nullptr},
                                             {"cardNumber", "591987654321"}}));
    // Written in record order, without blanks between tokens.
    std::vector<std::string> keys;
    // ordered_json keeps keys in the order they were parsed, so items() yields the output's own
    // field order. A plain json object would sort the keys.
    const auto ordered = nlohmann::ordered_json::parse(identity.out);
    for (const auto& item : ordered.items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"ssin", "lastName", "firstNames", "middleName", "cardNumber"}));
    // rfind with position 0 is a prefix test. The raw text must start with exactly these fields
    // and no whitespace, which comparing parsed values cannot show.
    EXPECT_EQ(identity.out.rfind("{\"ssin\":\"71020203156\",\"lastName\":\"Van den Broeck\",", 0), 0u) << identity.out;
}

// Here the script has put a card in each reader. The failure exits with status 1 and still writes
// its error record to stdout.
TEST(ReaderCommandsStack, TwoCardsAreSeveralCards)
{
    const auto identity = invoke("read_eid_identity");
    EXPECT_EQ(identity.status, 1);
    EXPECT_EQ(nlohmann::ordered_json::parse(identity.out),
              (nlohmann::ordered_json{{"code", "several_cards"},
                                      {"message", "several eID cards are inserted; keep only one"},
                                      {"retriesLeft", nullptr},
                                      {"statusCodes", nlohmann::ordered_json::array()}}));
}

// Only the SSIN, the middle name and the field count are checked. The count of 5 shows that no
// extra field appears when a middle name is present.
TEST(ReaderCommandsStack, TheSecondCardWithMiddleName)
{
    const auto identity = invoke("read_eid_identity");
    ASSERT_EQ(identity.status, 0) << identity.out;
    const auto value = nlohmann::ordered_json::parse(identity.out);
    EXPECT_EQ(value["ssin"], "85073003328");
    EXPECT_EQ(value["middleName"], "Marie");
    EXPECT_EQ(value.size(), 5u);
}

} // namespace
