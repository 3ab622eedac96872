/*
 * Gathers facts about the system from Linux sources (uname, os-release, the password database,
 * /proc and sysfs files, sysconf, rlimits) into plain structs, then turns each struct into text
 * lines in a separate formatter, so formatting can be fed a hand-made struct. Each tv routine
 * pairs a reader with its formatter; a reader that yields nothing makes it return false, except
 * for registration, which reports success with an empty list. Processor speed is counted against
 * the cycle counter on x86 and read from reported frequencies elsewhere; cpu_speed_probe runs that
 * once in the background and shares the result.
 */
#include "app/sysinfo.h"

#include <pwd.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <QFile>
#include <QLocale>
#include <QRegularExpression>
#include <QTextStream>
#include <chrono>
#include <cmath>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#define QUELMO_HAVE_TSC 1
#endif

namespace quelmo {
namespace {

// Reads at most 1 MiB as UTF-8; a file that cannot be opened gives an empty string, which the
// callers treat as no data.
QString read_small_file(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.read(1 << 20));
}

QString os_release_pretty_name() {
    // The first file with a PRETTY_NAME line wins; a missing file, or one without that line, falls
    // through to the next, and none gives an empty name.
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        const QString text = read_small_file(QString::fromLatin1(path));
        for (const QString& line : text.split(QLatin1Char('\n'))) {
            if (!line.startsWith(QLatin1String("PRETTY_NAME="))) continue;
            QString v = line.mid(12).trimmed();
            // Quotes are stripped only when the same quote opens and closes the value, so
            // PRETTY_NAME="My OS 2" gives My OS 2, while an unmatched quote is kept.
            if (v.size() >= 2 && (v.front() == QLatin1Char('"') || v.front() == QLatin1Char('\'')) &&
                v.back() == v.front())
                v = v.mid(1, v.size() - 2);
            return v;
        }
    }
    return {};
}

// Leading decimal digits of a text (0 when there are none).
std::uint32_t leading_number(const QString& s, int& pos) {
    // Works in 64 bits and clamps at 2^32 - 1, so a digit run too long for 32 bits yields the
    // maximum instead of wrapping; pos is left on the first non-digit.
    std::uint64_t n = 0;
    while (pos < s.size() && s.at(pos).isDigit()) {
        n = n * 10 + static_cast<std::uint64_t>(s.at(pos).digitValue());
        if (n > 0xFFFFFFFFu) n = 0xFFFFFFFFu;
        ++pos;
    }
    return static_cast<std::uint32_t>(n);
}

int percent_used(std::uint64_t avail, std::uint64_t total) {
    // 100 - trunc(available / total x 100), in floating point as the figure has always been.
    const double pct = static_cast<double>(avail) / static_cast<double>(total) * 100.0;
    // Example: 2 GiB available of 8 GiB is 25.0, giving 75; one third available is 33.33,
    // truncated to 33, giving 67. Callers keep the total non-zero.
    return 100 - static_cast<int>(std::trunc(pct));
}

}  // namespace

// ---------------------------------------------------------------- readers

std::optional<OsVersionInfo> read_os_version() {
    struct utsname u {};
    if (uname(&u) != 0) return std::nullopt;
    OsVersionInfo v;
    v.platform_id = kPlatformLinux;
    v.system_name = QString::fromLocal8Bit(u.sysname);
    const QString release = QString::fromLocal8Bit(u.release);  // e.g. 6.1.0-18-amd64
    // Parses major.minor.build from the release: 6.1.0-18-amd64 gives 6, 1 and 0, the build
    // stopping at the dash; a missing part reads as 0.
    int pos = 0;
    v.major = leading_number(release, pos);
    if (pos < release.size() && release.at(pos) == QLatin1Char('.')) ++pos;
    v.minor = leading_number(release, pos);
    if (pos < release.size() && release.at(pos) == QLatin1Char('.')) ++pos;
    v.build = leading_number(release, pos);
    const QString distro = os_release_pretty_name();
    // With a distribution name the text becomes "<name>, kernel <release>", else it is the bare
    // release.
    v.service_text = distro.isEmpty() ? release : distro + QLatin1String(", kernel ") + release;
    return v;
}

std::optional<RegistrationInfo> read_registration() {
    const struct passwd* pw = getpwuid(geteuid());
    if (!pw) return std::nullopt;
    // The account's comment field: full name, then office, then phone numbers.
    const QStringList gecos =
        QString::fromLocal8Bit(pw->pw_gecos ? pw->pw_gecos : "").split(QLatin1Char(','));
    RegistrationInfo r;
    // The owner is the first comma field, falling back to the login name when that is empty; the
    // organization is the second field, empty when absent.
    r.owner = gecos.value(0).trimmed();
    if (r.owner.isEmpty()) r.owner = QString::fromLocal8Bit(pw->pw_name);
    r.organization = gecos.value(1).trimmed();
    // The installation's name stands in for the product id (the machine id is
    // meant to stay private, so it is not shown).
    char host[256] = {};
    // The buffer is zeroed and gethostname gets one byte less, so the name stays terminated even
    // when cut short; on failure product_id stays empty.
    if (gethostname(host, sizeof host - 1) == 0) r.product_id = QString::fromLocal8Bit(host);
    return r;
}

std::optional<MemoryStatus> read_memory_status() {
    const QString text = read_small_file(QStringLiteral("/proc/meminfo"));
    if (text.isEmpty()) return std::nullopt;
    std::optional<std::uint64_t> total, avail, free_kb, buffers, cached, swap_total, swap_free;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        const int colon = line.indexOf(QLatin1Char(':'));
        if (colon < 0) continue;
        const QString key = line.left(colon);
        bool ok = false;
        // Each line looks like "MemTotal:   16303636 kB": the first word after the colon is the
        // figure in kB, and lines whose figure does not parse are skipped.
        const std::uint64_t kb =
            line.mid(colon + 1).section(QLatin1Char(' '), 0, 0, QString::SectionSkipEmpty).toULongLong(&ok);
        if (!ok) continue;
        const std::uint64_t bytes = kb * 1024;
        if (key == QLatin1String("MemTotal"))
            total = bytes;
        else if (key == QLatin1String("MemAvailable"))
            avail = bytes;
        else if (key == QLatin1String("MemFree"))
            free_kb = bytes;
        else if (key == QLatin1String("Buffers"))
            buffers = bytes;
        else if (key == QLatin1String("Cached"))
            cached = bytes;
        else if (key == QLatin1String("SwapTotal"))
            swap_total = bytes;
        else if (key == QLatin1String("SwapFree"))
            swap_free = bytes;
    }
    if (!total) return std::nullopt;
    MemoryStatus m;
    m.total_phys = *total;
    // Without MemAvailable, available memory is estimated as free + buffers + cached, then capped
    // at the total so the load below cannot fall under 0.
    m.avail_phys = avail ? *avail : free_kb.value_or(0) + buffers.value_or(0) + cached.value_or(0);
    if (m.avail_phys > m.total_phys) m.avail_phys = m.total_phys;
    m.total_page_file = swap_total.value_or(0);
    m.avail_page_file = swap_free.value_or(0);
    // Integer load: 2 GiB available of 8 GiB gives 100 - 25 = 75.
    m.memory_load = m.total_phys ? static_cast<std::uint32_t>(100 - m.avail_phys * 100 / m.total_phys) : 0;

    // The process's address space: its limit, else what the architecture gives user space.
    struct rlimit rl {};
    // Without a lower RLIMIT_AS, 64-bit builds assume 2^47 bytes (128 TiB) and 32-bit ones 3 GiB.
    std::uint64_t space = sizeof(void*) == 8 ? (std::uint64_t{1} << 47) : (std::uint64_t{3} << 30);
    if (getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < space)
        space = rl.rlim_cur;
    std::uint64_t used = 0;
    const QString status = read_small_file(QStringLiteral("/proc/self/status"));
    static const QRegularExpression vm_size(QStringLiteral("^VmSize:\\s*(\\d+)\\s*kB"),
                                            QRegularExpression::MultilineOption);
    const auto match = vm_size.match(status);
    // VmSize is the process's current virtual size in kB; when it is not found, used stays 0 and
    // the whole space counts as available.
    if (match.hasMatch()) used = match.captured(1).toULongLong() * 1024;
    m.total_virtual = space;
    m.avail_virtual = used < space ? space - used : 0;
    return m;
}

std::optional<ProcessorInfo> read_processor_info() {
    ProcessorInfo p;
#if defined(__x86_64__)
    p.oem_id = 9;  // AMD64 architecture code
#elif defined(__i386__)
    p.oem_id = 0;  // x86
#elif defined(__aarch64__)
    p.oem_id = 12;
#elif defined(__arm__)
    p.oem_id = 5;
#else
    p.oem_id = 0xFFFF;
#endif
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    p.processors = n > 0 ? static_cast<std::uint32_t>(n) : 1;
    const QString text = read_small_file(QStringLiteral("/proc/cpuinfo"));
    std::uint32_t family = 0, model = 0, stepping = 0;
    bool have_family = false;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        if (line.trimmed().isEmpty()) break;  // the first processor's block is enough
        const int colon = line.indexOf(QLatin1Char(':'));
        if (colon < 0) continue;
        const QString key = line.left(colon).trimmed();
        const QString value = line.mid(colon + 1).trimmed();
        if (key == QLatin1String("cpu family")) {
            family = value.toUInt();
            have_family = true;
        } else if (key == QLatin1String("model")) {
            model = value.toUInt();
        } else if (key == QLatin1String("stepping")) {
            stepping = value.toUInt();
        }
    }
    // Type, level and revision are set only when a cpu family line was seen; otherwise they keep
    // whatever the struct holds.
    if (have_family) {
        // x86 processors: family 3 and 4 name themselves, everything newer is Pentium class.
        p.type = family <= 3 ? 386 : family == 4 ? 486 : 586;
        p.level = family;
        // Model in the high byte, stepping in the low: model 158, stepping 10 gives 0x9E0A, which
        // format_processor_info splits back into Rev. 158.10.
        p.revision = ((model & 0xFF) << 8) | (stepping & 0xFF);
    }
    return p;
}

// ---------------------------------------------------------------- formatters

QString format_os_version(const OsVersionInfo& v) {
    QString name;
    // The name depends on the platform id and, for some platform ids, on fixed minor and build
    // numbers; an unknown platform leaves it empty, so the text starts with " Version".
    switch (v.platform_id) {
        case kPlatformWin32s:
            name = QStringLiteral("Win32s");
            break;
        case kPlatformWin9x:
            if (v.minor == 0) {
                name = QStringLiteral("Windows 95");
                if (v.build == 1111) name = QStringLiteral("Windows 95 OSR2");
                if (v.build == 67109814u) name = QStringLiteral("Windows 95 Thai");
            } else if (v.minor == 10) {
                name = QStringLiteral("Windows 98");
                if (v.build == 2222) name = QStringLiteral("Windows 98 SE");
            } else if (v.minor == 90) {
                name = QStringLiteral("Windows Me");
            }
            break;
        case kPlatformNT:
            name = QStringLiteral("Windows NT");
            if (v.major == 5 && v.minor == 0) name = QStringLiteral("Windows 2000");
            if (v.major == 5 && v.minor == 1) name = QStringLiteral("Windows XP");
            break;
        case kPlatformLinux:
            name = v.system_name.isEmpty() ? QStringLiteral("Linux") : v.system_name;
            break;
        default:
            break;
    }
    // Example: system name Linux, release 6.1.0 and service text S give "Linux Version 6.1 (Build
    // 0: S)"; the service text is cut to 128 characters.
    return name + QLatin1String(" Version ") + QString::number(v.major) + QLatin1Char('.') +
           QString::number(v.minor) + QLatin1String(" (Build ") + QString::number(v.build) +
           QLatin1String(": ") + v.service_text.left(128) + QLatin1Char(')');
}

QStringList format_registration(const RegistrationInfo& r) {
    return {QLatin1String("Registered Owner: ") + r.owner, QLatin1String("Organization: ") + r.organization,
            QLatin1String("SN: ") + r.product_id};
}

QString format_grouped(std::uint64_t n, QChar separator) {
    QString digits = QString::number(n);
    if (separator.isNull()) return digits;
    // Inserts from the right every three digits, stopping before index 0 so no separator leads:
    // 1234567 becomes 1234,567 then 1,234,567, while 999 stays as it is.
    for (qsizetype i = digits.size() - 3; i > 0; i -= 3) digits.insert(i, separator);
    return digits;
}

bool format_mem_info(const MemoryStatus& m, QStringList& lines, QChar sep) {
    lines.clear();
    lines << QStringLiteral("--- Physical Memory ---")
          << QLatin1String("Total Memory: ") + format_grouped(m.total_phys, sep)
          << QLatin1String("Available Memory: ") + format_grouped(m.avail_phys, sep);
    // With no total, the three lines already added stay and false is returned, since the
    // percentage would divide by zero.
    if (m.total_phys == 0) return false;  // no figure to divide by
    lines << QStringLiteral("Memory Used: %1%").arg(percent_used(m.avail_phys, m.total_phys))
          << QStringLiteral("--- Page Memory ---")
          << QLatin1String("Total Page File Size: ") + format_grouped(m.total_page_file, sep)
          << QLatin1String("Available Page Size: ") + format_grouped(m.avail_page_file, sep)
          << QStringLiteral("Page File Used: %1%")
                 .arg(m.total_page_file ? percent_used(m.avail_page_file, m.total_page_file) : 0)
          << QStringLiteral("--- Virtual Memory ---")
          << QLatin1String("Total Virtual Memory: ") + format_grouped(m.total_virtual, sep)
          << QLatin1String("Available Virtual Memory: ") + format_grouped(m.avail_virtual, sep);
    return true;
}

QString processor_type_text(std::uint32_t type) {
    // Each text starts with a space; an unknown type gives an empty string, leaving the caption
    // bare.
    switch (type) {
        case 386:
            return QStringLiteral(" 386");
        case 486:
            return QStringLiteral(" 486");
        case 586:
            return QStringLiteral(" Pentium");
        case 4000:
            return QStringLiteral(" MIPS Risc 4000");
        case 21064:
            return QStringLiteral(" ALPHA");
        default:
            return {};
    }
}

QString format_cpu_speed_line(std::optional<double> mhz) {
    if (!mhz) return QStringLiteral("Processor Speed: measuring");
    // Two decimals: 2893.4567 becomes "2893.46 mHz"; no value yet shows "measuring".
    return QLatin1String("Processor Speed: ") + QString::number(*mhz, 'f', 2) + QLatin1String(" mHz");
}

QStringList format_processor_info(const ProcessorInfo& p, std::optional<double> mhz) {
    return {QStringLiteral("Processor ID: %1").arg(p.oem_id),
            QStringLiteral("Numbers of Processors: %1").arg(p.processors),
            QLatin1String("Processor Type: ") + processor_type_text(p.type),
            QStringLiteral("Level %1  Rev. %2.%3")
                .arg(p.level)
                .arg((p.revision >> 8) & 0xFF)
                .arg(p.revision & 0xFF),
            format_cpu_speed_line(mhz)};
}

// ---------------------------------------------------------------- routines

bool tvGetOSVersion(QString& text) {
    // The text holds a fixed fallback before the read, so a failed uname still leaves something to
    // show while false is returned.
    text = QStringLiteral("Windows");
    const auto v = read_os_version();
    if (!v) return false;
    text = format_os_version(*v);
    return true;
}

bool tvGetOSRegistrationInfo(QStringList& lines) {
    lines.clear();
    // Always true: without a password entry for the effective user, the list is left empty.
    if (const auto r = read_registration()) lines = format_registration(*r);
    return true;
}

bool tvGetMemInfo(QStringList& lines) {
    lines.clear();
    const auto m = read_memory_status();
    if (!m) return false;
    // Only the locale's first separator character is used; an empty separator gives a null QChar,
    // which turns grouping off.
    const QString sep = QLocale::system().groupSeparator();
    return format_mem_info(*m, lines, sep.isEmpty() ? QChar() : sep.at(0));
}

bool tvGetProcessorInfo(QStringList& lines) {
    lines.clear();
    const auto p = read_processor_info();
    if (!p) return false;
    // Measures the speed here on the calling thread; on x86 builds this blocks for the whole
    // measuring interval.
    lines = format_processor_info(*p, tvGetCpuSpeed());
    return true;
}

double tvGetCpuSpeed(int ms) {
    using clock = std::chrono::steady_clock;
#ifdef QUELMO_HAVE_TSC
    // Start on a fresh clock edge, count cycles for the interval.
    const auto t = clock::now();
    auto start = clock::now();
    while (start == t) start = clock::now();
    const std::uint64_t c0 = __rdtsc();
    const auto end = start + std::chrono::milliseconds(ms);
    auto now = clock::now();
    while (now < end) {
        // Sleeping in 500 µs steps can overshoot the end; the elapsed time is taken from the clock
        // rather than assumed, so the overshoot does not skew the figure.
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        now = clock::now();
    }
    const std::uint64_t c1 = __rdtsc();
    const double us = std::chrono::duration<double, std::micro>(now - start).count();
    // Cycles per microsecond are MHz: 3,000,000,000 cycles over 1,000,000 µs gives 3000.
    return us > 0 ? static_cast<double>(c1 - c0) / us : 0.0;
#else
    (void)ms;
    const QString text = read_small_file(QStringLiteral("/proc/cpuinfo"));
    static const QRegularExpression mhz(QStringLiteral("^cpu MHz\\s*:\\s*([0-9.]+)"),
                                        QRegularExpression::MultilineOption);
    const auto m = mhz.match(text);
    // Takes the first cpu MHz line; without one, the maximum frequency in kHz from sysfs is
    // divided by 1000, and an absent file yields 0.
    if (m.hasMatch()) return m.captured(1).toDouble();
    const QString khz =
        read_small_file(QStringLiteral("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq"));
    return khz.trimmed().toDouble() / 1000.0;
#endif
}

std::shared_future<double> cpu_speed_probe() {
    // A function-local static is initialized once, even with concurrent first calls, so the
    // measurement runs once on its own thread and every caller shares the same future.
    static std::shared_future<double> probe =
        std::async(std::launch::async, [] { return tvGetCpuSpeed(); }).share();
    return probe;
}

}  // namespace quelmo
