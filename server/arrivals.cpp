// The first steps of a request: it arrives, is cut and checked, and is
// counted here (a small cached file) or by the workers.
#include <array>
#include <cstdint>
#include <span>

#include "server.h"
#include "text_count.h"

namespace {

// Datagrams that are not answered: one from a well-known service port (an
// echo or time service, another server like this one, or a forged source)
// would start a loop of replies between two services that answer anything;
// one sent to a broadcast or multicast address would reach every server of
// the network at once. Returns the reason, or nullptr when it may be answered.
const char* why_not_answered(const platform::arrival& from) {
    constexpr std::uint16_t first_unprivileged_port = 1024;
    if (from.sender.port < first_unprivileged_port) return "sent from a service port";
    if (from.to_group) return "sent to a broadcast or multicast address";
    return nullptr;
}

// The request's reply is settled without one (not answered, or no request
// at all): its entry waits for nothing else of its own.
void settle_unanswered(serving_loop& s, std::uint32_t index) {
    mark_reply_going(s.table, index);
    settle_reply(s.table, index);
}

// Takes in the datagram just received into the slot: cuts it, starts the
// lookup of its sender's name, and hands its count to the workers.
void take_in(serving_loop& s, std::uint32_t index, std::uint64_t now_ms, std::uint64_t now_us) {
    request_datagram& slot = s.table.slots[index];
    link_arrival(s.table, index, now_ms, slot.length >= 0);
    request& r = s.table.requests[index];
    r.arrived_us = now_us;
    ++(slot.length >= 0 ? s.figures.received : s.figures.receive_failures);
    // A failed receive and a datagram too short to hold a name, a separator,
    // a character and a terminator carry no request.
    if (slot.length < wire::smallest_request) {
        if (slot.length >= 0) ++s.figures.too_short;
        settle_unanswered(s, index);
        return;
    }
    r.not_answered = why_not_answered(slot.from);
    if (r.not_answered != nullptr) {
        ++(slot.from.to_group ? s.figures.to_group : s.figures.from_service_port);
    } else {
        r.not_answered = why_refused(*s.shared->hosts, s.rates, slot.from.sender.address, now_ms);
        if (r.not_answered != nullptr)
            ++(r.not_answered == over_rate_reason ? s.figures.over_rate : s.figures.not_allowed);
    }
    if (r.not_answered != nullptr) {
        settle_unanswered(s, index);
        return;
    }

    r.answered = true;
    r.symbol = cut_request_in_place(slot.data, slot.length);
    r.file_name = slot.data;
    r.users_on_arrival = s.shared->users_online.fetch_add(1, std::memory_order_relaxed) + 1;
    fix_host(s, index, now_ms, false);

    if (wire::is_exit_word(r.file_name)) {
        r.exit_command = true;
        exit_command_came(s, index, static_cast<signed char>(r.symbol));
        mark_counted(s.table, index);
        return;
    }
    // Handed over with the rest of its batch.
    counter::count_order& order = s.orders[s.order_count++];
    order = counter::count_order{};
    order.request = index;
    order.serving = static_cast<std::uint16_t>(s.index);
    order.symbol = r.symbol;
    order.file_name = r.file_name;
    order.handed_over_ms = now_ms;
}

// The count of a request is known.
void counted(request_table& table, std::uint32_t index, std::int64_t count) {
    table.requests[index].count = count;
    mark_counted(table, index);
}

// Counts here the batch's files that are small and cached, read without
// waiting; the others stay in the batch's orders for the workers.
void count_cached_small_files(serving_loop& s) {
    std::array<platform::quick_read, receive_batch> reads;
    for (std::size_t i = 0; i < s.order_count; ++i)
        reads[i] = {s.orders[i].file_name};
    platform::read_quickly(*s.quick, reads.data(), s.order_count);
    std::size_t left = 0;
    for (std::size_t i = 0; i < s.order_count; ++i) {
        counter::count_order& order = s.orders[i];
        if (reads[i].outcome != platform::quick_outcome::read_whole) {
            order.file_system = reads[i].file_system;
            // Found here already: the workers open what was found, while
            // the bound of descriptors has room for every request to hold
            // one; past it, they look the name up again.
            if (static_cast<long>(in_progress(s.table)) + spare_descriptors <= s.shared->descriptor_limit)
                order.found = reads[i].found;
            else if (reads[i].found != platform::no_file)
                platform::close_file(reads[i].found);
            s.orders[left++] = order;
            continue;
        }
        counted(s.table, order.request,
                counter::count_text({reads[i].into, reads[i].length},
                                    static_cast<unsigned char>(order.symbol)));
    }
    s.order_count = left;
}

// A request that gets no count: given up. Its reply is passed over in its
// sender's turn.
void give_up(request_table& table, std::uint32_t index, bool share_held) {
    request& r = table.requests[index];
    r.given_up = true;
    r.share_held = share_held;
    mark_counted(table, index);
}

}  // namespace

bool aim_receives(serving_loop& s) {
    for (std::size_t i = 0; i < receive_batch; ++i) {
        s.incoming[i].data = s.table.receive_rooms[i].bytes;
        s.incoming[i].capacity = wire::largest_request;
    }
    return true;
}


// Takes in what is waiting, up to a batch; returns whether any datagram
// came (more is likely to follow at once).
bool receive(serving_loop& s, std::uint64_t now_ms) {
    // Into free slots, wherever they are.
    std::array<std::uint32_t, receive_batch> taken;
    const std::size_t room = take_free_slots(s.table, taken);
    if (room == 0) return false;
    const int received = platform::receive_datagrams(s.udp_socket, std::span(s.incoming).first(room));
    const std::uint64_t now_us = platform::monotonic_microseconds();
    // Large counts give way while requests arrive (where their priority cannot).
    if (received > 0) counter::requests_arrived(s.shared->workers);
    s.order_count = 0;
    std::size_t used = 0;
    if (received < 0) {
        // The receive itself failed: one entry that says so.
        platform::datagram_slot failed;
        failed.error = platform::last_socket_error();
        place_datagram(s.table, taken[used], failed);
        take_in(s, taken[used++], now_ms, now_us);
    }
    for (int i = 0; i < received && !exiting(s); ++i) {
        // Every socket on the port gets its own copy of a datagram sent to a
        // group: the first loop alone takes it in.
        if (s.incoming[static_cast<std::size_t>(i)].from.to_group && s.index != 0) continue;
        place_datagram(s.table, taken[used], s.incoming[static_cast<std::size_t>(i)]);
        take_in(s, taken[used++], now_ms, now_us);
    }
    // Slots not filled (fewer datagrams than room, or after the exit
    // command) are free again.
    for (std::size_t i = used; i < room; ++i) give_back_slot(s.table, taken[i]);
    const bool came = received > 0;
    if (s.order_count == 0) return came;
    count_cached_small_files(s);
    const std::span orders(s.orders.data(), s.order_count);
    std::array<counter::hand_over_outcome, receive_batch> outcomes;
    counter::hand_over(s.shared->workers, orders, outcomes);
    // Refused when its file system holds its share of the workers: given up
    // at once. (The workers' queue holds as many as the table: never short.)
    for (std::size_t i = 0; i < orders.size(); ++i) {
        if (outcomes[i] == counter::hand_over_outcome::taken) continue;
        if (orders[i].found != platform::no_file) platform::close_file(orders[i].found);
        give_up(s.table, orders[i].request, outcomes[i] == counter::hand_over_outcome::share_held);
    }
    return came;
}

// --- Counts come back ----------------------------------------------------------

void take_counts(serving_loop& s) {
    std::array<counter::count_done, 64> done;
    for (;;) {
        const std::size_t count = counter::collect_done(s.shared->workers, s.index, done);
        for (std::size_t i = 0; i < count; ++i) {
            if (done[i].given_up)
                give_up(s.table, done[i].request, false);
            else
                counted(s.table, done[i].request,
                        done[i].result.status == count_status::counted ? done[i].result.count : -1);
        }
        if (count < done.size()) return;
    }
}

void give_up_stalled(serving_loop& s, std::uint64_t now_ms) {
    if (now_ms < s.next_stall_check_ms) return;
    s.next_stall_check_ms = now_ms + 500;
    // Each count given up comes back to its own loop, as a count done.
    counter::give_up_stalled(s.shared->workers, now_ms);
}
