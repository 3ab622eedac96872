// Level bar: a horizontal row of LED segments that shows an output level of
// 0..100 percent, with a peak mark. Segments below Point1 are drawn in the bar
// colour, from Point1 in the second colour, from Point2 in the third colour;
// unlit segments in a dim shade of their colour.
//
// Two ways to feed it, both on the user-interface thread:
//  - setLevel(value, peak) with percentages the caller worked out;
//  - the PCM display operations the connector uses: setPcmFormat(bits,
//    channels), refreshPcm(slice of bytesPerRefresh() bytes), resetData().
//    The bar then takes the peak of its channel over Samples frames, on a
//    logarithmic scale of 60 dB, and holds the peak mark for a while.
//
// User-interface thread only.
#pragma once

#include <QColor>
#include <QWidget>
#include <cstdint>
#include <functional>

#include "platform/mmsystem.h"

namespace quelmo {

class LevelBar : public QWidget {
    Q_OBJECT
  public:
    enum class Channel { Left, Right, Both };
    enum class Zone { Bar, Second, Third };

    static constexpr int kDefaultSamples = 50;
    static constexpr int kSegmentPitch = 3;  // 2 pixels lit, 1 pixel gap
    static constexpr double kRangeDb = 60.0;
    static constexpr qint64 kPeakHoldMs = 1000;
    static constexpr double kPeakFallPerSecond = 60.0;  // percent per second after the hold

    explicit LevelBar(QWidget* parent = nullptr);

    // Direct feed: both in percent, brought into 0..100.
    void setLevel(int value, int peak);
    int level() const { return level_; }
    int peak() const { return peak_; }

    int point1() const { return point1_; }
    int point2() const { return point2_; }
    void setPoints(int point1, int point2);
    // The colour band a level in percent falls in.
    Zone zoneOf(int percent) const;

    QColor barColor() const { return bar_; }
    void setBarColor(const QColor& c);
    QColor secondColor() const { return second_; }
    void setSecondColor(const QColor& c);
    QColor thirdColor() const { return third_; }
    void setThirdColor(const QColor& c);
    QColor backgroundColor() const { return background_; }
    void setBackgroundColor(const QColor& c);

    // --- PCM display operations ---
    Channel channel() const { return channel_; }
    void setChannel(Channel c) { channel_ = c; }
    int samples() const { return samples_; }
    void setSamples(int n) { samples_ = n < 1 ? 1 : n; }
    // 8 or 16 bits, 1 or 2 channels; anything else makes the bar ignore data.
    void setPcmFormat(int bits_per_sample, int channels);
    // The same from a wave format; a format that is not PCM (or null) is ignored data.
    void setPcmWaveFormat(const mm::WAVEFORMATEX* format);
    // Bytes of one slice: bytes per sample x channels x samples.
    int bytesPerRefresh() const;
    // Shows one slice of bytesPerRefresh() bytes of PCM in the set format.
    void refreshPcm(const std::uint8_t* data);
    // Clears the bar and its peak mark.
    void resetData();

    // Percent on the bar for a peak amplitude (0..full_scale) on the 60 dB scale.
    static int percentForAmplitude(int amplitude, int full_scale);

    // Tests inject a clock for the peak hold (milliseconds, monotonic).
    void setClock(std::function<qint64()> clock) { clock_ = std::move(clock); }

    QSize sizeHint() const override { return {120, 5}; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QColor colorOf(Zone z) const;
    qint64 now() const;

    int level_ = 0;
    int peak_ = 0;
    int point1_ = 85;
    int point2_ = 90;
    QColor bar_{0, 255, 0};
    QColor second_{255, 255, 0};
    QColor third_{255, 0, 0};
    QColor background_{0, 0, 0};

    Channel channel_ = Channel::Left;
    int samples_ = kDefaultSamples;
    int bits_ = 16;
    int channels_ = 2;
    double held_peak_ = 0;  // percent
    qint64 held_since_ = 0;
    std::function<qint64()> clock_;
};

}  // namespace quelmo
