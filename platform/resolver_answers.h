// The answers of a resolver waiting to be taken: a ring of fixed room made
// at start, shared by the Linux and the Windows resolver. The resolver
// counts a lookup as under way until its answer is taken, and begins no
// more than the room, so the ring never overflows.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>

#include "resolver.h"

namespace platform {

struct answer_ring {
    reverse_answer* answers = nullptr;
    std::size_t room = 0;
    std::size_t first = 0;
    std::size_t count = 0;
};

// False when the memory cannot be had.
inline bool init_answer_ring(answer_ring& ring, std::size_t room) {
    ring.answers = new (std::nothrow) reverse_answer[room];
    ring.room = room;
    return ring.answers != nullptr;
}

// Keeps the answer for address: name when found, cut to fit. Room is there
// (see above); a push past it is dropped rather than overwriting.
inline void push_answer(answer_ring& ring, const ip_address& address, const char* name) {
    if (ring.count == ring.room) return;
    reverse_answer& answer = ring.answers[(ring.first + ring.count) % ring.room];
    answer.address = address;
    answer.found = name != nullptr;
    answer.name[0] = '\0';
    if (name != nullptr) {
        const std::size_t length = std::min(std::strlen(name), host_name_size - 1);
        std::memcpy(answer.name, name, length);
        answer.name[length] = '\0';
    }
    ++ring.count;
}

// Moves the oldest answers into into; returns how many.
inline std::size_t take_from_ring(answer_ring& ring, std::span<reverse_answer> into) {
    const std::size_t taken = std::min(ring.count, into.size());
    for (std::size_t i = 0; i < taken; ++i) {
        const reverse_answer& answer = ring.answers[ring.first];
        into[i].address = answer.address;
        into[i].found = answer.found;
        std::memcpy(into[i].name, answer.name, std::strlen(answer.name) + 1);
        ring.first = (ring.first + 1) % ring.room;
    }
    ring.count -= taken;
    return taken;
}

}  // namespace platform
