// Peak memory of `torvik watch --no-wait` over every sensor, on an in-memory
// board, after 1k and after 100k polls: the debug lines and the trace
// are bounded records, so a long watch must not grow. Each repetition runs
// both as separate processes and reports their peak resident sizes (MiB);
// the benchmark fails when the long run peaks more than 2 MiB above the
// short one.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

constexpr double kAllowedGrowthMiB = 2.0;

// Peak resident size of one watch run in MiB; negative when it failed.
double PeakMiB(unsigned polls) {
    const std::string count = std::to_string(polls);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        // A board in the watch's own process, in memory and on its virtual
        // clock: back-to-back polls then wait on nothing real, and no
        // user's board is touched.
        unsetenv("VBOARD_STATE");
        setenv("VBOARD_IN_PROCESS", "1", 1);
        unsetenv("VBOARD_TRACE");
        execl(TORVIK_PATH, TORVIK_PATH, "watch", "--no-wait", "--count", count.c_str(), "--csv", nullptr);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return double(usage.ru_maxrss) / 1024.0;  // KiB on Linux
}

void BM_WatchPeakMemory(benchmark::State& state) {
    double shortRun = 0, longRun = 0;
    for (auto _ : state) {
        shortRun = PeakMiB(1000);
        longRun = PeakMiB(100000);
    }
    state.counters["peak_MiB_1k_polls"] = shortRun;
    state.counters["peak_MiB_100k_polls"] = longRun;
    state.counters["growth_MiB"] = longRun - shortRun;
    if (shortRun < 0 || longRun < 0) state.SkipWithError("torvik watch failed");
    else if (longRun - shortRun > kAllowedGrowthMiB) state.SkipWithError("memory grows with the number of polls");
}
BENCHMARK(BM_WatchPeakMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
