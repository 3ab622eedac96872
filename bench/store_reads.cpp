// What a click or a press pays for reading the store on a reader thread: a
// cart header read through StoreReads (a thread, the wait for its answer, the
// answer inside the call) beside the same read made on the calling thread.
// The store answers at once here (the page cache); the difference is the cost
// of the healthy path.
#include "app/store_reads.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <string>

#include "app/cart_header_read.h"
#include "tests/support/cart_fixtures.h"

namespace {

using namespace quelmo;

struct Cart {
    fixtures::TempFolder folder;
    std::string path = folder.file("1001.daf");
    Cart() { fixtures::write_cart_file(path, fixtures::CartSpec{}); }
};

void BM_HeaderReadOnTheCallingThread(benchmark::State& state) {
    Cart cart;
    for (auto _ : state) {
        CartHeader h;
        CartFault f = playFault(h, cart.path);
        benchmark::DoNotOptimize(f);
    }
}
BENCHMARK(BM_HeaderReadOnTheCallingThread)->Unit(benchmark::kMicrosecond);

void BM_HeaderReadThroughStoreReads(benchmark::State& state) {
    Cart cart;
    StoreReads reads;
    for (auto _ : state) {
        auto h = std::make_shared<CartHeader>();
        auto f = std::make_shared<CartFault>(CartFault::None);
        bool answered = false;
        reads.read([h, f, path = cart.path] { *f = playFault(*h, path); }, [&](bool ok) { answered = ok; });
        if (!answered) state.SkipWithError("not answered inside the call");
        benchmark::DoNotOptimize(*f);
    }
}
BENCHMARK(BM_HeaderReadThroughStoreReads)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
