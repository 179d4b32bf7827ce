// A queue of values in a ring whose room is fixed once, at start: nothing is
// allocated as values come and go. The workers' lanes and their counts done,
// the log's ends of entries, the lookup pool's addresses and the resolvers'
// answers each keep one. (The table of requests keeps its free slots in a
// stack, the last freed taken first while its memory is warm, and its
// requests in lists that lose members from the middle; the log keeps its
// bytes in a ring of their own, entries of any length wrapping across its
// end.) Values are copied in and out; the type must be copyable as bytes (it
// lives in memory from calloc).
#pragma once

#include <cstddef>
#include <cstdlib>
#include <type_traits>

template <typename T>
class fixed_queue {
    static_assert(std::is_trivially_copyable_v<T>, "values are kept in memory from calloc");

public:
    // Takes room for capacity values, once; false when the memory cannot be
    // had (or capacity is 0).
    bool make(std::size_t capacity) {
        if (capacity == 0) return false;
        places_ = static_cast<T*>(std::calloc(capacity, sizeof(T)));
        if (places_ == nullptr) return false;
        capacity_ = capacity;
        first_ = count_ = 0;
        return true;
    }

    // Gives the memory back (the server's queues keep theirs for the whole
    // run); the queue is then empty and of no room until made again.
    void release() {
        std::free(places_);
        places_ = nullptr;
        capacity_ = first_ = count_ = 0;
    }

    std::size_t size() const { return count_; }
    std::size_t capacity() const { return capacity_; }
    bool empty() const { return count_ == 0; }
    bool full() const { return count_ == capacity_; }

    // Adds value at the back; false, with nothing added, when full.
    bool push_back(const T& value) {
        if (full()) return false;
        places_[place(count_)] = value;
        ++count_;
        return true;
    }
    // The value at the front is taken into out; false when empty.
    bool pop_front(T& out) {
        if (empty()) return false;
        out = places_[first_];
        drop_front();
        return true;
    }
    // Drops the value at the front (there must be one).
    void drop_front() {
        first_ = place(1);
        --count_;
    }
    T& front() { return places_[first_]; }
    const T& front() const { return places_[first_]; }
    // The value index places behind the front (index < size()).
    T& at(std::size_t index) { return places_[place(index)]; }
    const T& at(std::size_t index) const { return places_[place(index)]; }
    // Keeps the first count values and drops the rest (count <= size()):
    // with at(), values are filtered in place.
    void keep_first(std::size_t count) { count_ = count; }

    // The ring's memory, to be made resident by its owner.
    void* memory() { return places_; }
    std::size_t memory_size() const { return capacity_ * sizeof(T); }

private:
    std::size_t place(std::size_t index) const { return (first_ + index) % capacity_; }

    T* places_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t first_ = 0;
    std::size_t count_ = 0;
};
