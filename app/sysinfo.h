// System information for the about box, from Linux: the kernel and the
// distribution (/proc, uname, os-release), the account database, the kernel's
// memory figures and the processor information files.
//
// Each query comes in two halves: a reader of this machine's figures and a
// pure formatter of the about box's lines, so that tests can feed figures.
// Every routine may run on any thread and keeps no state, except the
// processor-speed probe, whose one measurement runs on a thread of its own.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <future>
#include <optional>

namespace quelmo {

// Platform ids of the version record; the last one is ours, for Linux.
constexpr std::uint32_t kPlatformWin32s = 0;
constexpr std::uint32_t kPlatformWin9x = 1;
constexpr std::uint32_t kPlatformNT = 2;
constexpr std::uint32_t kPlatformLinux = 100;

struct OsVersionInfo {
    std::uint32_t platform_id = kPlatformLinux;
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t build = 0;
    QString service_text;  // at most 128 characters are shown
    QString system_name;   // the kernel's own name, for the Linux platform
};

struct RegistrationInfo {
    QString owner;
    QString organization;
    QString product_id;
};

// Byte counts, 64-bit throughout.
struct MemoryStatus {
    std::uint32_t memory_load = 0;  // percent of physical memory in use
    std::uint64_t total_phys = 0;
    std::uint64_t avail_phys = 0;
    std::uint64_t total_page_file = 0;  // swap
    std::uint64_t avail_page_file = 0;
    std::uint64_t total_virtual = 0;  // this process's address space
    std::uint64_t avail_virtual = 0;
};

struct ProcessorInfo {
    std::uint32_t oem_id = 0;  // processor architecture code
    std::uint32_t processors = 0;
    std::uint32_t type = 0;  // 386, 486, 586, 4000, 21064 or another code
    std::uint32_t level = 0;
    std::uint32_t revision = 0;  // model in the high byte, stepping in the low byte
};

// ---- readers of this machine ----
std::optional<OsVersionInfo> read_os_version();
// Empty optional: the account database has no entry (the query "opened nothing").
std::optional<RegistrationInfo> read_registration();
std::optional<MemoryStatus> read_memory_status();
std::optional<ProcessorInfo> read_processor_info();

// ---- formatters of the about box's lines ----
QString format_os_version(const OsVersionInfo& v);
QStringList format_registration(const RegistrationInfo& r);
// "%.0n": digits grouped by threes with the separator, no decimals.
QString format_grouped(std::uint64_t n, QChar separator);
// The eleven memory lines; false (with the lines so far) when the physical
// total is 0. A machine without swap shows a page-file total of 0 and 0 %.
bool format_mem_info(const MemoryStatus& m, QStringList& lines, QChar separator = QLatin1Char(','));
// The processor's five lines; `mhz` empty leaves the speed to be filled in.
QStringList format_processor_info(const ProcessorInfo& p, std::optional<double> mhz);
QString format_cpu_speed_line(std::optional<double> mhz);
QString processor_type_text(std::uint32_t type);

// ---- the routines of the about box ----
// Text "Windows" and false when the version cannot be asked.
bool tvGetOSVersion(QString& text);
bool tvGetOSRegistrationInfo(QStringList& lines);
bool tvGetMemInfo(QStringList& lines);
bool tvGetProcessorInfo(QStringList& lines);
// Processor clock in MHz, measured over `ms` milliseconds: blocks the caller
// for that long. The time-stamp counter where there is one; elsewhere the
// kernel's figure.
double tvGetCpuSpeed(int ms = 1000);
// The one measurement of this process, started on first use on its own
// thread, so the user-interface thread never waits for it.
std::shared_future<double> cpu_speed_probe();

}  // namespace quelmo
