/*
 * Checks how message texts are looked up and filled, and how an error number leads to the text
 * that explains it. Arguments are inserted literally, so the table itself may hold only the two
 * placeholders that the filling knows.
 */
#include "resources/string_table.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using resources::FillText;

TEST(StringTableTest, FillTextInsertsArgumentsInOrderWithoutPrintf) {
    EXPECT_EQ(FillText(resources::IDS_SOCKET_CONNECT_ERROR, {"Box", "10061", "Refused."}),
              "Box: Error connecting socket (error code: 10061). Refused.");
    EXPECT_EQ(FillText(resources::IDS_INITIALIZING_FORMAT, {"%s%n%d"}), "Initializing '%s%n%d'")
        << "an argument is inserted as it is, never read as a format";
    EXPECT_EQ(FillText(resources::IDS_SOCKET_CONNECT_ERROR, {"Box"}),
              "Box: Error connecting socket (error code: ). ")
        << "a placeholder without an argument stays empty";
    EXPECT_EQ(FillText(104, {"x"}), "") << "no such text";
}

// The table's texts are filled, never used as printf formats: each holds
// only the placeholders its callers fill.
TEST(StringTableTest, TextsHoldOnlyStringAndNumberPlaceholders) {
    for (int id = 100; id < 400; ++id) {
        const char* text = resources::LoadString(id);
        // Not every number in the range has a text, so gaps are passed over.
        if (text == nullptr) continue;
        for (const char* p = text; *p != '\0'; ++p) {
            if (*p != '%') continue;
            // A lone percent sign at the end also fails here: p[1] is then the terminating zero,
            // which is still inside the string.
            ASSERT_TRUE(p[1] == 's' || p[1] == 'd') << "text " << id << ": " << text;
            // Steps over the placeholder's letter.
            ++p;
        }
    }
}

TEST(StringTableTest, ReasonsFollowTheErrorAndTheMessage) {
    // The same error number has a different reason for bind, send and accept, and none for
    // connect, where 0 means that no reason is added.
    EXPECT_EQ(resources::ReasonTextId(10022, resources::IDS_SOCKET_BIND_ERROR), 356);
    EXPECT_EQ(resources::ReasonTextId(10022, resources::IDS_SOCKET_SEND_ERROR), 358);
    EXPECT_EQ(resources::ReasonTextId(10022, resources::IDS_SOCKET_ACCEPT_ERROR), 357);
    EXPECT_EQ(resources::ReasonTextId(10022, resources::IDS_SOCKET_CONNECT_ERROR), 0);
    EXPECT_EQ(resources::ReasonTextId(10054, resources::IDS_SOCKET_RECEIVE_ERROR), 364);
    EXPECT_EQ(resources::ReasonTextId(10054, resources::IDS_SOCKET_CONNECT_ERROR), 0);
    EXPECT_EQ(resources::ReasonTextId(10060, 0), 371);
    EXPECT_EQ(resources::ReasonTextId(12345, 0), 0);
}

}  // namespace
