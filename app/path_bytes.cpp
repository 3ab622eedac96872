/*
 * Maps path bytes to a QString and back without losing bytes that are not UTF-8. Well-formed UTF-8
 * decodes to its characters. Every other byte from 0x80 up becomes the lone low surrogate 0xDC00
 * plus the byte, and pathBytes turns that back into the same byte, so pathBytes(pathFromBytes(b))
 * equals b. pathDisplayText re-reads those bytes as UTF-8 to show them to the operator.
 */
#include "app/path_bytes.h"

#include <cstdint>

namespace quelmo {

namespace {

// Lone low surrogates that stand for the bytes 0x80 to 0xFF.
constexpr char16_t kEscapeBase = 0xDC00;
// Only bytes 0x80 to 0xFF are escaped, so only this part of the low-surrogate range carries one.
constexpr char16_t kFirstEscape = 0xDC80;
constexpr char16_t kLastEscape = 0xDCFF;

// The code point of the UTF-8 sequence at `at` and its length; 0 for a
// sequence that is not UTF-8 (overlong, a surrogate, past U+10FFFF, cut short).
std::size_t decodeOne(std::string_view b, std::size_t at, char32_t& cp) {
    const auto lead = static_cast<uint8_t>(b[at]);
    std::size_t len = 0;
    char32_t min = 0;
    // C0 and C1 could only start overlong forms, F5 and up lie past U+10FFFF, and the continuation
    // bytes 80 to BF cannot lead.
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2;
        cp = lead & 0x1Fu;
        min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3;
        cp = lead & 0x0Fu;
        min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4;
        cp = lead & 0x07u;
        min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the input is refused, and its bytes are then escaped one by
    // one.
    if (b.size() - at < len) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto c = static_cast<uint8_t>(b[at + k]);
        if ((c & 0xC0u) != 0x80u) return 0;
        // "é" is C3 A9: cp starts at 3, then (3 << 6) | 0x29 = 0xE9.
        cp = (cp << 6) | (c & 0x3Fu);
    }
    // E0 80 80 decodes to 0, under the 0x800 minimum, so overlong forms are refused; ED A0 80
    // would be the surrogate D800.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

QString pathFromBytes(std::string_view b) {
    QString out;
    out.reserve(static_cast<qsizetype>(b.size()));
    std::size_t i = 0;
    while (i < b.size()) {
        const auto c = static_cast<uint8_t>(b[i]);
        if (c < 0x80) {
            out += QChar(char16_t(c));
            ++i;
            continue;
        }
        char32_t cp = 0;
        const std::size_t len = decodeOne(b, i, cp);
        if (len == 0) {
            // A lone 0xFF becomes U+DCFF.
            out += QChar(char16_t(kEscapeBase + c));
            ++i;
            continue;
        }
        if (QChar::requiresSurrogates(cp)) {
            out += QChar(QChar::highSurrogate(cp));
            out += QChar(QChar::lowSurrogate(cp));
        } else {
            out += QChar(char16_t(cp));
        }
        i += len;
    }
    return out;
}

std::string pathBytes(const QString& path) {
    std::string out;
    out.reserve(static_cast<std::size_t>(path.size()));
    for (qsizetype i = 0; i < path.size(); ++i) {
        const char16_t u = path.at(i).unicode();
        // A pair first: its low half may lie in the escapes' range.
        if (QChar::isHighSurrogate(u) && i + 1 < path.size() &&
            QChar::isLowSurrogate(path.at(i + 1).unicode())) {
            appendUtf8(out, QChar::surrogateToUcs4(u, path.at(i + 1).unicode()));
            ++i;
        } else if (u >= kFirstEscape && u <= kLastEscape) {
            out.push_back(static_cast<char>(u - kEscapeBase));
        } else if (QChar::isSurrogate(u)) {
            appendUtf8(out, 0xFFFD);
        } else {
            appendUtf8(out, u);
        }
    }
    return out;
}

QString pathDisplayText(const QString& path) {
    const std::string bytes = pathBytes(path);
    // Escaped bytes are invalid UTF-8 here, so fromUtf8 shows them as replacement characters.
    return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

}  // namespace quelmo
