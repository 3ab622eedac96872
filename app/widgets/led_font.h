// The segment font of the LED widgets: every character is drawn from up to
// fourteen strokes plus a dot and a colon, lit or unlit, inside one cell.
// Pure painting helpers; user-interface thread only (they take a QPainter).
#pragma once

#include <QChar>
#include <QColor>
#include <QRectF>
#include <cstdint>

class QPainter;

namespace quelmo::led {

enum Segment : std::uint16_t {
    SegA = 1u << 0,   // top
    SegB = 1u << 1,   // upper right
    SegC = 1u << 2,   // lower right
    SegD = 1u << 3,   // bottom
    SegE = 1u << 4,   // lower left
    SegF = 1u << 5,   // upper left
    SegG1 = 1u << 6,  // middle, left half
    SegG2 = 1u << 7,  // middle, right half
    SegH = 1u << 8,   // diagonal from the upper left corner to the centre
    SegI = 1u << 9,   // upper centre stroke
    SegJ = 1u << 10,  // diagonal from the upper right corner to the centre
    SegK = 1u << 11,  // diagonal from the centre to the lower left corner
    SegL = 1u << 12,  // lower centre stroke
    SegM = 1u << 13,  // diagonal from the centre to the lower right corner
    SegDot = 1u << 14,
    SegColon = 1u << 15,
};

constexpr std::uint16_t kSevenSegments = SegA | SegB | SegC | SegD | SegE | SegF | SegG1 | SegG2;
constexpr std::uint16_t kAllSegments = 0x3FFF;  // every stroke, without dot and colon

// The strokes of a character. Lower case shows as upper case, accented letters
// as their base letter; a character the font cannot show is blank (0).
std::uint16_t segments_for(QChar ch);

// Draws one character cell: the lit strokes in `lit`, the other strokes of the
// fourteen (or of the seven when `seven_only`) in `unlit`.
void paint_cell(QPainter& p, const QRectF& cell, std::uint16_t lit_mask, const QColor& lit,
                const QColor& unlit, bool seven_only = false);

}  // namespace quelmo::led
