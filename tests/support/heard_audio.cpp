#include "tests/support/heard_audio.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <random>
#include <unordered_map>
#include <utility>

namespace quelmo::fixtures {

namespace {

constexpr uint64_t kBase = 0x100000001b3ull;

using Frames = std::vector<uint64_t>;

Frames frames_of(const std::vector<int16_t>& s, int channels) {
    const auto c = static_cast<size_t>(channels);
    Frames f(s.size() / c);
    for (size_t i = 0; i < f.size(); ++i) {
        uint64_t v = 0;
        for (size_t k = 0; k < c; ++k) v = (v << 16) | static_cast<uint16_t>(s[i * c + k]);
        f[i] = v;
    }
    return f;
}

uint64_t power(uint64_t b, size_t n) {
    uint64_t r = 1;
    while (n--) r *= b;
    return r;
}

struct Place {
    int ref;
    size_t pos;
};

}  // namespace

std::vector<HeardPiece> locate_heard(const std::vector<int16_t>& recording,
                                     const std::vector<std::vector<int16_t>>& references, int channels,
                                     size_t probe) {
    const Frames rec = frames_of(recording, channels);
    std::vector<Frames> refs;
    for (const auto& r : references) refs.push_back(frames_of(r, channels));
    const uint64_t top = power(kBase, probe - 1);

    // Every window of every reference, by its rolling hash.
    std::unordered_multimap<uint64_t, Place> index;
    for (size_t ri = 0; ri < refs.size(); ++ri) {
        const Frames& f = refs[ri];
        if (f.size() < probe) continue;
        index.reserve(index.size() + f.size());
        uint64_t h = 0;
        for (size_t i = 0; i < probe; ++i) h = h * kBase + f[i];
        for (size_t i = 0;; ++i) {
            index.emplace(h, Place{static_cast<int>(ri), i});
            if (i + probe >= f.size()) break;
            h = (h - f[i] * top) * kBase + f[i + probe];
        }
    }

    std::vector<HeardPiece> out;
    const auto add_other = [&](size_t at, size_t n) {
        if (!out.empty() && out.back().kind == HeardPiece::Kind::Other &&
            out.back().at + out.back().frames == at)
            out.back().frames += n;
        else
            out.push_back(HeardPiece{HeardPiece::Kind::Other, -1, at, 0, n});
    };
    size_t r = 0;
    while (r < rec.size()) {
        // Silence: a run of zero frames at least as long as a probe.
        size_t z = r;
        while (z < rec.size() && rec[z] == 0) ++z;
        if (z - r >= probe || (z == rec.size() && z > r)) {
            out.push_back(HeardPiece{HeardPiece::Kind::Silence, -1, r, 0, z - r});
            r = z;
            continue;
        }
        bool found = false;
        if (r + probe <= rec.size()) {
            uint64_t h = 0;
            for (size_t i = 0; i < probe; ++i) h = h * kBase + rec[r + i];
            auto [lo, hi] = index.equal_range(h);
            // Among equal windows, the one that goes on from the piece before.
            const HeardPiece* prev = out.empty() ? nullptr : &out.back();
            std::optional<Place> best;
            for (auto it = lo; it != hi; ++it) {
                const Place& p = it->second;
                const Frames& f = refs[static_cast<size_t>(p.ref)];
                bool same = true;
                for (size_t i = 0; i < probe && same; ++i) same = f[p.pos + i] == rec[r + i];
                if (!same) continue;
                if (!best || (prev && prev->kind == HeardPiece::Kind::Audio && prev->ref == p.ref &&
                              prev->end() == p.pos))
                    best = p;
            }
            if (best) {
                const Frames& f = refs[static_cast<size_t>(best->ref)];
                size_t n = probe;
                while (r + n < rec.size() && best->pos + n < f.size() && rec[r + n] == f[best->pos + n]) ++n;
                out.push_back(HeardPiece{HeardPiece::Kind::Audio, best->ref, r, best->pos, n});
                r += n;
                found = true;
            }
        }
        if (!found) {
            add_other(r, 1);
            ++r;
        }
    }
    return out;
}

namespace {

// The road a cart's decoder took: the spans of its coded stream it decoded,
// the last one open to the reference's end, and, once it has jumped, the
// audio it made of them (before a jump that is the reference itself).
struct Road {
    int ref = -1;
    std::vector<RoadSpan> spans;
    size_t last_start = 0;  // the frame of the road where the last span starts
    std::vector<int16_t> audio;

    // The frame of the road that plays frame `r` of the last span.
    size_t at(size_t r) const { return last_start + (r - spans.back().from); }
};

// The recording frames of the sound of pieces [i, j) (their "other" frames, in
// order, the silence among them left out).
std::vector<size_t> sound_frames(const std::vector<HeardPiece>& pieces, size_t i, size_t j) {
    std::vector<size_t> at;
    for (size_t k = i; k < j; ++k)
        if (pieces[k].kind == HeardPiece::Kind::Other)
            for (size_t f = 0; f < pieces[k].frames; ++f) at.push_back(pieces[k].at + f);
    return at;
}

// Whether recording frames `at`, then the `n` frames from `tail` on, are the
// road's audio from its frame `from` on, sample for sample.
bool on_road(const std::vector<size_t>& at, size_t tail, size_t n, const std::vector<int16_t>& recording,
             const std::vector<int16_t>& audio, size_t from, size_t channels) {
    if ((from + at.size() + n) * channels > audio.size()) return false;
    const auto same = [&](size_t rec, size_t road) {
        return std::equal(recording.begin() + static_cast<long>(rec * channels),
                          recording.begin() + static_cast<long>((rec + 1) * channels),
                          audio.begin() + static_cast<long>(road * channels));
    };
    for (size_t f = 0; f < at.size(); ++f)
        if (!same(at[f], from + f)) return false;
    for (size_t f = 0; f < n; ++f)
        if (!same(tail + f, from + at.size() + f)) return false;
    return true;
}

// Joins `p` to the last piece of `out` when it goes on exactly from it.
void append(std::vector<HeardPiece>& out, const HeardPiece& p) {
    if (p.kind == HeardPiece::Kind::Audio && !out.empty()) {
        HeardPiece& b = out.back();
        if (b.kind == HeardPiece::Kind::Audio && b.ref == p.ref && b.end() == p.from && b.until() == p.at) {
            b.frames += p.frames;
            b.gaps += p.gaps;
            return;
        }
    }
    out.push_back(p);
}

std::pair<size_t, size_t> without_outer_silence(const std::vector<HeardPiece>& pieces) {
    size_t first = 0, last = pieces.size();
    while (first < last && pieces[first].kind == HeardPiece::Kind::Silence) ++first;
    while (last > first && pieces[last - 1].kind == HeardPiece::Kind::Silence) --last;
    return {first, last};
}

}  // namespace

std::vector<HeardPiece> heard_between(const std::vector<HeardPiece>& pieces) {
    const auto [first, last] = without_outer_silence(pieces);
    std::vector<HeardPiece> out;
    for (size_t i = first; i < last; ++i) append(out, pieces[i]);
    return out;
}

std::vector<HeardPiece> heard_between(const std::vector<HeardPiece>& pieces,
                                      const std::vector<int16_t>& recording,
                                      const std::vector<std::vector<int16_t>>& references, int channels,
                                      const Settling& settling) {
    const auto [first, last] = without_outer_silence(pieces);
    const auto c = static_cast<size_t>(channels);
    const size_t buffer = std::max<size_t>(settling.buffer, 1);
    // The boundaries tried after where the exact audio ended: more than an
    // output queue holds.
    constexpr size_t kBoundaries = 16;
    std::vector<HeardPiece> out;
    size_t jumps = 0;
    Road road;
    // The recording frame up to which the last jump may still be settling.
    std::optional<size_t> settling_until;
    for (size_t i = first; i < last; ++i) {
        HeardPiece p = pieces[i];
        // A cart's decoder starts at its first frame.
        if (p.kind == HeardPiece::Kind::Audio && p.ref != road.ref) road = Road{p.ref, {{0, 0}}, 0, {}};
        HeardPiece* before = out.empty() ? nullptr : &out.back();
        if (settling.decode && p.kind == HeardPiece::Kind::Other && before &&
            before->kind == HeardPiece::Kind::Audio && before->ref == road.ref && before->until() == p.at) {
            // Other sound, with any short silence in it, right before audio.
            // The silence is a gap in the stream (a starved server), not
            // frames of the road: only the sound counts on along it.
            size_t j = i, n = 0, sound = 0;
            while (j < last && pieces[j].kind != HeardPiece::Kind::Audio &&
                   n + pieces[j].frames <= settling.frames) {
                if (pieces[j].kind == HeardPiece::Kind::Other) sound += pieces[j].frames;
                n += pieces[j++].frames;
            }
            const HeardPiece* next = j < last && j > i ? &pieces[j] : nullptr;
            if (next && next->kind == HeardPiece::Kind::Audio && next->ref == before->ref &&
                next->from >= sound && before->end() >= road.spans.back().from) {
                const auto ref = static_cast<size_t>(before->ref);
                const size_t ref_frames = references[ref].size() / c;
                const std::vector<size_t> at = sound_frames(pieces, i, j);
                const size_t end_at = road.at(before->end());
                std::optional<size_t> back;  // frames of `before` that were already the new road
                if (before->end() + sound == next->from) {
                    // Goes on from the audio before: a late frame of the last jump.
                    if (!road.audio.empty() && settling_until && next->at <= *settling_until &&
                        on_road(at, next->at, next->frames, recording, road.audio, end_at, c))
                        back = 0;
                } else if (jumps < settling.jumps) {
                    // The boundary at or before where the exact audio ended
                    // (a few frames of the new road may equal the old one's),
                    // then those after it (the old road may still have been
                    // settling from a jump before).
                    std::vector<size_t> boundaries{end_at / buffer * buffer};
                    for (size_t k = 1; k <= kBoundaries; ++k)
                        boundaries.push_back((end_at / buffer + k) * buffer);
                    for (const size_t boundary : boundaries) {
                        if (boundary < road.last_start) continue;
                        // Frames of `before` already on the new road, or of
                        // the sound after it still on the old one.
                        const size_t tail = end_at > boundary ? end_at - boundary : 0;
                        const size_t ahead = boundary > end_at ? boundary - end_at : 0;
                        if (tail >= before->frames || ahead >= sound || next->from + ahead < sound + tail)
                            continue;
                        const size_t landed = next->from + ahead - sound - tail;
                        if (landed >= ref_frames) continue;
                        std::vector<RoadSpan> spans = road.spans;
                        spans.back().frames = boundary - road.last_start;
                        spans.push_back(RoadSpan{landed, ref_frames - landed});
                        std::vector<int16_t> audio = settling.decode(before->ref, spans);
                        // Up to the boundary the new road is the old one.
                        std::vector<size_t> heard;
                        for (size_t f = before->until() - tail; f < before->until(); ++f) heard.push_back(f);
                        heard.insert(heard.end(), at.begin(), at.end());
                        if (!on_road(heard, next->at, next->frames, recording, audio, end_at - tail, c))
                            continue;
                        road.spans = std::move(spans);
                        road.last_start = boundary;
                        road.audio = std::move(audio);
                        ++jumps;
                        if (tail) {
                            back = tail;
                            settling_until = p.at - tail + settling.frames;
                        } else {
                            // The old road's last frames go with the audio
                            // before, the silence among them as its gaps.
                            const size_t to = at[ahead];
                            before->frames += ahead;
                            before->gaps += to - p.at - ahead;
                            n -= to - p.at;
                            sound -= ahead;
                            back = 0;
                            settling_until = to + settling.frames;
                        }
                        break;
                    }
                }
                if (back) {
                    HeardPiece f = *next;
                    before->frames -= *back;
                    f.at -= n + *back;
                    f.from -= sound + *back;
                    f.frames += sound + *back;
                    f.gaps += n - sound;
                    p = f;
                    i = j;
                }
            }
        }
        append(out, p);
    }
    return out;
}

std::vector<HeardPiece> bridge_gaps(const std::vector<HeardPiece>& pieces, size_t gap, size_t* bridged) {
    std::vector<HeardPiece> out;
    size_t n = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
        const HeardPiece& p = pieces[i];
        if (p.kind == HeardPiece::Kind::Silence && p.frames <= gap && !out.empty() && i + 1 < pieces.size()) {
            const HeardPiece& b = out.back();
            const HeardPiece& a = pieces[i + 1];
            if (b.kind == HeardPiece::Kind::Audio && a.kind == HeardPiece::Kind::Audio && a.ref == b.ref &&
                a.from == b.end()) {
                out.back().frames += a.frames;
                out.back().gaps += p.frames + a.gaps;
                ++n;
                ++i;
                continue;
            }
        }
        out.push_back(p);
    }
    if (bridged) *bridged = n;
    return out;
}

std::vector<HeardGap> left_out_gaps(const std::vector<HeardPiece>& located,
                                    const std::vector<HeardPiece>& heard) {
    std::vector<HeardGap> out;
    size_t h = 0;
    for (const auto& p : located) {
        if (p.kind != HeardPiece::Kind::Silence) continue;
        while (h < heard.size() && heard[h].until() <= p.at) ++h;
        if (h < heard.size() && heard[h].kind == HeardPiece::Kind::Audio && heard[h].at < p.at &&
            p.at + p.frames < heard[h].until())
            out.push_back(HeardGap{p.at, p.frames});
    }
    return out;
}

std::string gaps_beyond(const std::vector<HeardGap>& gaps, const GapLimits& limits, int rate) {
    size_t total = 0, longest = 0;
    for (const auto& g : gaps) {
        total += g.frames;
        longest = std::max(longest, g.frames);
    }
    std::string why;
    char line[160];
    const double r = rate;
    if (gaps.size() > limits.count) {
        std::snprintf(line, sizeof line, "%zu gaps, more than %zu\n", gaps.size(), limits.count);
        why += line;
    }
    if (longest > limits.longest) {
        std::snprintf(line, sizeof line, "a gap of %.4f s, longer than %.4f s\n", longest / r,
                      limits.longest / r);
        why += line;
    }
    if (total > limits.total) {
        std::snprintf(line, sizeof line, "gaps of %.4f s in all, more than %.4f s\n", total / r,
                      limits.total / r);
        why += line;
    }
    return why;
}

std::string gaps_judged(const std::vector<HeardGap>& gaps, const WriterRun& run, const GapLimits& limits,
                        int rate) {
    if (gaps.empty()) return {};
    char line[200];
    std::string why;
    if (!run.clean()) {
        std::snprintf(line, sizeof line,
                      "%zu silence(s) inside a cart's audio, in a run where the writer fed %llu frames of "
                      "silence between buffers and had %llu underrun(s)\n",
                      gaps.size(), static_cast<unsigned long long>(run.silence_between),
                      static_cast<unsigned long long>(run.underruns));
        why = line;
    } else {
        why = gaps_beyond(gaps, limits, rate);
    }
    return why.empty() ? why : why + describe(gaps, rate);
}

std::string describe(const std::vector<HeardGap>& gaps, int rate) {
    std::string s;
    char line[160];
    for (const auto& g : gaps) {
        std::snprintf(line, sizeof line, "  at %8.4f s: gap of %8.4f s (%zu frames)\n", g.at / double(rate),
                      g.frames / double(rate), g.frames);
        s += line;
    }
    return s;
}

size_t first_sound(const std::vector<int16_t>& audio, int channels) {
    const auto c = static_cast<size_t>(channels);
    for (size_t i = 0; i < audio.size(); ++i)
        if (audio[i] != 0) return i / c;
    return audio.size() / c;
}

std::string describe(const std::vector<HeardPiece>& pieces, int rate) {
    std::string s;
    char line[160];
    const double r = rate;
    for (const auto& p : pieces) {
        switch (p.kind) {
            case HeardPiece::Kind::Audio:
                std::snprintf(line, sizeof line,
                              "  at %8.4f s: reference %d from %8.4f to %8.4f s (%zu frames)", p.at / r,
                              p.ref, p.from / r, p.end() / r, p.frames);
                s += line;
                if (p.gaps)
                    std::snprintf(line, sizeof line, ", with gaps of %zu frames\n", p.gaps);
                else
                    std::snprintf(line, sizeof line, "\n");
                break;
            case HeardPiece::Kind::Silence:
                std::snprintf(line, sizeof line, "  at %8.4f s: silence %8.4f s (%zu frames)\n", p.at / r,
                              p.frames / r, p.frames);
                break;
            case HeardPiece::Kind::Other:
                std::snprintf(line, sizeof line, "  at %8.4f s: other sound %8.4f s (%zu frames)\n", p.at / r,
                              p.frames / r, p.frames);
                break;
        }
        s += line;
    }
    return s;
}

std::vector<int16_t> noise_pcm(size_t frames, int channels, uint32_t seed, double amplitude) {
    std::mt19937 gen(seed);
    const int peak = static_cast<int>(32767 * amplitude);
    std::uniform_int_distribution<int> d(-peak, peak);
    std::vector<int16_t> out(frames * static_cast<size_t>(channels));
    for (auto& v : out) {
        int x = d(gen);
        if (x == 0) x = 1;
        v = static_cast<int16_t>(x);
    }
    return out;
}

std::vector<uint8_t> big_endian_bytes(const std::vector<int16_t>& samples) {
    std::vector<uint8_t> out(samples.size() * 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        const auto u = static_cast<uint16_t>(samples[i]);
        out[2 * i] = static_cast<uint8_t>(u >> 8);
        out[2 * i + 1] = static_cast<uint8_t>(u & 0xFF);
    }
    return out;
}

}  // namespace quelmo::fixtures
