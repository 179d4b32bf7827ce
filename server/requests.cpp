#include "requests.h"

#include "resident.h"

#include <cstdlib>
#include <cstring>

namespace {

bool same_sender(const platform::arrival& one, const platform::arrival& other) {
    return one.sender.address == other.sender.address && one.sender.port == other.sender.port;
}

}  // namespace

bool make_request_table(request_table& table) {
    table.requests = static_cast<request*>(std::calloc(most_requests, sizeof(request)));
    table.slots = static_cast<platform::datagram_slot*>(
        std::calloc(most_requests, sizeof(platform::datagram_slot)));
    table.buffers = static_cast<char (*)[wire::buff_size]>(std::calloc(most_requests, wire::buff_size));
    if (table.requests == nullptr || table.slots == nullptr || table.buffers == nullptr) return false;
    // Touched now, so that the memory the table takes is resident from the
    // start instead of growing as the ring first goes round.
    platform::make_resident(table.requests, most_requests * sizeof(request));
    platform::make_resident(table.slots, most_requests * sizeof(platform::datagram_slot));
    platform::make_resident(table.buffers, most_requests * wire::buff_size);
    for (std::size_t i = 0; i < most_requests; ++i) {
        table.slots[i] = {};
        table.slots[i].data = table.buffers[i];
        table.slots[i].capacity = wire::largest_request;
    }
    return true;
}

void find_sender_before(request_table& table, std::uint64_t arrival) {
    request& own = request_at(table, arrival);
    const platform::arrival& from = slot_at(table, arrival).from;
    own.has_sender_before = false;
    // The latest earlier request of the sender: if it has had its reply, so
    // have all before it.
    for (std::uint64_t earlier = arrival; earlier-- > table.oldest;) {
        const request& other = request_at(table, earlier);
        if (!other.answered || !same_sender(slot_at(table, earlier).from, from)) continue;
        if (!other.replied) {
            own.has_sender_before = true;
            own.sender_before = earlier;
        }
        return;
    }
}

bool sender_turn(request_table& table, std::uint64_t arrival) {
    const request& own = request_at(table, arrival);
    if (!own.has_sender_before || own.sender_before < table.oldest) return true;
    return request_at(table, own.sender_before).replied;
}
