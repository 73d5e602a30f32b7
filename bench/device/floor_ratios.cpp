// The benchmark program's entry. With --floor_ratios[=ROUNDS] it measures
// canStatus, canRead and canWrite (one frame) each beside its floor, the
// same request made by hand with the reference count's interlocked pair,
// on one core, in interleaved rounds (a call and its floor back to back, the
// order swapped every round), and prints the median of each and the ratios.
// Without it, the program runs as any benchmark program.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

namespace {

struct Pairing {
    const char *label;
    const char *call;
    const char *floor;
};

// Each call beside the request it makes plus the pin's interlocked pair.
constexpr Pairing pairings[] = {
    {"canStatus", "CanStatus", "PinnedRequestAlone"},
    {"canRead/1", "CanRead/1", "PinnedReadRequestAlone/1"},
    {"canWrite/1", "CanWrite/1", "PinnedWriteRequestAlone/1"},
};

// Keeps the time per iteration (ns) of every run, by benchmark name, and
// prints nothing.
class CollectingReporter : public benchmark::BenchmarkReporter {
  public:
    bool ReportContext(const Context &) override { return true; }
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs)
            if (!run.error_occurred && run.run_type == Run::RT_Iteration)
                last_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    // The time of the last run of `name`, or a negative value when it did not run.
    double take(const std::string &name) {
        auto found = last_.find(name);
        if (found == last_.end())
            return -1;
        double time = found->second;
        last_.erase(found);
        return time;
    }

  private:
    std::map<std::string, double> last_;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Keeps the whole process on the core it runs on now, so that a call and its
// floor share one core's caches and clock.
int pinToOneCore() {
#if defined(__linux__)
    int core = sched_getcpu();
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    if (core >= 0 && sched_setaffinity(0, sizeof set, &set) == 0)
        return core;
#endif
    return -1;
}

double runOne(CollectingReporter &reporter, const char *name) {
    benchmark::RunSpecifiedBenchmarks(&reporter, "^" + std::string(name) + "$");
    return reporter.take(name);
}

int reportFloorRatios(int rounds) {
    int core = pinToOneCore();
    std::printf("%d interleaved rounds, %s %d\n", rounds, core >= 0 ? "pinned to core" : "unpinned",
                core);
    CollectingReporter reporter;
    constexpr size_t count = sizeof pairings / sizeof pairings[0];
    std::vector<double> calls[count], floors[count], ratios[count];
    for (int round = 0; round < rounds; ++round) {
        for (size_t index = 0; index < count; ++index) {
            const Pairing &pairing = pairings[index];
            bool callFirst = round % 2 == 0;
            double first = runOne(reporter, callFirst ? pairing.call : pairing.floor);
            double second = runOne(reporter, callFirst ? pairing.floor : pairing.call);
            double call = callFirst ? first : second;
            double floor = callFirst ? second : first;
            if (call <= 0 || floor <= 0) {
                std::fprintf(stderr, "%s or %s did not run\n", pairing.call, pairing.floor);
                return 1;
            }
            calls[index].push_back(call);
            floors[index].push_back(floor);
            ratios[index].push_back(call / floor);
        }
    }
    // The ratio of the medians, and the median and range of the rounds' own
    // ratios (a call over the floor run beside it).
    std::printf("%-11s %10s %10s %16s %14s %15s\n", "call", "call ns", "floor ns",
                "ratio of medians", "median ratio", "rounds min-max");
    for (size_t index = 0; index < count; ++index) {
        double call = median(calls[index]), floor = median(floors[index]);
        auto [low, high] = std::minmax_element(ratios[index].begin(), ratios[index].end());
        std::printf("%-11s %10.1f %10.1f %16.3f %14.3f %9.3f-%.3f\n", pairings[index].label, call,
                    floor, call / floor, median(ratios[index]), *low, *high);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    int rounds = 0;
    bool minTimeGiven = false;
    std::vector<char *> arguments;
    for (int index = 0; index < argc; ++index) {
        if (std::strncmp(argv[index], "--floor_ratios", 14) == 0) {
            rounds = argv[index][14] == '=' ? std::atoi(argv[index] + 15) : 41;
            if (rounds <= 0)
                rounds = 41;
            continue;
        }
        minTimeGiven |= std::strncmp(argv[index], "--benchmark_min_time", 20) == 0;
        arguments.push_back(argv[index]);
    }
    // Short runs, many rounds: a burst of other work on the machine then
    // spoils few of them.
    static char shortRuns[] = "--benchmark_min_time=0.02";
    if (rounds > 0 && !minTimeGiven)
        arguments.push_back(shortRuns);
    int remaining = int(arguments.size());
    arguments.push_back(nullptr);
    benchmark::Initialize(&remaining, arguments.data());
    if (benchmark::ReportUnrecognizedArguments(remaining, arguments.data()))
        return 1;
    if (rounds > 0)
        return reportFloorRatios(rounds);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
