/*
 * Maps characters to masks of fourteen strokes plus a dot and a colon, and paints one display cell
 * from such a mask. segments_for folds accented and lower-case letters onto a printable-ASCII
 * table and returns 0 for anything it cannot show; paint_cell draws each shown stroke in the lit
 * or unlit colour and adds the dot and colon when lit. The seven_only flag restricts which strokes
 * are drawn.
 */
#include "app/widgets/led_font.h"

#include <QPainter>
#include <QPen>
#include <QString>
#include <array>

namespace quelmo::led {
namespace {

// Short aliases for the segment bits keep each table entry on one line; an entry is the OR of the
// strokes lit for its character, indexed by code minus 0x20.
constexpr std::uint16_t A = SegA, B = SegB, C = SegC, D = SegD, E = SegE, F = SegF, G1 = SegG1, G2 = SegG2,
                        H = SegH, I = SegI, J = SegJ, K = SegK, L = SegL, M = SegM, DP = SegDot,
                        CL = SegColon;

// Printable ASCII from blank (0x20) to tilde (0x7E); lower case is folded first.
constexpr std::array<std::uint16_t, 95> kAscii = {
    0,                                // ' '
    B | C | DP,                       // '!'
    F | I,                            // '"'
    B | C | D | G1 | G2 | I | L,      // '#'
    A | C | D | F | G1 | G2 | I | L,  // '$'
    C | F | G1 | G2 | J | K,          // '%'
    A | D | E | G1 | H | J | M,       // '&'
    I,                                // '\''
    J | M,                            // '('
    H | K,                            // ')'
    G1 | G2 | H | I | J | K | L | M,  // '*'
    G1 | G2 | I | L,                  // '+'
    K,                                // ','
    G1 | G2,                          // '-'
    DP,                               // '.'
    J | K,                            // '/'
    A | B | C | D | E | F | J | K,    // '0'
    B | C | J,                        // '1'
    A | B | D | E | G1 | G2,          // '2'
    A | B | C | D | G2,               // '3'
    B | C | F | G1 | G2,              // '4'
    A | C | D | F | G1 | G2,          // '5'
    A | C | D | E | F | G1 | G2,      // '6'
    A | B | C,                        // '7'
    A | B | C | D | E | F | G1 | G2,  // '8'
    A | B | C | D | F | G1 | G2,      // '9'
    CL,                               // ':'
    CL | K,                           // ';'
    J | M,                            // '<'
    D | G1 | G2,                      // '='
    H | K,                            // '>'
    A | B | G2 | L,                   // '?'
    A | B | D | E | F | G2 | I,       // '@'
    A | B | C | E | F | G1 | G2,      // 'A'
    A | B | C | D | G2 | I | L,       // 'B'
    A | D | E | F,                    // 'C'
    A | B | C | D | I | L,            // 'D'
    A | D | E | F | G1 | G2,          // 'E'
    A | E | F | G1,                   // 'F'
    A | C | D | E | F | G2,           // 'G'
    B | C | E | F | G1 | G2,          // 'H'
    A | D | I | L,                    // 'I'
    B | C | D | E,                    // 'J'
    E | F | G1 | J | M,               // 'K'
    D | E | F,                        // 'L'
    B | C | E | F | H | J,            // 'M'
    B | C | E | F | H | M,            // 'N'
    A | B | C | D | E | F,            // 'O'
    A | B | E | F | G1 | G2,          // 'P'
    A | B | C | D | E | F | M,        // 'Q'
    A | B | E | F | G1 | G2 | M,      // 'R'
    A | C | D | F | G1 | G2,          // 'S'
    A | I | L,                        // 'T'
    B | C | D | E | F,                // 'U'
    E | F | J | K,                    // 'V'
    B | C | E | F | K | M,            // 'W'
    H | J | K | M,                    // 'X'
    H | J | L,                        // 'Y'
    A | D | J | K,                    // 'Z'
    A | D | E | F,                    // '['
    H | M,                            // '\\'
    A | B | C | D,                    // ']'
    K | M,                            // '^'
    D,                                // '_'
    H,                                // '`'
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,  // 'a'..'m' are folded to upper case
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,                   // 'n'..'z'
    A | D | G1 | J | M,  // '{'
    I | L,               // '|'
    A | D | G2 | H | K,  // '}'
    G1 | G2,             // '~'
};

}  // namespace

std::uint16_t segments_for(QChar ch) {
    char16_t u = ch.unicode();
    if (u > 0x7E) {
        // Accented letters show as their base letter (é -> E).
        const QString decomposed = ch.decomposition();
        // A character above 0x7E with no decomposition, or whose base character is itself outside
        // ASCII, shows blank.
        if (decomposed.isEmpty()) return 0;
        u = decomposed.at(0).unicode();
        if (u > 0x7E) return 0;
    }
    // Folding happens before the lookup, so the table's entries for 'a' to 'z' are never read.
    if (u >= 'a' && u <= 'z') u = static_cast<char16_t>(u - 'a' + 'A');
    // Control characters light nothing; this also keeps the index, with u at most 0x7E, within 0
    // to 94.
    if (u < 0x20) return 0;
    return kAscii[u - 0x20];
}

void paint_cell(QPainter& p, const QRectF& cell, std::uint16_t lit_mask, const QColor& lit,
                const QColor& unlit, bool seven_only) {
    const qreal w = cell.width();
    const qreal h = cell.height();
    // The stroke frame is inset 1.5 pixels at top and left and 2.5 at bottom and right, leaving
    // room right of x1 for the dot. Example: a 10 by 16 cell at the origin gives x0 1.5, x1 7.5,
    // y0 1.5, y1 13.5, ym 7.5 and xm 4.5.
    const qreal x0 = cell.left() + 1.5;
    const qreal x1 = cell.left() + w - 2.5;
    const qreal y0 = cell.top() + 1.5;
    const qreal y1 = cell.top() + h - 2.5;
    const qreal ym = cell.top() + h / 2.0 - 0.5;
    const qreal xm = (x0 + x1) / 2.0;

    struct Stroke {
        std::uint16_t bit;
        QLineF line;
    };
    const Stroke strokes[] = {
        {SegA, {x0 + 1, y0, x1 - 1, y0}},           {SegB, {x1, y0 + 1, x1, ym - 1}},
        {SegC, {x1, ym + 1, x1, y1 - 1}},           {SegD, {x0 + 1, y1, x1 - 1, y1}},
        {SegE, {x0, ym + 1, x0, y1 - 1}},           {SegF, {x0, y0 + 1, x0, ym - 1}},
        {SegG1, {x0 + 1, ym, xm - 0.5, ym}},        {SegG2, {xm + 0.5, ym, x1 - 1, ym}},
        {SegH, {x0 + 1, y0 + 1, xm - 0.5, ym - 1}}, {SegI, {xm, y0 + 1, xm, ym - 1}},
        {SegJ, {x1 - 1, y0 + 1, xm + 0.5, ym - 1}}, {SegK, {xm - 0.5, ym + 1, x0 + 1, y1 - 1}},
        {SegL, {xm, ym + 1, xm, y1 - 1}},           {SegM, {xm + 0.5, ym + 1, x1 - 1, y1 - 1}},
    };
    const std::uint16_t shown = seven_only ? kSevenSegments : kAllSegments;
    // save and restore leave the caller's pen, brush and antialiasing setting as they were.
    p.save();
    p.setRenderHint(QPainter::Antialiasing, true);
    const qreal pen_width = w < 9 ? 1.2 : 1.5;
    for (const Stroke& s : strokes) {
        // Strokes outside the shown mask are skipped entirely, not drawn unlit.
        if (!(shown & s.bit)) continue;
        const bool on = (lit_mask & s.bit) != 0;
        // Every shown stroke is drawn, in the unlit colour when its bit is clear, so the full
        // segment pattern stays visible behind the lit ones.
        p.setPen(QPen(on ? lit : unlit, pen_width, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(s.line);
    }
    p.setPen(Qt::NoPen);
    // Unlike strokes, the dot and colon are drawn only when lit and are not limited by seven_only.
    if (lit_mask & SegDot) {
        p.setBrush(lit);
        p.drawEllipse(QPointF(x1 + 1.2, y1), 0.9, 0.9);
    }
    if (lit_mask & SegColon) {
        p.setBrush(lit);
        p.drawEllipse(QPointF(xm, ym - 2.5), 0.9, 0.9);
        p.drawEllipse(QPointF(xm, ym + 2.5), 0.9, 0.9);
    }
    p.restore();
}

}  // namespace quelmo::led
