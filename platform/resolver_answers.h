// The answers of a resolver waiting to be taken: a ring of fixed room made
// at start, shared by the Linux and the Windows resolver. The resolver
// counts a lookup as under way until its answer is taken, and begins no
// more than the room, so the ring never overflows.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "fixed_queue.h"
#include "resident.h"
#include "resolver.h"

namespace platform {

struct answer_ring {
    fixed_queue<reverse_answer> answers;
};

// False when the memory cannot be had. Resident from the start: answers
// go all round it.
inline bool init_answer_ring(answer_ring& ring, std::size_t room) {
    if (!ring.answers.make(room)) return false;
    make_resident(ring.answers.memory(), ring.answers.memory_size());
    return true;
}

// Keeps the answer for address: name when found, cut to fit. Room is there
// (see above); a push past it is dropped rather than overwriting.
inline void push_answer(answer_ring& ring, const ip_address& address, const char* name) {
    reverse_answer answer;
    answer.address = address;
    answer.found = name != nullptr;
    answer.name[0] = '\0';
    if (name != nullptr) {
        const std::size_t length = std::min(std::strlen(name), host_name_size - 1);
        std::memcpy(answer.name, name, length);
        answer.name[length] = '\0';
    }
    ring.answers.push_back(answer);
}

// Moves the oldest answers into into; returns how many.
inline std::size_t take_from_ring(answer_ring& ring, std::span<reverse_answer> into) {
    std::size_t taken = 0;
    for (; taken < into.size() && !ring.answers.empty(); ++taken) {
        const reverse_answer& answer = ring.answers.front();
        into[taken].address = answer.address;
        into[taken].found = answer.found;
        std::memcpy(into[taken].name, answer.name, std::strlen(answer.name) + 1);
        ring.answers.drop_front();
    }
    return taken;
}

}  // namespace platform
