// The cache of senders' names, read for every request: the time to find a
// known sender among 16 and among a full cache of remembered_senders, in an
// order that jumps around the table, and to make room for a new sender in a
// full one. Both should stay flat as the cache grows.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "host_cache.h"
#include "host_names.h"

namespace {

std::vector<std::uint32_t> senders(std::size_t count) {
    std::vector<std::uint32_t> addresses;
    for (std::uint32_t i = 0; addresses.size() < count; ++i) addresses.push_back(0x0A000000 + i);
    return addresses;
}

void find_known_sender(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    host_names::cache table;
    host_names::init_cache(table, count, {0x9E3779B97F4A7C15u, 0x0123456789ABCDEFu});
    const std::vector<std::uint32_t> addresses = senders(count);
    for (const std::uint32_t address : addresses)
        host_names::settle_entry(table, host_names::reserve_entry(table, address, 0), "host", 0);
    std::size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(host_names::find_entry(table, addresses[next], 1));
        next = (next + 613) % count;  // 613 is prime: every sender in turn
    }
}
BENCHMARK(find_known_sender)->Arg(16)->Arg(host_names::remembered_senders);

void make_room_for_new_sender(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    host_names::cache table;
    host_names::init_cache(table, count, {0x9E3779B97F4A7C15u, 0x0123456789ABCDEFu});
    std::uint32_t address = 0x0A000000;
    for (std::size_t i = 0; i < count; ++i, ++address)
        host_names::settle_entry(table, host_names::reserve_entry(table, address, 0), "host", 0);
    for (auto _ : state) {
        const int entry = host_names::reserve_entry(table, address++, 1);
        host_names::settle_entry(table, entry, "host", 1);
    }
}
BENCHMARK(make_room_for_new_sender)->Arg(16)->Arg(host_names::remembered_senders);

}  // namespace

BENCHMARK_MAIN();
