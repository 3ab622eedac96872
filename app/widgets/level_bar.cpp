/*
 * Shows a level as lit segments, fed either directly or from PCM slices. refreshPcm takes the
 * largest absolute sample of the chosen channel and turns it into a percent with
 * percentForAmplitude. It then decays or renews the held peak using now() and passes both values
 * to setLevel, which clamps them and repaints. A bytesPerRefresh() of 0 makes refreshPcm ignore
 * data, and setPcmFormat clears the level and the peak hold. paintEvent colours each segment by
 * the zone of the percent it stands for.
 */
#include "app/widgets/level_bar.h"

#include <QElapsedTimer>
#include <QPainter>
#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace quelmo {
namespace {

// One clock is shared by every bar; it starts on first use and counts milliseconds from then.
QElapsedTimer& steady() {
    static QElapsedTimer t = [] {
        QElapsedTimer e;
        e.start();
        return e;
    }();
    return t;
}

}  // namespace

LevelBar::LevelBar(QWidget* parent) : QWidget(parent) {
    resize(sizeHint());
}

void LevelBar::setLevel(int value, int peak) {
    value = std::clamp(value, 0, 100);
    peak = std::clamp(peak, 0, 100);
    // An unchanged pair skips the repaint.
    if (value == level_ && peak == peak_) return;
    level_ = value;
    peak_ = peak;
    update();
}

void LevelBar::setPoints(int point1, int point2) {
    point1_ = std::clamp(point1, 0, 100);
    // point2 never falls below point1: setPoints(90, 80) gives 90 and 90, so the second zone is
    // empty.
    point2_ = std::clamp(point2, point1_, 100);
    update();
}

LevelBar::Zone LevelBar::zoneOf(int percent) const {
    // Third is tested first, so a percent at or above both points falls in Third.
    if (percent >= point2_) return Zone::Third;
    if (percent >= point1_) return Zone::Second;
    return Zone::Bar;
}

void LevelBar::setBarColor(const QColor& c) {
    bar_ = c;
    update();
}
void LevelBar::setSecondColor(const QColor& c) {
    second_ = c;
    update();
}
void LevelBar::setThirdColor(const QColor& c) {
    third_ = c;
    update();
}
void LevelBar::setBackgroundColor(const QColor& c) {
    background_ = c;
    update();
}

QColor LevelBar::colorOf(Zone z) const {
    switch (z) {
        case Zone::Second:
            return second_;
        case Zone::Third:
            return third_;
        case Zone::Bar:
            break;
    }
    return bar_;
}

void LevelBar::setPcmFormat(int bits_per_sample, int channels) {
    bits_ = bits_per_sample;
    channels_ = channels;
    resetData();
}

void LevelBar::setPcmWaveFormat(const mm::WAVEFORMATEX* format) {
    if (!format || format->wFormatTag != mm::WAVE_FORMAT_PCM)
        setPcmFormat(0, 0);
    else
        setPcmFormat(format->wBitsPerSample, format->nChannels);
}

int LevelBar::bytesPerRefresh() const {
    if ((bits_ != 8 && bits_ != 16) || (channels_ != 1 && channels_ != 2)) return 0;
    // 16 bits, 2 channels and 50 samples give 2 x 2 x 50 = 200 bytes.
    return bits_ / 8 * channels_ * samples_;
}

int LevelBar::percentForAmplitude(int amplitude, int full_scale) {
    if (full_scale <= 0 || amplitude <= 0) return 0;
    if (amplitude >= full_scale) return 100;
    // An amplitude of 3277 out of 32768 is about -20 dB, which gives 100 x (1 - 20/60) ≈ 66.7 and
    // rounds to 67. Anything below -60 dB clamps to 0.
    const double db = 20.0 * std::log10(static_cast<double>(amplitude) / full_scale);
    const double pct = 100.0 * (1.0 + db / kRangeDb);
    return std::clamp(static_cast<int>(std::lround(pct)), 0, 100);
}

qint64 LevelBar::now() const {
    // An injected clock takes the place of the shared one.
    return clock_ ? clock_() : steady().elapsed();
}

void LevelBar::refreshPcm(const std::uint8_t* data) {
    const int bytes = bytesPerRefresh();
    if (!data || bytes == 0) return;
    // Which samples of a frame this bar looks at.
    int first = 0, step = 1;
    if (channels_ == 2 && channel_ != Channel::Both) {
        step = 2;
        first = channel_ == Channel::Right ? 1 : 0;
    }
    int amplitude = 0;
    const int count = samples_ * channels_;
    for (int i = first; i < count; i += step) {
        int a;
        if (bits_ == 8) {
            // 8-bit samples are unsigned and centred on 128; multiplying by 256 puts them on the
            // 16-bit scale, so a byte of 0 gives 32768, which is 100%.
            a = std::abs(static_cast<int>(data[i]) - 128) * 256;
        } else {
            // Samples are little-endian pairs, read as signed; -32768 gives 32768, which is 100%.
            const auto lo = data[2 * i];
            const auto hi = data[2 * i + 1];
            a = std::abs(
                static_cast<int>(static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)))));
        }
        amplitude = std::max(amplitude, a);
    }
    const int value = percentForAmplitude(amplitude, 32768);

    // Peak mark: held for a second, then falling steadily, never below the level.
    const qint64 t = now();
    double decayed = held_peak_;
    const qint64 since = t - held_since_;
    // With a held peak of 80 and 1500 ms since, the mark is 80 - 60 x 500/1000 = 50.
    if (since > kPeakHoldMs)
        decayed -= kPeakFallPerSecond * static_cast<double>(since - kPeakHoldMs) / 1000.0;
    // A level at or above the decayed mark restarts the hold from this moment.
    if (value >= decayed) {
        held_peak_ = value;
        held_since_ = t;
        decayed = value;
    }
    setLevel(value, static_cast<int>(std::max(0.0, decayed)));
}

void LevelBar::resetData() {
    held_peak_ = 0;
    // Restarting the hold time here means old timing cannot decay the next peak at once.
    held_since_ = now();
    setLevel(0, 0);
}

void LevelBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), background_);
    // Each segment takes 3 pixels, so a width of 120 gives 40 segments.
    const int segments = std::max(1, width() / kSegmentPitch);
    // The peak segment is ceil(peak x segments / 100) - 1: a peak of 50 over 40 segments gives 19.
    const int peak_segment = peak_ > 0 ? (peak_ * segments + 99) / 100 - 1 : -1;
    for (int s = 0; s < segments; ++s) {
        // The level a segment stands for: its upper edge, in percent.
        const int pct = (s + 1) * 100 / segments;
        const QColor c = colorOf(zoneOf(pct));
        // The first segment lights for any level above 0, even one below its own percent.
        const bool on = pct <= level_ || (level_ > 0 && s == 0) || s == peak_segment;
        // Unlit segments use a darkened shade of their zone colour.
        p.fillRect(QRect(s * kSegmentPitch, 0, kSegmentPitch - 1, height()), on ? c : c.darker(400));
    }
}

}  // namespace quelmo
