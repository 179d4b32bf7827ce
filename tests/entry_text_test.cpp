// The lines of a log entry: log_line writes what snprintf would, and cuts
// a line that does not fit where snprintf would cut it.
#include <gtest/gtest.h>

#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "entry_text.h"
#include "log_escape.h"

// The cases cut their lines on purpose, through one helper.
#pragma GCC diagnostic ignored "-Wformat-truncation"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"

namespace {

// The entry after one line written at an entry already holding `before`
// bytes, and the text snprintf gives for the same room.
struct written {
    std::string by_log_line;
    std::string by_snprintf;
};

template <typename... Arguments>
written write_at(std::size_t before, const char* format, Arguments... arguments) {
    static entry_text entry;
    entry.text.fill('#');
    entry.length = before;
    log_line(entry, format, arguments...);
    const std::size_t room = entry.text.size() - before;
    std::string expected(room, '\0');
    const int wanted = std::snprintf(expected.data(), room, format, arguments...);
    expected.resize(std::min(static_cast<std::size_t>(wanted), room - 1));
    // The byte after the line is its terminating zero, as snprintf leaves it.
    if (entry.length < entry.text.size()) {
        EXPECT_EQ(entry.text[entry.length], '\0') << format;
    }
    return {std::string(entry.text.data() + before, entry.length - before), expected};
}

TEST(EntryText, LinesAreWrittenAsSnprintfWritesThem) {
    const std::size_t roomy = 0;
    const std::size_t size = longest_entry;
    // Every room from plenty down to none left but the terminating zero's.
    for (const std::size_t before : {roomy, size - 40, size - 12, size - 7, size - 2, size - 1}) {
        SCOPED_TRACE(before);
        for (const written& w : {
                 write_at(before, "Get %d bytes\n", 12),
                 write_at(before, "recvfrom error: %d\n", -1),
                 write_at(before, "%d user on-line\n", INT_MIN),
                 write_at(before, "C=>S:%s:%s\n", "dir/file.txt", "e"),
                 write_at(before, "+%s [%s] new DATAGRAM!\n", "localhost", "127.0.0.1:40000"),
                 write_at(before, "(Function): file:%s, symbols = %" PRId64 "\n", "f", INT64_MIN),
                 write_at(before, "%ld and %lld\n", LONG_MAX, static_cast<long long>(-7)),
                 write_at(before, "Server:%s\n\n", ""),
                 write_at(before, "100%% %s\n", "done"),
                 write_at(before, "No User on line\n"),
                 // A conversion of another kind: still as snprintf writes it.
                 write_at(before, "%5d|%-3s|%x\n", 42, "a", 255u),
             }) {
            EXPECT_EQ(w.by_log_line, w.by_snprintf);
        }
    }
}

// The lines every request writes go piece by piece: each piece is what
// log_line writes for it, cut at the same byte whatever room is left, and a
// client's text is escaped as escape_for_log escapes it.
TEST(EntryText, PiecesAreWrittenAsLogLineWritesThem) {
    const std::string name = std::string("dir/f\x01le\n.txt\x7f") + std::string(300, 'n');
    static entry_text by_pieces;
    static entry_text by_line;
    // Plenty of room, then every room from more than the line down to none.
    std::vector<std::size_t> rooms_before = {0, 1, 7};
    for (std::size_t before = longest_entry - 1400; before <= longest_entry; ++before)
        rooms_before.push_back(before);
    for (const std::size_t before : rooms_before) {
        SCOPED_TRACE(before);
        for (entry_text* entry : {&by_pieces, &by_line}) {
            entry->text.fill('#');
            entry->length = before;
        }
        put_text(by_pieces, "C=>S:");
        put_escaped(by_pieces, name);
        put_text(by_pieces, ", symbols = ");
        put_number(by_pieces, INT64_MIN);
        put_text(by_pieces, "\n");
        char logged[logged_text_size];
        log_line(by_line, "C=>S:%s, symbols = %" PRId64 "\n", escape_for_log(name, logged),
                 INT64_MIN);
        ASSERT_EQ(by_pieces.length, by_line.length);
        ASSERT_EQ(std::string(by_pieces.text.data() + before, by_pieces.length - before),
                  std::string(by_line.text.data() + before, by_line.length - before));
        if (by_line.length < longest_entry) {
            ASSERT_EQ(by_pieces.text[by_pieces.length], '\0');
        }
    }
}

TEST(EntryText, LinesFollowOneAnother) {
    entry_text entry;
    entry.length = 0;
    log_line(entry, "Get %d bytes\n", 7);
    log_line(entry, "Sent %d bytes\n", 9);
    EXPECT_EQ(std::string(entry.text.data(), entry.length), "Get 7 bytes\nSent 9 bytes\n");
}

}  // namespace
