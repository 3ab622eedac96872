#include "platform/resources.h"

#include <QByteArray>
#include <QFile>
#include <QResource>
#include <QString>
#include <map>
#include <mutex>

namespace quelmo {
namespace {

QString upper_ascii(std::string_view s) {
    std::string u(s);
    for (char& c : u)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // Only a to z change; other bytes stay as they are, and fromLatin1 maps each byte to one
    // character.
    return QString::fromLatin1(u.data(), static_cast<qsizetype>(u.size()));
}

std::optional<QString> find_resource(std::string_view type, std::string_view name) {
    if (name.empty() || type.empty()) return std::nullopt;
    const QString exact = QStringLiteral(":/") +
                          QString::fromLatin1(type.data(), static_cast<qsizetype>(type.size())) +
                          QLatin1Char('/') +
                          QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size()));
    if (QFile::exists(exact)) return exact;
    // Example: type "Wave" and name "Beep" are tried as ":/Wave/Beep" and then ":/WAVE/BEEP"; any
    // other mix of case is not found.
    const QString upper = QStringLiteral(":/") + upper_ascii(type) + QLatin1Char('/') + upper_ascii(name);
    if (QFile::exists(upper)) return upper;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> resource_name_from_path(std::string_view path) {
    constexpr std::string_view prefix = "RESOURCE://";
    if (path.size() < prefix.size()) return std::nullopt;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = path[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != prefix[i]) return std::nullopt;
    }
    return std::string(path.substr(prefix.size()));
}

bool program_resource_exists(std::string_view type, std::string_view name) {
    return find_resource(type, name).has_value();
}

std::optional<std::vector<unsigned char>> read_program_resource(std::string_view type,
                                                                std::string_view name) {
    const auto path = find_resource(type, name);
    if (!path) return std::nullopt;
    QFile f(*path);
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray bytes = f.readAll();
    return std::vector<unsigned char>(bytes.begin(), bytes.end());
}

std::optional<std::span<const unsigned char>> lock_program_resource(std::string_view type,
                                                                    std::string_view name) {
    const auto path = find_resource(type, name);
    if (!path) return std::nullopt;
    // Kept until program end: callers read the bytes through a memory file
    // that may outlive any one call.
    static std::mutex lock;
    // A std::map never moves its elements when others are added, and entries are never removed, so
    // every span handed out stays valid.
    static std::map<QString, QByteArray> locked;
    std::lock_guard guard(lock);
    auto it = locked.find(*path);
    if (it == locked.end()) {
        const QResource resource(*path);
        // An invalid resource is not stored, so a later call tries again.
        if (!resource.isValid()) return std::nullopt;
        // uncompressedData gives the plain bytes even for a resource stored compressed.
        it = locked.emplace(*path, resource.uncompressedData()).first;
    }
    const QByteArray& bytes = it->second;
    return std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(bytes.constData()),
                                          static_cast<size_t>(bytes.size()));
}

}  // namespace quelmo
