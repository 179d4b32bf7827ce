/*
 * Checks how a datagram is split into a file name and a character, how exit words are recognised,
 * and how the texts sent back are composed. Requests are cut by position from the end, once into a
 * separate buffer and once in place, and both must agree. Replies are built into a caller's
 * buffer, and the returned length is compared with the bytes and the terminating zero actually
 * written.
 */
#include "request.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

using namespace std::string_literals;

namespace {

struct cut_case {
    std::string datagram;
    std::string name;
    char symbol;
};

TEST(CutRequest, TakesNameAndCharacterByPosition) {
    // With n bytes, the character is at n-2 and the name is what precedes n-3. "exit 0\n" has 7
    // bytes, so '0' is at 5 and the name is bytes 0 to 3.
    const cut_case cases[] = {
        {"text.txt e\n", "text.txt", 'e'},
        {" e\n", "", 'e'},                             // three bytes: empty name
        {"a\0bc x\n"s, "a", 'x'},                      // cut at the zero byte
        {"name e\r\n", "name ", '\r'},                 // positions, not values
        {"exit 0\n", "exit", '0'},
        {std::string(1020, 'n') + " \xff\n", std::string(1020, 'n'), '\xff'},
    };
    for (const auto& c : cases) {
        std::array<char, 1024> buff{};
        c.datagram.copy(buff.data(), c.datagram.size());
        std::array<char, 1024> file_name;
        // The filler makes every zero found later one that cut_request wrote.
        file_name.fill('#');
        const char symbol = cut_request(buff.data(), static_cast<int>(c.datagram.size()),
                                        file_name.data());
        EXPECT_EQ(std::string(file_name.data()), c.name);
        EXPECT_EQ(symbol, c.symbol);
        // strncpy fills the rest of the name's bytes with zeros.
        for (std::size_t i = c.name.size(); i <= c.datagram.size() - 3; ++i)
            EXPECT_EQ(file_name[i], '\0') << i;
        // Cut in place: the same name and character, the name where it was.
        EXPECT_EQ(cut_request_in_place(buff.data(), static_cast<int>(c.datagram.size())), c.symbol);
        EXPECT_EQ(std::string(buff.data()), c.name);
    }
}

TEST(IsExitWord, OnlyTheThreeExactWords) {
    for (const char* word : {"exit", "Exit", "EXIT"}) EXPECT_TRUE(wire::is_exit_word(word)) << word;
    // Near misses: mixed case, a trailing space, a longer word, the empty name and a mere prefix.
    for (const char* word : {"eXit", "exit ", "exit.txt", "", "exi", "EXIt"})
        EXPECT_FALSE(wire::is_exit_word(word)) << word;
}

TEST(WriteOpenError, NameInTheErrorTextCutTo237Bytes) {
    const std::string long_name(240, 'm');
    // The longest text is 21 characters of prefix, 237 of name and the "!", 259 in all, so names
    // of 240 and 1020 bytes are cut alike.
    const std::pair<std::string, std::string> cases[] = {
        {"nofile.txt", "(Function)Can't open nofile.txt!"},
        {"", "(Function)Can't open !"},
        {long_name, "(Function)Can't open " + long_name.substr(0, 237) + "!"},
        {std::string(1020, 'n'), "(Function)Can't open " + std::string(237, 'n') + "!"},
    };
    for (const auto& [name, text] : cases) {
        // std::string::copy adds no terminator, so the zeroed array supplies it.
        std::array<char, wire::name_size> file_name{};
        name.copy(file_name.data(), name.size());
        write_open_error(file_name.data());
        EXPECT_EQ(std::string(file_name.data()), text);
        // Composed straight as a reply: the same text and a line feed.
        std::array<char, reply_size> reply;
        reply.fill('#');
        // Takes the name from the string, because write_open_error has already replaced the one in
        // file_name.
        const int length = compose_open_error_reply(reply.data(), name.c_str());
        EXPECT_EQ(std::string(reply.data(), static_cast<std::size_t>(length)), text + "\n");
        EXPECT_EQ(reply[static_cast<std::size_t>(length)], '\0');
    }
}

// For a result of -1, file_name carries the error text instead of a name.
std::string reply_for(std::int64_t result, const std::string& file_name) {
    std::array<char, 1024> buff{};
    const int length = compose_reply(buff.data(), result, file_name.c_str());
    EXPECT_EQ(buff[static_cast<std::size_t>(length)], '\0');
    // Built from the returned length, so a wrong count shows up as a wrong string.
    return std::string(buff.data(), static_cast<std::size_t>(length));
}

TEST(ComposeReply, CountOrErrorTextThenLineFeed) {
    EXPECT_EQ(reply_for(0, "x"), "Answer:0\n");
    EXPECT_EQ(reply_for(1234, "x"), "Answer:1234\n");
    // One more than a signed 32-bit integer holds, so the count must stay 64 bits wide throughout.
    EXPECT_EQ(reply_for(2147483648LL, "x"), "Answer:2147483648\n");
    EXPECT_EQ(reply_for(-1, "(Function)Can't open a!"), "(Function)Can't open a!\n");
    // A text that would not leave room for the line feed and zero is cut.
    EXPECT_EQ(reply_for(-1, std::string(1023, 'e')), std::string(1022, 'e') + "\n");
}

TEST(ComposeExitReply, IsExitingAndALineFeed) {
    std::array<char, 1024> buff;
    buff.fill('#');
    const int length = compose_exit_reply(buff.data());
    EXPECT_EQ(std::string(buff.data()), "Exiting...\n");
    // Ten characters and the line feed; the terminating zero is not counted.
    EXPECT_EQ(length, 11);
}

}  // namespace
