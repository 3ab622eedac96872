// The cart list's speed and size:
// - the folder scan of 10,000 cart files against a bare loop that opens, reads
//   256 bytes of and closes the same files, side by side (goal: at most 1.5
//   times), and the longest gap between two event pumps of the scan (goal:
//   under 20 ms);
// - the inventory road of 100,000 records against a bare read of the file
//   (goal: at most 3 times);
// - a sort of 100,000 rows by each sortable column (goal: under 100 ms each);
// - the resident memory of 100,000 inventory rows above the empty window
//   (goal: at most 60 MB).
// Runs under the offscreen platform unless another is set.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <random>

#include "app/cart_list_fields.h"
#include "app/main_window.h"
#include "app/message_service.h"
#include "platform/file_names.h"
#include "platform/profile.h"
#include "tests/support/cart_fixtures.h"

namespace {

using namespace quelmo;

constexpr int kCarts = 10000;
constexpr int kRecords = 100000;

struct World {
    fixtures::TempFolder program;
    fixtures::TempFolder carts;
    fixtures::TempFolder empty;
    ScopedExecutableFolder exe{program.path()};
    ScopedMessageRecorder messages;
    std::string inventory = program.file("cminv01.dat");

    World() {
        std::mt19937 rng(7);
        for (int i = 0; i < kCarts; ++i) {
            fixtures::CartSpec s;
            s.description = "Spot number " + std::to_string(rng() % 100000);
            s.agency = "Agency " + std::to_string(i % 37);
            s.log_length = std::to_string(rng() % 60) + ":" + std::to_string(rng() % 60);
            s.length_blocks = int32_t(rng() % 100000);
            s.rate_code = int(rng() % 4);
            s.format = (i % 3 == 0) ? 0x68 : (i % 3 == 1) ? 0x80 : 0xE6;
            s.mpeg_rate_code = int(rng() % 16);
            s.start_date = uint16_t(30000 + rng() % 10000);
            s.end_date = uint16_t(40000 + rng() % 10000);
            s.multi_cut = (i % 10) == 0;
            char name[16];
            std::snprintf(name, sizeof name, "%04X.daf", i);
            fixtures::write_cart_file(carts.file(name), s);
        }
        std::vector<TVESKINV> records;
        records.reserve(kRecords);
        for (int i = 0; i < kRecords; ++i) {
            const int32_t day = 36000 + int32_t(rng() % 9000);
            records.push_back(fixtures::make_inv_record(
                std::to_string(100000 + rng() % 900000), "Inventory spot " + std::to_string(rng() % 1000000),
                std::to_string(rng() % 10) + ":" + std::to_string(10 + rng() % 50), int32_t(rng() % 360000),
                int32_t(rng() % 360000), fixtures::inv_stamp_of_day(day),
                fixtures::inv_stamp_of_day(day + 30)));
        }
        fixtures::write_inventory_file(inventory, records);
    }

    void settings(const std::string& folder, const std::string& inv) {
        profile::write_values(program.file("quelmo.ini"), "Params",
                              {{"VeskAudioDir", folder}, {"InvFile", inv}});
    }
};

World* g_world = nullptr;
// The sort measures share one list of 100,000 rows; it goes before the application.
std::unique_ptr<ReportModel> g_sortModel;
std::unique_ptr<ReportView> g_sortView;
std::map<std::string, double> g_best;  // best seconds per measure
qint64 g_longestPumpGapNs = 0;         // during folder scans
long g_pumps = 0;
std::vector<double> g_roundRatios;  // scan / bare loop of each round

void runBuild(TZy2& w) {
    do {
        QCoreApplication::processEvents();
    } while (w.buildScheduled() || w.building());
}

void note(const std::string& what, double seconds) {
    auto it = g_best.find(what);
    if (it == g_best.end() || seconds < it->second) g_best[what] = seconds;
}

// Opens, reads 256 bytes of and closes every file of the folder.
int bareFolderLoop(const std::string& folder) {
    DIR* d = ::opendir(folder.c_str());
    int files = 0;
    char buf[256];
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string path = folder + e->d_name;
        const int fd = ::open(path.c_str(), O_RDONLY);
        if (fd < 0) continue;
        benchmark::DoNotOptimize(::read(fd, buf, sizeof buf));
        ::close(fd);
        ++files;
    }
    ::closedir(d);
    return files;
}

// The parts of the scan on their own: the store's header reads, and one event
// pump per row with the window up.
void BM_HeaderReadsOnly(benchmark::State& state) {
    const FolderNames names(g_world->carts.path());
    for (auto _ : state) {
        QElapsedTimer t;
        t.start();
        CartHeader h;
        int ok = 0;
        for (const std::string& n : names.names()) ok += ReadCartFileHeader(h, names.folder() + n);
        note("header reads only", t.nsecsElapsed() / 1e9);
        benchmark::DoNotOptimize(ok);
    }
}

// The scan's own reading: one listing, sorted, each header opened relative to the folder.
void BM_HeaderReadsAt(benchmark::State& state) {
    for (auto _ : state) {
        QElapsedTimer t;
        t.start();
        FolderListing listing(g_world->carts.path());
        listing.sort_by_name_nocase();
        CartHeader h;
        int ok = 0;
        for (const FolderListing::Entry& e : listing.entries())
            ok += ReadCartFileHeaderAt(h, listing.fd(), e.name.c_str());
        note("header reads at the folder", t.nsecsElapsed() / 1e9);
        benchmark::DoNotOptimize(ok);
    }
}

void BM_EventPumpsOnly(benchmark::State& state) {
    g_world->settings(g_world->empty.path(), "");
    TZy2 w;
    w.show();
    runBuild(w);
    for (auto _ : state) {
        QElapsedTimer t;
        t.start();
        for (int i = 0; i < kCarts; ++i) QCoreApplication::processEvents();
        note("event pumps only", t.nsecsElapsed() / 1e9);
    }
}

// The store's inventory read alone, without the rows.
void BM_InventoryRead(benchmark::State& state) {
    TtvHVNInventory inv;
    InvArray records;
    for (auto _ : state) {
        QElapsedTimer t;
        t.start();
        const bool ok = inv.fGetVeskInventory(records, g_world->inventory, igNormal);
        note("inventory read", t.nsecsElapsed() / 1e9);
        if (!ok || records->size() != std::size_t(kRecords)) state.SkipWithError("read failed");
    }
}

// The folder scan (Refresh to painted rows) and the bare loop side by side:
// each round runs both, so they meet the same machine. Every event pump of
// the scan fires a zero-interval timer: the longest time between two of them
// is the longest the user waits for a click, a timer or Exit during a build.
void BM_FolderScan(benchmark::State& state) {
    g_world->settings(g_world->carts.path(), "");
    TZy2 w;
    w.show();
    runBuild(w);
    QElapsedTimer clock;
    clock.start();
    qint64 last = -1;
    QTimer probe;
    probe.setInterval(0);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        if (!w.building()) {
            last = -1;
            return;
        }
        const qint64 now = clock.nsecsElapsed();
        if (last >= 0) g_longestPumpGapNs = std::max(g_longestPumpGapNs, now - last);
        last = now;
        ++g_pumps;
    });
    probe.start();
    for (auto _ : state) {
        QElapsedTimer t;
        t.start();
        const int files = bareFolderLoop(g_world->carts.path());
        const double bare = t.nsecsElapsed() / 1e9;
        note("bare folder loop", bare);
        if (files != kCarts) state.SkipWithError("bare loop: wrong file count");

        t.start();
        w.Inventory1Click();
        runBuild(w);
        QCoreApplication::processEvents();  // the rows are painted
        const double scan = t.nsecsElapsed() / 1e9;
        note("folder scan", scan);
        g_roundRatios.push_back(scan / bare);
        if (w.audioFilesModel()->count() != kCarts) state.SkipWithError("wrong row count");
    }
    probe.stop();
}

void BM_BareInventoryRead(benchmark::State& state) {
    for (auto _ : state) {
        QElapsedTimer t;
        t.start();
        std::optional<std::string> bytes = read_file(g_world->inventory, 64u << 20);
        note("bare inventory read", t.nsecsElapsed() / 1e9);
        benchmark::DoNotOptimize(bytes);
    }
}

void BM_InventoryRoad(benchmark::State& state) {
    g_world->settings(g_world->carts.path(), g_world->inventory);
    TZy2 w;
    w.show();
    runBuild(w);
    for (auto _ : state) {
        QElapsedTimer t;
        t.start();
        w.Inventory1Click();
        runBuild(w);
        QCoreApplication::processEvents();
        note("inventory road", t.nsecsElapsed() / 1e9);
        if (w.audioFilesModel()->count() != kRecords) state.SkipWithError("wrong row count");
    }
}

// Sorts of 100,000 rows through the list's own header command, one column at
// a time, each from the order of another column.
void BM_SortColumn(benchmark::State& state) {
    std::unique_ptr<ReportModel>& model = g_sortModel;
    std::unique_ptr<ReportView>& view = g_sortView;
    if (!model) {
        model = std::make_unique<ReportModel>(cartListFields());
        view = std::make_unique<ReportView>(model.get(), cartListLayouts());
        view->setActiveView("Default");
        std::mt19937 rng(11);
        model->beginUpdate();
        for (int i = 0; i < kRecords; ++i) {
            ReportRow r(kCartFieldCount);
            r.setAsString(kCartNumber, QString::number(100000 + rng() % 900000));
            r.setAsString(kType, (i & 1) ? "M" : "S");
            r.setAsString(kDescription, QString("Spot %1").arg(rng() % 1000000));
            r.setAsString(kAgency, QString("Agency %1").arg(rng() % 500));
            r.setAsString(kLogLength, QString("%1:%2").arg(rng() % 10).arg(10 + rng() % 50));
            const int32_t len = int32_t(rng() % 3600000), aux = int32_t(rng() % 3600000);
            r.setAsString(kActualLength, QString::number(len));
            r.setValue(kActualLength, len);
            r.setAsString(kAuxMark, QString::number(aux));
            r.setValue(kAuxMark, aux);
            const int32_t d1 = 36000 + int32_t(rng() % 9000);
            r.setAsString(kStartDate, QString::number(d1));
            r.setValue(kStartDate, d1);
            r.setAsString(kStopDate, QString::number(d1 + 30));
            r.setValue(kStopDate, d1 + 30);
            r.setAsString(kFileLocation, QString("/srv/carts/%1.daf").arg(rng() % 1000000));
            model->addRow(r);
        }
        model->endUpdate();
        view->resize(510, 255);
        view->show();
        view->setCurrentRow(500);
        QCoreApplication::processEvents();
    }
    const int field = int(state.range(0));
    const int other = field == kCartNumber ? kDescription : kCartNumber;
    for (auto _ : state) {
        state.PauseTiming();
        view->headerClicked(other);
        state.ResumeTiming();
        QElapsedTimer t;
        t.start();
        view->headerClicked(field);
        note("sort by " + model->fields()[std::size_t(field)].caption.toStdString(), t.nsecsElapsed() / 1e9);
    }
}

long residentKb() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

void BM_InventoryMemory(benchmark::State& state) {
    for (auto _ : state) {
        g_world->settings(g_world->empty.path(), "");
        TZy2 w;
        w.show();
        runBuild(w);
        QCoreApplication::processEvents();
        const long before = residentKb();
        g_world->settings(g_world->empty.path(), g_world->inventory);
        w.ApplySettings();
        runBuild(w);
        w.audioFiles()->setCurrentRow(kRecords / 2);
        QCoreApplication::processEvents();
        const long after = residentKb();
        state.counters["rows"] = w.audioFilesModel()->count();
        state.counters["MB_above_empty_window"] = double(after - before) / 1024.0;
        state.counters["MB_model"] = double(w.audioFilesModel()->heapBytes()) / (1024.0 * 1024.0);
        g_best["memory MB above the empty window"] = double(after - before) / 1024.0;
    }
}

// A change of the list's view ("Main" after "Basic", as the inventory road
// follows the folder road): the columns are laid out again, each default
// width measured in the list's font.
void BM_ViewSwitch(benchmark::State& state) {
    ReportModel model(cartListFields());
    ReportView view(&model, cartListLayouts());
    QFont font(QStringLiteral("Tahoma"));
    font.setPixelSize(11);
    view.setFont(font);
    view.setActiveView("Basic");
    bool basic = true;
    for (auto _ : state) {
        basic = !basic;
        view.setActiveView(basic ? "Basic" : "Main");
    }
}

}  // namespace

// The memory figure first, while the heap holds nothing of the other measures.
BENCHMARK(BM_InventoryMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeaderReadsOnly)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeaderReadsAt)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EventPumpsOnly)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FolderScan)->Iterations(15)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareInventoryRead)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InventoryRead)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InventoryRoad)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortColumn)
    ->ArgName("field")
    ->Arg(kCartNumber)
    ->Arg(kDescription)
    ->Arg(kAgency)
    ->Arg(kLogLength)
    ->Arg(kActualLength)
    ->Arg(kAuxMark)
    ->Arg(kStartDate)
    ->Arg(kStopDate)
    ->Arg(kFileLocation)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_ViewSwitch)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    {
        World world;
        g_world = &world;
        benchmark::RunSpecifiedBenchmarks();
        g_sortView.reset();
        g_sortModel.reset();
        g_world = nullptr;
    }
    std::printf("\nBest of each measure (seconds unless named):\n");
    for (const auto& [what, v] : g_best) std::printf("  %-34s %10.4f\n", what.c_str(), v);
    const auto ratio = [](const char* a, const char* b) {
        if (g_best.count(a) && g_best.count(b) && g_best[b] > 0)
            std::printf("  %s / %s = %.2f\n", a, b, g_best[a] / g_best[b]);
    };
    ratio("folder scan", "bare folder loop");
    if (!g_roundRatios.empty()) {
        std::sort(g_roundRatios.begin(), g_roundRatios.end());
        std::printf("  folder scan / bare folder loop, median of %zu rounds side by side = %.2f\n",
                    g_roundRatios.size(), g_roundRatios[g_roundRatios.size() / 2]);
    }
    if (g_pumps > 0)
        std::printf("  longest gap between two event pumps of a folder scan: %.2f ms (%ld pumps)\n",
                    double(g_longestPumpGapNs) / 1e6, g_pumps);
    ratio("inventory read", "bare inventory read");
    ratio("inventory road", "bare inventory read");
    benchmark::Shutdown();
    return 0;
}
