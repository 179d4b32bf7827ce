// Counting speed of every path beside the byte-at-a-time reference, on text
// with CR LF line ends, for each kind of symbol: an ordinary letter, LF (every
// line end), CR (pairs with the next byte), Ctrl-Z (only the end is sought)
// and 0x00 (absent from text).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "count_kernels.h"
#include "text_count.h"

namespace {

// One read's worth: the size the counter reads at a time.
constexpr std::size_t text_size = 128 * 1024;

const std::vector<unsigned char>& crlf_text() {
    static const std::vector<unsigned char> text = [] {
        const std::string line = "The quick brown fox jumps over the lazy dog, then rests.\r\n";
        std::vector<unsigned char> made;
        while (made.size() < text_size) made.insert(made.end(), line.begin(), line.end());
        made.resize(text_size);
        return made;
    }();
    return text;
}

struct symbol_class {
    const char* name;
    unsigned char symbol;
};

constexpr symbol_class symbol_classes[] = {
    {"e", 'e'}, {"LF", 0x0A}, {"CR", 0x0D}, {"CtrlZ", 0x1A}, {"NUL", 0x00},
};

void count_on_path(benchmark::State& state, const counter::count_path* path, unsigned char symbol) {
    const auto& text = crlf_text();
    for (auto _ : state) {
        counter::text_count counted;
        counter::count_block_on(*path, counted, text, symbol);
        benchmark::DoNotOptimize(counter::finish_count(counted, symbol));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(text.size()));
}

void count_on_reference(benchmark::State& state, unsigned char symbol) {
    const auto& text = crlf_text();
    for (auto _ : state) benchmark::DoNotOptimize(counter::reference_count(text, symbol));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(text.size()));
}

// The console report, then each path's speed as a multiple of the reference
// for the same symbol, from the same run.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const auto rate = run.counters.find("bytes_per_second");
            if (rate != run.counters.end()) rates_[run.benchmark_name()] = rate->second.value;
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nspeed as a multiple of the byte-at-a-time reference:\n%-10s", "symbol");
        for (const counter::count_path* path : counter::available_paths())
            std::printf("%10s", path->name);
        std::printf("\n");
        for (const symbol_class& symbol : symbol_classes) {
            std::printf("%-10s", symbol.name);
            const double reference = rates_[std::string("reference/") + symbol.name];
            for (const counter::count_path* path : counter::available_paths()) {
                const double rate = rates_[std::string(path->name) + "/" + symbol.name];
                std::printf("%10.1f", reference > 0 ? rate / reference : 0.0);
            }
            std::printf("\n");
        }
    }

private:
    std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
    for (const symbol_class& symbol : symbol_classes) {
        benchmark::RegisterBenchmark((std::string("reference/") + symbol.name).c_str(),
                                     count_on_reference, symbol.symbol);
        for (const counter::count_path* path : counter::available_paths())
            benchmark::RegisterBenchmark((std::string(path->name) + "/" + symbol.name).c_str(),
                                         count_on_path, path, symbol.symbol);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
