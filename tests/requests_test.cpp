// The table of requests in progress: slots taken and freed in any order,
// each request linked to its sender's previous and next ones in progress,
// checked against a plain model after every step of a long random run
// with few senders (so that they collide in the table of senders).
#include "requests.h"

#include "request_stages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <random>
#include <vector>

namespace {

platform::endpoint sender_number(int number) {
    return {platform::ip_address{0x7f000001u + static_cast<std::uint32_t>(number % 7)},
            static_cast<std::uint16_t>(40000 + number)};
}

bool on_a_cache_line(const void* where) { return reinterpret_cast<std::uintptr_t>(where) % 64 == 0; }

// Where the kernel copies each datagram, and every room a datagram is kept
// in, starts on a cache-line boundary, where a copy runs at full speed.
TEST(RequestTable, EveryRoomForADatagramStartsOnACacheLineBoundary) {
    static request_table table;
    ASSERT_TRUE(make_request_table(table));
    for (std::size_t i = 0; i < most_received_at_once; ++i)
        ASSERT_TRUE(on_a_cache_line(table.receive_rooms[i].bytes)) << "receive room " << i;
    for (std::size_t i = 0; i < most_requests; ++i)
        ASSERT_TRUE(on_a_cache_line(table.slots[i].data)) << "slot " << i;
    for (std::size_t i = 0; i < table.capacity; ++i)
        ASSERT_TRUE(on_a_cache_line(table.long_rooms[i].bytes)) << "long room " << i;
}

// Short datagrams stay in their slot's own room; a long one takes a long
// room, given back with its slot, and the room given back last is the next
// taken, so that the pool holds no more pages than long datagrams were in
// progress at once.
TEST(RequestTable, LongDatagramsTakeALongRoomGivenBackWithTheirSlot) {
    static request_table table;
    ASSERT_TRUE(make_request_table(table));
    const auto received = [](std::size_t length) {
        static char bytes[wire::buff_size];
        std::memset(bytes, 'd', length);
        platform::datagram_slot slot;
        slot.data = bytes;
        slot.length = static_cast<int>(length);
        return slot;
    };
    const auto place = [&](std::size_t length) {
        std::uint32_t slot = no_request;
        EXPECT_EQ(take_free_slots(table, {&slot, 1}), 1u);
        place_datagram(table, slot, received(length));
        EXPECT_EQ(std::string(table.slots[slot].data, length), std::string(length, 'd')) << length;
        return slot;
    };
    const std::uint32_t short_one = place(short_datagram_size);
    EXPECT_EQ(table.slots[short_one].data, table.short_rooms[short_one].bytes);
    const std::uint32_t long_one = place(short_datagram_size + 1);
    const char* long_room = table.slots[long_one].data;
    EXPECT_NE(long_room, table.short_rooms[long_one].bytes);
    const std::uint32_t longest = place(wire::largest_request);
    EXPECT_NE(table.slots[longest].data, long_room);
    give_back_slot(table, long_one);
    EXPECT_EQ(table.slots[place(wire::largest_request)].data, long_room);
}

TEST(RequestTable, SlotsAndSendersLinksMatchAModelWhateverTheOrderRequestsEnd) {
    static request_table table;
    ASSERT_TRUE(make_request_table(table));
    std::mt19937 random(7);
    // The model: requests in progress in arrival order, with their senders.
    struct in_model {
        std::uint32_t slot;
        int sender;
    };
    std::vector<in_model> model;
    for (int step = 0; step < 40000; ++step) {
        const bool arrive = model.size() < most_requests && (model.empty() || random() % 100 < 52);
        if (arrive) {
            std::uint32_t slot = no_request;
            ASSERT_EQ(take_free_slots(table, {&slot, 1}), 1u);
            const int sender = static_cast<int>(random() % 300);
            table.slots[slot].from.sender = sender_number(sender);
            link_arrival(table, slot, 0, true);
            model.push_back({slot, sender});
        } else {
            // Mostly a sender's oldest (its entry's turn), sometimes any.
            std::size_t at = random() % model.size();
            if (random() % 4 != 0)
                at = static_cast<std::size_t>(
                    std::find_if(model.begin(), model.end(),
                                 [&](const in_model& m) { return m.sender == model[at].sender; }) -
                    model.begin());
            release_request(table, model[at].slot);
            model.erase(model.begin() + static_cast<std::ptrdiff_t>(at));
        }
        ASSERT_EQ(in_progress(table), model.size());
        if (step % 10 != 0) continue;
        // Arrival order, and each one's sender's previous and next.
        std::vector<std::uint32_t> before(model.size(), no_request), after(model.size(), no_request);
        std::vector<std::size_t> latest(300, SIZE_MAX);
        for (std::size_t i = 0; i < model.size(); ++i) {
            const std::size_t previous = latest[static_cast<std::size_t>(model[i].sender)];
            if (previous != SIZE_MAX) {
                before[i] = model[previous].slot;
                after[previous] = model[i].slot;
            }
            latest[static_cast<std::size_t>(model[i].sender)] = i;
        }
        std::uint32_t walked = table.first;
        for (std::size_t i = 0; i < model.size(); ++i) {
            ASSERT_EQ(walked, model[i].slot) << "step " << step;
            const request& r = table.requests[model[i].slot];
            ASSERT_EQ(r.sender_before, before[i]) << "step " << step;
            ASSERT_EQ(r.sender_after, after[i]) << "step " << step;
            ASSERT_EQ(entry_turn(table, model[i].slot), before[i] == no_request);
            walked = r.next;
        }
        ASSERT_EQ(walked, no_request);
    }
}

}  // namespace

// The lists the serving loop takes its work from, through a request's whole
// life: replies ready in each sender's order (a reply that found no room
// goes first again), the exit command's reply after every other, names
// waited for in arrival order, entries in each sender's order and the exit
// command's last.
TEST(RequestTable, HandsOutRepliesNamesAndEntriesInEachSendersOrder) {
    static request_table table;
    ASSERT_TRUE(make_request_table(table));
    // Requests a0, b0, a1, a2 (two senders), then the exit command from b.
    const auto arrive = [&](int sender) {
        std::uint32_t slot = no_request;
        EXPECT_EQ(take_free_slots(table, {&slot, 1}), 1u);
        platform::datagram_slot received;
        static char bytes[8] = "x";
        received.data = bytes;
        received.length = 1;
        received.from.sender = sender_number(sender);
        place_datagram(table, slot, received);
        link_arrival(table, slot, 0, true);
        table.requests[slot].answered = true;
        return slot;
    };
    const std::uint32_t a0 = arrive(0), b0 = arrive(1), a1 = arrive(0), a2 = arrive(0);
    const std::uint32_t exit = arrive(1);
    table.exit_request = exit;
    mark_counted(table, exit);
    // a1 and a2 wait for a0; b0 goes first.
    mark_counted(table, a2);
    mark_counted(table, a1);
    EXPECT_EQ(take_ready_reply(table), no_request);
    mark_counted(table, b0);
    mark_counted(table, a0);
    EXPECT_EQ(take_ready_reply(table), b0);
    mark_reply_going(table, b0);
    EXPECT_EQ(take_ready_reply(table), a0);
    // a0, a1 and a2 go in one send, which takes a0 alone.
    mark_reply_going(table, a0);
    EXPECT_EQ(sender_next_counted(table, a0), a1);
    mark_reply_going(table, a1);
    EXPECT_EQ(sender_next_counted(table, a1), a2);
    mark_reply_going(table, a2);
    // The exit command's reply may follow every other in the same send.
    EXPECT_EQ(take_ready_reply(table), exit);
    mark_reply_going(table, exit);
    mark_reply_back(table, a1);
    mark_reply_back(table, a2);
    mark_reply_back(table, exit);
    EXPECT_EQ(table.not_replied, 3u);
    table.requests[a0].host_fixed = true;
    settle_reply(table, a0);
    // b0's name is still awaited; a0's entry may be written now.
    settle_reply(table, b0);
    EXPECT_EQ(first_waiting_name(table), b0);
    EXPECT_EQ(take_whole_entry(table), a0);
    release_request(table, a0);
    EXPECT_EQ(take_ready_reply(table), a1) << "the reply that found no room goes first again";
    EXPECT_EQ(take_ready_reply(table), no_request) << "a2 follows a1, and the exit command both";
    mark_reply_going(table, a1);
    EXPECT_EQ(take_ready_reply(table), no_request) << "the exit command's reply waits for a2's";
    EXPECT_EQ(sender_next_counted(table, a1), a2);
    mark_reply_going(table, a2);
    settle_reply(table, a2);
    settle_reply(table, a1);
    EXPECT_EQ(take_ready_reply(table), exit);
    mark_reply_going(table, exit);
    table.requests[exit].host_fixed = true;
    settle_reply(table, exit);
    // Names waited for in arrival order: b0, a1, a2.
    std::vector<std::uint32_t> waiting;
    for (std::uint32_t i = first_waiting_name(table); i != no_request; i = next_waiting_name(table, i))
        waiting.push_back(i);
    EXPECT_EQ(waiting, (std::vector<std::uint32_t>{b0, a1, a2}));
    // a2's name comes first, but its entry waits for a1's.
    table.requests[a2].host_fixed = true;
    name_fixed(table, a2);
    EXPECT_EQ(take_whole_entry(table), no_request);
    table.requests[a1].host_fixed = true;
    name_fixed(table, a1);
    EXPECT_EQ(take_whole_entry(table), a1);
    release_request(table, a1);
    EXPECT_EQ(take_whole_entry(table), a2);
    release_request(table, a2);
    EXPECT_EQ(take_whole_entry(table), no_request) << "the exit command's entry waits for b0's";
    table.requests[b0].host_fixed = true;
    name_fixed(table, b0);
    EXPECT_EQ(take_whole_entry(table), b0);
    release_request(table, b0);
    EXPECT_EQ(take_whole_entry(table), exit);
    release_request(table, exit);
    EXPECT_EQ(in_progress(table), 0u);
    EXPECT_EQ(table.not_replied, 0u);
}
