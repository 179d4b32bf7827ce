#include "requests.h"

#include "address_hash.h"
#include "resident.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

bool same_sender(const platform::endpoint& one, const platform::endpoint& other) {
    return one.address == other.address && one.port == other.port;
}

// The address, its zone and the port under the table's key: the keyed hash
// every table of senders uses, so that no sender can choose addresses or
// ports that share a place.
std::size_t place_of(const request_table& table, const platform::endpoint& sender) {
    std::uint8_t bytes[sizeof sender.address.bytes + sizeof sender.address.zone + sizeof sender.port];
    std::memcpy(bytes, sender.address.bytes.data(), sizeof sender.address.bytes);
    std::memcpy(bytes + sizeof sender.address.bytes, &sender.address.zone, sizeof sender.address.zone);
    std::memcpy(bytes + sizeof sender.address.bytes + sizeof sender.address.zone, &sender.port,
                sizeof sender.port);
    return static_cast<std::size_t>(platform::sip_hash(table.sender_key, bytes, sizeof bytes)) &
           (table.sender_places - 1);
}

const platform::endpoint& sender_of(const request_table& table, std::uint32_t request) {
    return table.slots[request].from.sender;
}

// The place of sender in the table of senders: where it is, or the empty
// place where it would go. The table is never full (twice the requests).
std::size_t find_sender(const request_table& table, const platform::endpoint& sender) {
    std::size_t place = place_of(table, sender);
    while (table.senders[place].request != no_request &&
           !same_sender(sender_of(table, table.senders[place].request), sender))
        place = (place + 1) & (table.sender_places - 1);
    return place;
}

// Empties a place, moving later ones of the same run back so that every
// sender is still found from its own place.
void empty_place(request_table& table, std::size_t place) {
    std::size_t hole = place;
    std::size_t at = place;
    for (;;) {
        at = (at + 1) & (table.sender_places - 1);
        if (table.senders[at].request == no_request) break;
        const std::size_t home = place_of(table, sender_of(table, table.senders[at].request));
        // It may fill the hole when its home does not lie after the hole
        // (cyclically, up to its own place).
        const bool home_after_hole = hole <= at ? (home > hole && home <= at) : (home > hole || home <= at);
        if (home_after_hole) continue;
        table.senders[hole] = table.senders[at];
        hole = at;
    }
    table.senders[hole].request = no_request;
}

}  // namespace

bool make_request_table(request_table& table, const platform::address_key& sender_key,
                        std::size_t capacity) {
    if (capacity == 0 || capacity > most_requests) return false;
    table.sender_key = sender_key;
    table.capacity = capacity;
    table.sender_places = std::bit_ceil(2 * capacity);
    table.requests = static_cast<request*>(std::calloc(capacity, sizeof(request)));
    table.slots = new (std::nothrow) request_datagram[capacity];
    table.short_rooms = new (std::nothrow) short_datagram[capacity];
    table.long_rooms = new (std::nothrow) datagram_buffer[capacity];
    table.receive_rooms = new (std::nothrow) datagram_buffer[most_received_at_once];
    table.free_slots = static_cast<std::uint32_t*>(std::calloc(capacity, sizeof(std::uint32_t)));
    table.free_long_rooms = static_cast<int*>(std::calloc(capacity, sizeof(int)));
    table.senders = static_cast<sender_latest*>(std::calloc(table.sender_places, sizeof(sender_latest)));
    if (table.requests == nullptr || table.slots == nullptr || table.short_rooms == nullptr ||
        table.long_rooms == nullptr || table.receive_rooms == nullptr || table.free_slots == nullptr ||
        table.free_long_rooms == nullptr || table.senders == nullptr)
        return false;
    // Touched now, so that the memory the table takes is resident from the
    // start instead of growing as its slots are first used.
    platform::make_resident(table.requests, capacity * sizeof(request));
    platform::make_resident(table.short_rooms, capacity * sizeof(short_datagram));
    platform::make_resident(table.receive_rooms, most_received_at_once * sizeof(datagram_buffer));
    platform::make_resident(table.senders, table.sender_places * sizeof(sender_latest));
    for (std::size_t i = 0; i < capacity; ++i) {
        table.slots[i].data = table.short_rooms[i].bytes;
        // Taken lowest first.
        table.free_slots[i] = static_cast<std::uint32_t>(capacity - 1 - i);
        table.free_long_rooms[i] = static_cast<int>(capacity - 1 - i);
    }
    table.free_count = capacity;
    table.free_long_count = capacity;
    for (std::size_t i = 0; i < table.sender_places; ++i) table.senders[i] = {};
    return true;
}

std::size_t take_free_slots(request_table& table, std::span<std::uint32_t> into) {
    std::size_t taken = 0;
    while (taken < into.size() && table.free_count > 0) into[taken++] = table.free_slots[--table.free_count];
    return taken;
}

void give_back_slot(request_table& table, std::uint32_t slot) {
    request_datagram& own = table.slots[slot];
    if (own.long_room >= 0) {
        table.free_long_rooms[table.free_long_count++] = own.long_room;
        own.long_room = -1;
        own.data = table.short_rooms[slot].bytes;
    }
    table.requests[slot].at = stage::free;
    table.free_slots[table.free_count++] = slot;
}

void place_datagram(request_table& table, std::uint32_t slot, const platform::datagram_slot& received) {
    request_datagram& own = table.slots[slot];
    own.length = received.length;
    own.error = received.error;
    own.sent = -1;
    own.from = received.from;
    if (received.length <= 0) return;
    const auto length = static_cast<std::size_t>(received.length);
    if (length > short_datagram_size) {
        // There is one: a long room for every slot.
        own.long_room = table.free_long_rooms[--table.free_long_count];
        own.data = table.long_rooms[own.long_room].bytes;
    }
    std::memcpy(own.data, received.data, length);
}

void link_arrival(request_table& table, std::uint32_t slot, std::uint64_t now_ms, bool has_sender) {
    request& own = table.requests[slot];
    own.at = stage::received;
    ++table.not_replied;
    own.answered = own.exit_command = own.given_up = own.share_held = own.host_fixed = false;
    own.reply_settled = false;
    own.list = waiting_in::none;
    own.list_previous = own.list_next = no_request;
    own.has_sender = false;
    own.held_host = -1;
    own.not_answered = nullptr;
    own.file_name = nullptr;
    own.count = -1;
    own.arrival = table.arrivals++;
    own.arrived_ms = now_ms;
    own.previous = table.last;
    own.next = own.sender_before = own.sender_after = no_request;
    if (table.last != no_request) table.requests[table.last].next = slot;
    else table.first = slot;
    table.last = slot;
    if (!has_sender) return;
    own.has_sender = true;
    const std::size_t place = find_sender(table, table.slots[slot].from.sender);
    sender_latest& latest = table.senders[place];
    if (latest.request != no_request) {
        own.sender_before = latest.request;
        table.requests[latest.request].sender_after = slot;
    }
    latest.request = slot;
}

bool sender_turn(const request_table& table, std::uint32_t slot) {
    const std::uint32_t before = table.requests[slot].sender_before;
    // Replies go in the sender's order: the one before had its turn only
    // after all before it.
    return before == no_request || table.requests[before].at == stage::replied;
}

void unlink_request(request_table& table, std::uint32_t slot) {
    request& own = table.requests[slot];
    if (own.previous != no_request) table.requests[own.previous].next = own.next;
    else table.first = own.next;
    if (own.next != no_request) table.requests[own.next].previous = own.previous;
    else table.last = own.previous;
    if (own.sender_before != no_request) table.requests[own.sender_before].sender_after = own.sender_after;
    if (own.sender_after != no_request) {
        table.requests[own.sender_after].sender_before = own.sender_before;
    } else if (own.has_sender) {
        // It was its sender's newest request in progress.
        const std::size_t place = find_sender(table, table.slots[slot].from.sender);
        if (table.senders[place].request == slot) {
            if (own.sender_before != no_request) table.senders[place].request = own.sender_before;
            else empty_place(table, place);
        }
    }
    own.previous = own.next = own.sender_before = own.sender_after = no_request;
    give_back_slot(table, slot);
}

