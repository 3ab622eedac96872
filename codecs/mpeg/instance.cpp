// The decoder instance (see instance.h).
#include "codecs/mpeg/instance.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "codecs/mpeg/frame_header.h"
#include "codecs/mpeg/header_walk.h"

namespace codecs::mpeg {

Instance::~Instance() {
    close_stream();
    if (mh_) mpg123_delete(mh_);
}

int Instance::init() {
    int err = MPG123_OK;
    mh_ = mpg123_new(nullptr, &err);
    if (!mh_) return err == MPG123_OUT_OF_MEM ? MPEG_ERR_MEMORY : MPEG_ERR_DECODER;
    // Files joined end to end play whole, past the frame count of the
    // first one's Info frame; decode_frame() and check_frames() end the
    // stream where its layer, rate or channel count change instead.
    mpg123_param(mh_, MPG123_ADD_FLAGS, MPG123_QUIET, 0.0);
    // Frame-exact output: no gapless trimming, no resampling.
    mpg123_param(mh_, MPG123_REMOVE_FLAGS, MPG123_GAPLESS | MPG123_AUTO_RESAMPLE, 0.0);
    // seek_open() decodes the frames before a target itself, each checked.
    // With one frame of its own, a seek leaves libmpg123 on the frame
    // before the target, parsed and not decoded (the frame-by-frame calls
    // skip it), in every layer; the next frame parsed is the target.
    mpg123_param(mh_, MPG123_PREFRAMES, 1, 0.0);
    return MPEG_OK;
}

void Instance::set_decrypt(MpegDecryptProc callback, int32_t user) {
    decrypt_ = callback;
    decrypt_user_ = user;
}

void Instance::clear() {
    close_stream();
    selected_ = false;
    source_ = Source{};
    std::memset(&info_, 0, sizeof info_);
    has_tag_ = false;
    counted_ = -1;
    counted_key_ = CountKey{};
    joined_ = false;
    one_rate_ = false;
    crc_ = false;
    free_bytes_ = 0;
    walk_ = Walk{};
    position_.store(0);
    done_.store(false);
}

int Instance::set_trailing(int32_t bytes) {
    if (bytes < 0) return MPEG_ERR_ARGUMENT;
    trailing_ = bytes;
    return MPEG_OK;
}

int Instance::set_offset(int32_t start, int32_t length) {
    if (start < 0 || length < 0) return MPEG_ERR_ARGUMENT;
    offset_start_ = start;
    offset_length_ = length;
    return MPEG_OK;
}

int Instance::select(const char* name, bool& notify) {
    notify = selected_;
    clear();
    if (!name || !*name) return MPEG_OK;
    Source src{name, offset_start_, offset_length_, trailing_};
    const int code = probe(src);
    if (code != MPEG_OK) return code;
    notify = true;
    return MPEG_OK;
}

int Instance::file_name(char* buffer, int32_t size) const {
    if (!buffer || size <= 0) return MPEG_ERR_ARGUMENT;
    const size_t n = std::min(source_.path.size(), static_cast<size_t>(size) - 1);
    std::memcpy(buffer, source_.path.data(), n);
    buffer[n] = '\0';
    return MPEG_OK;
}

int Instance::file_info(TMpegFileInfo* info) const {
    if (!info) return MPEG_ERR_ARGUMENT;
    std::memcpy(info, &info_, sizeof info_);
    return selected_ ? MPEG_OK : MPEG_ERR_NO_FILE;
}

int Instance::set_channel_mode(int32_t mode, bool& notify) {
    if (mode < MPEG_CHANNEL_LEFT || mode > MPEG_CHANNEL_DOWNMIX) return MPEG_ERR_ARGUMENT;
    if (region_.fd >= 0) return MPEG_ERR_STREAM_OPEN;
    channel_mode_ = mode;
    notify = selected_;
    return MPEG_OK;
}

int Instance::set_position(int32_t frame) {
    if (frame < 0) return MPEG_ERR_ARGUMENT;
    if (region_.fd < 0) {
        position_.store(frame);
        done_.store(false);
        return MPEG_OK;
    }
    return seek_open(frame);
}

int Instance::open_stream(bool& notify) {
    if (!selected_) return MPEG_ERR_NO_FILE;
    if (region_.fd >= 0) return MPEG_OK;
    // An offset or trailing size set since the file was selected applies
    // now, and a file that changed since it was counted is counted again.
    // One that cannot be opened or read just now (moved away for a moment,
    // a share whose reads fail) keeps its selection: only a file that
    // opened, and changed, is selected afresh.
    Source now{source_.path, offset_start_, offset_length_, trailing_};
    if (!now.same_place(source_) || !count_holds()) {
        const TMpegFileInfo before = info_;
        const int32_t frame = position_.load();
        const int code = probe(now);
        if (code == MPEG_ERR_OPEN) return code;
        if (code != MPEG_OK) {
            clear();
            notify = true;
            return code;
        }
        notify = std::memcmp(&before, &info_, sizeof before) != 0;
        position_.store(frame);
    }
    bool tag = false;
    uint8_t block[kTagSize];
    int code = open_region(source_, region_, block, tag);
    if (code != MPEG_OK) return code;
    arm(region_);
    out_channels_ = (info_.Mode == 3 || channel_mode_ != MPEG_CHANNEL_BOTH) ? 1 : 2;
    long mono = 0;
    if (out_channels_ == 1 && info_.Mode != 3) {
        mono = channel_mode_ == MPEG_CHANNEL_LEFT    ? MPG123_MONO_LEFT
               : channel_mode_ == MPEG_CHANNEL_RIGHT ? MPG123_MONO_RIGHT
                                                     : MPG123_MONO_MIX;
    }
    code = attach(info_.SampleRate, out_channels_, mono);
    if (code == MPEG_OK) {
        long rate = 0;
        int channels = 0, encoding = 0;
        if (mpg123_getformat(mh_, &rate, &channels, &encoding) != MPG123_OK || rate != info_.SampleRate ||
            channels != out_channels_ || encoding != MPG123_ENC_SIGNED_16)
            code = MPEG_ERR_DECODER;
    }
    if (code != MPEG_OK) {
        if (region_.failed) code = MPEG_ERR_OPEN;
        close_stream();
        return code;
    }
    spf_ = std::max(1, mpg123_spf(mh_));
    // Frames counted at selection need no second walk.
    checked_ = counted_ >= 0 ? counted_ : 0;
    ended_ = counted_ >= 0;
    code = seek_open(position_.load());
    if (code != MPEG_OK) close_stream();
    return code;
}

bool Instance::count_holds() {
    Region r;
    bool tag = false;
    uint8_t block[kTagSize];
    if (open_region(source_, r, block, tag) != MPEG_OK) return false;
    CountKey now = count_key(r);
    close_region(r);
    now.decrypt = counted_key_.decrypt;  // the decryption is the instance's, not the file's
    now.decrypt_user = counted_key_.decrypt_user;
    now.decrypt_mode = counted_key_.decrypt_mode;
    return now == counted_key_;
}

void Instance::close_stream() {
    if (region_.fd < 0) return;
    mpg123_close(mh_);
    close_region(region_);
    pending_.clear();
    pending_pos_ = 0;
    pending_num_ = -1;
    eof_ = false;
    headers_ = {};
    done_.store(false);
}

int Instance::reset() {
    if (region_.fd < 0) return MPEG_ERR_NOT_OPEN;
    return seek_open(0);
}

int32_t Instance::read(uint8_t* out, int32_t length, uint32_t abort_mark) {
    if (region_.fd < 0) return -MPEG_ERR_NOT_OPEN;
    if (length < 0 || (!out && length > 0)) return -MPEG_ERR_ARGUMENT;
    const int32_t block = 2 * out_channels_;
    const int32_t want = length - length % block;
    if (length > 0 && want == 0) return -MPEG_ERR_ARGUMENT;
    int32_t got = 0;
    while (got < want) {
        if (pending_pos_ >= pending_.size()) {
            if (eof_ || abort_gen_.load() != abort_mark) break;
            decode_frame();
            continue;
        }
        const size_t n = std::min(pending_.size() - pending_pos_, static_cast<size_t>(want - got));
        std::memcpy(out + got, pending_.data() + pending_pos_, n);
        pending_pos_ += n;
        got += static_cast<int32_t>(n);
    }
    if (pending_pos_ >= pending_.size() && !eof_) decode_frame();  // look ahead for the end
    handed_ += got / block;
    position_.store(static_cast<int32_t>(std::min<int64_t>(base_frame_ + handed_ / spf_, INT32_MAX)));
    done_.store(eof_ && pending_pos_ >= pending_.size());
    return got;
}

int Instance::scan(bool& notify) {
    if (!selected_) return MPEG_ERR_NO_FILE;
    int code = MPEG_OK;
    if (region_.fd >= 0) {
        check_frames(INT64_MAX);
        // Put the decoder back behind the frame decoded ahead, warmed up.
        if (!eof_) {
            const std::vector<uint8_t> held(pending_.begin() + static_cast<ptrdiff_t>(pending_pos_),
                                            pending_.end());
            if (!warm_to(pending_num_ + 1)) eof_ = true;
            pending_ = held;
            pending_pos_ = 0;
        }
        if (ended_) take_length(checked_, region_.size);
    } else {
        Region r;
        bool tag = false;
        uint8_t block[kTagSize];
        code = open_region(source_, r, block, tag);
        if (code != MPEG_OK) return code;
        arm(r);
        code = attach_region(r, 0, 0, 0);
        if (code == MPEG_OK) {
            r.failed = false;
            const int64_t frames = continuing_frames(0, INT64_MAX);
            if (!r.failed) take_length(frames, r.size);
            mpg123_close(mh_);
        }
        close_region(r);
    }
    if (code == MPEG_OK) notify = true;
    return code;
}

bool Instance::take_length_news() {
    if (region_.fd < 0 || !ended_ || checked_ <= 0 || checked_ == info_.Frames) return false;
    set_frames(checked_);
    return true;
}

bool Instance::read_tag(uint8_t* block) const {
    if (!selected_ || !has_tag_ || !block) return false;
    std::memcpy(block, info_.TagBlock, kTagSize);
    return true;
}

void Instance::notify(int32_t value) const {
    if (!notify_) return;
    try {
        notify_(value, user_);
    } catch (...) {
    }
}

bool Instance::encrypt_source(Source& src, uint8_t& mode) const {
    src = source_;
    mode = decrypt_mode_;
    return selected_;
}

void Instance::arm(Region& r) const {
    r.crypt.reset();
    r.cached = Unit{};
    r.plain.clear();
    if (!decrypt_) return;
    auto c = std::make_shared<Crypt>();
    c->proc = decrypt_;
    c->value = decrypt_user_;
    c->mode = decrypt_mode_ == 1 ? 1 : 0;
    if (c->mode == 1) c->frames = frame_units(r.fd, r.start, r.size);
    r.crypt = std::move(c);
}

int Instance::attach_region(Region& r, long rate, int channels, long mono) {
    if (mpg123_replace_reader_handle(mh_, region_read, region_seek, nullptr) != MPG123_OK)
        return MPEG_ERR_DECODER;
    mpg123_format_none(mh_);
    if (rate == 0) {
        const long* rates = nullptr;
        size_t count = 0;
        mpg123_rates(&rates, &count);
        for (size_t i = 0; i < count; ++i)
            mpg123_format(mh_, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
    } else if (mpg123_format(mh_, rate, channels == 1 ? MPG123_MONO : MPG123_STEREO, MPG123_ENC_SIGNED_16) !=
               MPG123_OK) {
        return MPEG_ERR_DECODER;
    }
    mpg123_param(mh_, MPG123_REMOVE_FLAGS, MPG123_FORCE_MONO, 0.0);
    if (mono) mpg123_param(mh_, MPG123_ADD_FLAGS, mono, 0.0);
    if (mpg123_open_handle(mh_, &r) != MPG123_OK) return MPEG_ERR_NOT_MPEG;
    return MPEG_OK;
}

CountKey Instance::count_key(const Region& r) const {
    CountKey k;
    struct stat st {};
    if (fstat(r.fd, &st) == 0) {
        k.dev = st.st_dev;
        k.ino = st.st_ino;
        k.size = st.st_size;
        k.mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        k.ctime_ns = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    }
    k.start = r.start;
    k.region = r.size;
    k.sample = region_sample(r);
    if (r.crypt) {
        k.decrypt = r.crypt->proc;
        k.decrypt_user = r.crypt->value;
        k.decrypt_mode = r.crypt->mode;
    }
    return k;
}

CountKey Instance::kept_key() const {
    CountKey k = counted_key_;
    k.decrypt = nullptr;
    k.decrypt_user = 0;
    k.decrypt_mode = 0;
    return k;
}

int Instance::attach(long rate, int channels, long mono) {
    const int code = attach_region(region_, rate, channels, mono);
    if (code != MPEG_OK) mpg123_close(mh_);
    return code;
}

int Instance::probe(const Source& src) {
    Region r;
    bool tag = false;
    uint8_t block[kTagSize];
    int code = open_region(src, r, block, tag);
    if (code != MPEG_OK) return code;
    arm(r);
    // Bytes past the stated end are another joined part only where a
    // stream starts after the tags and padding there; tags and padding
    // alone leave the stated length.
    const Stated stated = stated_bytes(r);
    const bool joined = stated.bytes < r.size && part_follows(r, stated.bytes);
    int64_t counted = -1;
    Walk walk;
    CountKey key;
    bool one_rate = false, crc = false;
    int64_t free_bytes = 0;
    TMpegFileInfo info{};
    code = r.size > 0 ? attach_region(r, 0, 0, 0) : MPEG_ERR_NOT_MPEG;
    if (code == MPEG_OK) {
        long rate = 0;
        int channels = 0, encoding = 0;
        mpg123_frameinfo fi{};
        if (mpg123_getformat(mh_, &rate, &channels, &encoding) != MPG123_OK ||
            mpg123_info(mh_, &fi) != MPG123_OK || fi.rate <= 0 || fi.layer < 1 || fi.layer > 3) {
            code = MPEG_ERR_NOT_MPEG;
        } else {
            info.Version = fi.version == MPG123_1_0 ? 1 : 0;
            info.Layer = fi.layer;
            info.Channels = fi.mode == MPG123_M_MONO ? 1 : 2;
            info.SampleRate = static_cast<int32_t>(fi.rate);
            info.Mode = static_cast<uint8_t>(fi.mode);
            crc = (fi.flags & MPG123_CRC) != 0;
            // A free-format stream has frames of one size, within a
            // padding byte; libmpg123 measured the first.
            if (fi.bitrate == 0 && fi.framesize > 0) free_bytes = fi.framesize;
            const int spf = std::max(1, mpg123_spf(mh_));
            info.TimePerFrame = spf * 1000.0 / static_cast<double>(fi.rate);
            const bool cbr = fi.vbr == MPG123_CBR && fi.bitrate > 0;
            // libmpg123 reports a stream without an Info frame, or with a
            // VBRI one, as of its first frame's rate.
            one_rate = cbr && stated.one_rate;
            info.BitRate = cbr ? fi.bitrate : 0;
            info.FrameBytes = cbr ? static_cast<int32_t>(std::lround(spf / 8.0 * fi.bitrate * 1000.0 /
                                                                     static_cast<double>(fi.rate)))
                                  : 0;
            if (tag) std::memcpy(info.TagBlock, block, kTagSize);
            info_ = info;
            // The length an Info frame states covers only the first of
            // files joined end to end; counted, it covers them all.
            // The file as selected, whose length the open checks.
            key = count_key(r);
            if (exact_ || joined) {
                if (!count_cache().find(key, walk)) {
                    r.failed = false;
                    walk.frames = continuing_frames(0, INT64_MAX, &walk);
                    // A walk that a read error cut short counted only
                    // what it read: the open stream walks again.
                    if (r.failed) {
                        walk = Walk{};
                    } else {
                        count_cache().put(key, walk);
                    }
                }
                counted = walk.frames;
            }
            if (counted >= 0) {
                take_length(counted, r.size);
            } else {
                const off_t frames = mpg123_framelength(mh_);
                set_frames(frames > 0 ? frames : 0);
            }
            info = info_;
        }
        mpg123_close(mh_);
    }
    // A file whose reads failed is one that cannot be read, whatever the
    // decoder made of the bytes it got.
    if (code != MPEG_OK && r.failed) code = MPEG_ERR_OPEN;
    close_region(r);
    if (code != MPEG_OK) return code;
    source_ = src;
    info_ = info;
    has_tag_ = tag;
    counted_ = counted;
    counted_key_ = key;
    joined_ = joined;
    one_rate_ = one_rate;
    crc_ = crc;
    free_bytes_ = free_bytes;
    walk_ = walk;
    selected_ = true;
    position_.store(0);
    done_.store(false);
    return MPEG_OK;
}

void Instance::set_frames(int64_t frames) {
    info_.Frames = static_cast<int32_t>(std::min<int64_t>(frames, INT32_MAX));
    info_.Time =
        static_cast<int32_t>(std::min<double>(std::round(info_.Frames * info_.TimePerFrame), INT32_MAX));
}

void Instance::take_length(int64_t frames, int64_t bytes) {
    if (frames > 0) set_frames(frames);
    if (info_.BitRate == 0 && info_.Frames > 0 && info_.TimePerFrame > 0) {
        const double ms = info_.Frames * info_.TimePerFrame;
        info_.BitRate = static_cast<int32_t>(std::lround(static_cast<double>(bytes) * 8.0 / ms));
        info_.FrameBytes = static_cast<int32_t>(std::lround(static_cast<double>(bytes) / info_.Frames));
    }
}

int Instance::seek_open(int32_t frame) {
    // A read that failed before cut short only what was read then: the
    // decoder reads afresh from the seek on.
    region_.failed = false;
    pending_.clear();
    pending_pos_ = 0;
    eof_ = false;
    handed_ = 0;
    base_frame_ = frame;
    check_frames(frame);
    if ((ended_ && frame >= checked_) || checked_ < frame || !warm_to(frame)) {
        // Past the end, short of it after a read error, or a stream that
        // cannot seek there: nothing more to read.
        eof_ = true;
    } else if (info_.Frames > 0 && frame >= info_.Frames) {
        decode_frame();
    }
    position_.store(frame);
    done_.store(eof_);
    return MPEG_OK;
}

int64_t Instance::warmup_frames() const {
    if (info_.Layer == 1) return 2;
    if (info_.Layer == 2) return 1;
    const bool mpeg1 = info_.Version == 1;
    const bool mono = info_.Mode == 3;
    const int64_t side = static_cast<int64_t>(side_info_bytes(mpeg1, mono));
    // A stream of one bit rate has frames of its size (within a padding
    // byte). Only an Info frame tells it is one: a count or a scan gives
    // the average rate of a variable one, and libmpg123 reports a stream
    // without an Info frame as of its first frame's rate. Any other, and
    // files joined (which may mix rates), may have frames of the lowest.
    //
    // A free-format stream has frames of one size, which may lie below
    // the lowest rate. A joined file was walked whole at its selection,
    // which noted its smallest frame and any CRC word; without that walk
    // (a read error cut it short), a part joined after the first may have
    // frames of the lowest rate and carry CRC words where it has none.
    const int64_t lowest = mpeg1 ? 32 : 8;
    const int64_t kbps = one_rate_ && !joined_ && info_.BitRate > 0 ? info_.BitRate : lowest;
    int64_t bytes = (mpeg1 ? 144 : 72) * kbps * 1000 / std::max<int64_t>(1, info_.SampleRate);
    if (free_bytes_ > 0) bytes = std::min(bytes, free_bytes_ - 1);
    bool crc = crc_ || joined_;
    if (joined_ && walk_.smallest > 0) {
        bytes = walk_.smallest;
        crc = walk_.crc;
    } else if (walk_.smallest > 0) {
        // Any other walk (exact positioning, or the open stream's to its
        // targets) saw at least the frames before the target, which may lie
        // below any rate assumed above: a free-format part appended.
        bytes = std::min(bytes, walk_.smallest);
        crc = crc || walk_.crc;
    }
    const int64_t room = std::max<int64_t>(1, bytes - 4 - (crc ? 2 : 0) - side);
    const int64_t reservoir = mpeg1 ? 511 : 255;
    const int64_t reach = (reservoir + room - 1) / room;
    return (crc ? 2 * reach : reach) + 3;
}

bool Instance::warm_to(int64_t target) {
    const int64_t from = std::max<int64_t>(0, target - warmup_frames());
    // Frames counted at selection were checked, but libmpg123 has not seen
    // them in this open: its seek would parse every one before `from`.
    index_frames(from);
    if (mpg123_seek_frame(mh_, static_cast<off_t>(from), SEEK_SET) < 0) return false;
    bool ok = true;
    for (int64_t guard = target - from + 8; ok && guard > 0 && from < target; --guard) {
        decode_frame();
        if (eof_) ok = false;
        if (!pending_.empty() && pending_num_ + 1 >= target) break;
    }
    pending_.clear();
    pending_pos_ = 0;
    pending_num_ = target - 1;
    return ok;
}

bool Instance::continues_stream() const {
    mpg123_frameinfo fi{};
    return mpg123_info(mh_, &fi) == MPG123_OK && fi.layer == info_.Layer && fi.rate == info_.SampleRate &&
           (fi.mode == MPG123_M_MONO) == (info_.Mode == MPG123_M_MONO);
}

void Instance::note_frame(Walk& notes) const {
    mpg123_frameinfo fi{};
    if (mpg123_info(mh_, &fi) != MPG123_OK || fi.framesize <= 0) return;
    if (notes.smallest == 0 || fi.framesize < notes.smallest) notes.smallest = fi.framesize;
    if (fi.flags & MPG123_CRC) notes.crc = true;
}

int64_t Instance::continuing_frames(int64_t from, int64_t upto, Walk* notes) {
    if (from >= upto || mpg123_seek_frame(mh_, static_cast<off_t>(from), SEEK_SET) < 0) return from;
    const auto note = [this, notes] {
        if (notes) note_frame(*notes);
    };
    // At the start libmpg123 holds the first frame parsed already (the
    // one the stream information came from), and the walk goes on from
    // the second, so a lone frame counts even without one after it.
    int64_t at = from == 0 && mpg123_tellframe(mh_) == 0 && continues_stream() ? 1 : from;
    if (at == 1) note();
    while (at < upto) {
        const int r = mpg123_framebyframe_next(mh_);
        if (r != MPG123_OK && r != MPG123_NEW_FORMAT) break;
        // Any other frame than the one due is a place the walk cannot
        // vouch for, and ends it.
        const int64_t frame = mpg123_tellframe(mh_);
        if (frame != at) break;
        if (!continues_stream()) {
            at = frame;
            break;
        }
        note();
        at = frame + 1;
    }
    // The frames parsed were not decoded, and a seek just past them would
    // decode the next one without them; from the start it decodes those
    // it needs.
    mpg123_seek_frame(mh_, 0, SEEK_SET);
    return at;
}

void Instance::check_frames(int64_t upto) {
    if (ended_ || checked_ >= upto) return;
    region_.failed = false;
    // The header walk vouches for the frames it passed; libmpg123 parses
    // what it stopped at (a tag between joined parts, bytes that are no
    // frame, the stream's end) and a stretch after, then the header walk
    // goes on from libmpg123's index. A stream the header walk cannot read
    // (encrypted, free format, or one where it went no further twice in a
    // row) is parsed by libmpg123 in one go.
    constexpr int64_t kParsed = kParsedAnyway / 2;
    for (int misses = 0;;) {
        const int64_t walked = index_frames(upto);
        misses = walked > checked_ ? 0 : misses + 1;
        checked_ = std::max(checked_, walked);
        if (checked_ >= upto) return;
        const bool again = misses < 2 && !region_.crypt && free_bytes_ == 0;
        const int64_t stop = again ? std::min(upto, checked_ + kParsed) : upto;
        checked_ = continuing_frames(checked_, stop, &walk_);
        if (checked_ < stop || stop == upto) break;
    }
    // A read error is no end of the stream; a later seek walks on.
    ended_ = checked_ < upto && !region_.failed;
}

int64_t Instance::index_frames(int64_t upto) {
    if (region_.crypt || free_bytes_ > 0 || region_.fd < 0) return 0;
    off_t* offsets = nullptr;
    off_t lib_step = 0;
    size_t fill = 0;
    if (mpg123_index(mh_, &offsets, &lib_step, &fill) != MPG123_OK || fill == 0 || lib_step <= 0) return 0;
    // What a walk of this file as selected found in an open before: the
    // frames it vouched for need no walk, and libmpg123 takes its index
    // where that reaches further than its own.
    const CountKey key = kept_key();
    const std::shared_ptr<const KeptIndex> kept = count_cache().find_index(key);
    int64_t vouched = std::max<int64_t>(checked_, 0);
    int64_t kept_upto = 0;
    if (kept && kept->upto > vouched) {
        kept_upto = vouched = kept->upto;
        if (walk_.smallest == 0 || (kept->notes.smallest > 0 && kept->notes.smallest < walk_.smallest))
            walk_.smallest = kept->notes.smallest;
        walk_.crc = walk_.crc || kept->notes.crc;
    }
    if (kept && (static_cast<int64_t>(kept->offsets.size()) - 1) * kept->step >
                    (static_cast<int64_t>(fill) - 1) * lib_step) {
        if (mpg123_set_index(mh_, const_cast<off_t*>(kept->offsets.data()), kept->step,
                             kept->offsets.size()) != MPG123_OK ||
            mpg123_index(mh_, &offsets, &lib_step, &fill) != MPG123_OK || fill == 0 || lib_step <= 0)
            return 0;
    }
    // From the last entry that libmpg123, or a walk before, vouched for.
    const int64_t last = (static_cast<int64_t>(fill) - 1) * lib_step;
    int64_t frame = std::min(last, vouched) / lib_step * lib_step;
    // So few frames on, libmpg123 parses them at no great cost. An index
    // handed to it is full, and libmpg123 halves a full index as soon as it
    // parses a frame past it (doubling its step), which seeks while open
    // would pay for.
    if (upto - frame <= kParsedAnyway) return std::max(frame, kept_upto);
    // In libmpg123's step, doubled as libmpg123 doubles its own when its
    // index fills: every other entry dropped.
    int64_t step = lib_step;
    std::vector<off_t> index(offsets, offsets + frame / lib_step + 1);
    const auto keep_in_bounds = [&] {
        while (index.size() > kIndexEntries) {
            for (size_t j = 0; 2 * j < index.size(); ++j) index[j] = index[2 * j];
            index.resize((index.size() + 1) / 2);
            step *= 2;
        }
    };
    keep_in_bounds();
    frame = static_cast<int64_t>(index.size() - 1) * step;
    int64_t at = index.back();
    uint8_t first[4];
    if (pread_all(region_.fd, first, 4, region_.start + offsets[0]) != 4) return kept_upto;
    if (headers_.empty()) headers_.resize(kWalkWindow);
    // A long walk is split over the cores, into the frames it passes; the
    // walk below takes those and goes on from their end (at a stop of the
    // stream, it meets that stop itself). The bytes to walk are guessed
    // from the stream's average frame: a walk guessed short walks the rest
    // in one go.
    const WalkRegion walked_region{region_.fd, region_.start, region_.size};
    WalkedFrames split;
    split.end = at;
    {
        const int64_t average =
            std::max<int64_t>(info_.Frames > 0 ? region_.size / info_.Frames : frame_bytes(first), 1);
        const int64_t left = region_.size - at;
        const int64_t bytes = upto - frame < left / average ? (upto - frame) * average : left;
        if (const unsigned pieces = walk_pieces(bytes); pieces > 0)
            split = walk_split(walked_region, headers_, first, at, at + bytes, pieces);
    }
    HeaderReader in(walked_region, headers_, 4096);  // a long walk reads the whole window at a time
    const bool crc = (first[1] & 1) == 0;
    const int64_t before = frame;
    size_t next = 0;
    while (frame < upto) {
        const int64_t n = next < split.sizes.size() ? split.sizes[next++] : in.frame_at(at, first);
        if (n == 0) break;
        if (frame >= checked_) {
            if (walk_.smallest == 0 || n < walk_.smallest) walk_.smallest = n;
            walk_.crc = walk_.crc || crc;
        }
        at += n;
        ++frame;
        if (frame % step == 0) {
            index.push_back(static_cast<off_t>(at));
            keep_in_bounds();
        }
    }
    // The entry of the frame it stopped at is no frame's it walked.
    if (static_cast<int64_t>(index.size() - 1) * step == frame) index.pop_back();
    if (frame - before > kParsedAnyway && !index.empty() &&
        mpg123_set_index(mh_, index.data(), static_cast<off_t>(step), index.size()) != MPG123_OK)
        return 0;
    // Kept for the next open: the frames walked, which are all that were
    // read (a read that failed stopped the walk before the frame it was for),
    // and the notes of every frame before them.
    if (frame > before && frame > kept_upto && !index.empty()) {
        auto found = std::make_shared<KeptIndex>();
        found->offsets = std::move(index);
        found->step = static_cast<off_t>(step);
        found->upto = frame;
        found->notes.smallest = walk_.smallest;
        found->notes.crc = walk_.crc;
        count_cache().put_index(key, std::move(found));
    }
    return std::max(frame, kept_upto);
}

void Instance::decode_frame() {
    pending_.clear();
    pending_pos_ = 0;
    for (int tries = 0; tries < 4; ++tries) {
        off_t num = 0;
        unsigned char* audio = nullptr;
        size_t bytes = 0;
        // A seek to the start leaves the first frame parsed and not yet
        // decoded (with none waiting, the decode gives nothing). Any other
        // frame is parsed first and decoded only when it continues the stream.
        if (!continues_stream() || mpg123_framebyframe_decode(mh_, &num, &audio, &bytes) != MPG123_OK)
            bytes = 0;
        if (bytes == 0) {
            const int next = mpg123_framebyframe_next(mh_);
            if (next == MPG123_NEW_FORMAT) {
                long rate = 0;
                int channels = 0, encoding = 0;
                if (mpg123_getformat(mh_, &rate, &channels, &encoding) != MPG123_OK ||
                    rate != info_.SampleRate || channels != out_channels_) {
                    eof_ = true;
                    return;
                }
            } else if (next != MPG123_OK) {
                // No next frame: the end of the bytes, or bytes that are no
                // frame (libmpg123 gives up on them after a kilobyte). Either
                // way checked_, which counts on with every frame decoded in
                // turn, is what plays; unless a read failed, whatever
                // libmpg123 answered then (MPG123_DONE where the read was of
                // a header): the bytes after it were never seen.
                if (!region_.failed) ended_ = true;
                eof_ = true;
                return;
            }
            if (!continues_stream()) {
                if (!ended_ && !region_.failed && mpg123_tellframe(mh_) == checked_) ended_ = true;
                eof_ = true;
                return;
            }
            if (mpg123_framebyframe_decode(mh_, &num, &audio, &bytes) != MPG123_OK) {
                eof_ = true;
                return;
            }
        }
        if (!ended_ && !region_.failed && num == checked_) {
            ++checked_;
            note_frame(walk_);
        }
        if (bytes == 0) continue;
        pending_num_ = num;
        bytes -= bytes % static_cast<size_t>(2 * out_channels_);
        pending_.assign(audio, audio + bytes);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        for (size_t i = 0; i + 1 < bytes; i += 2) std::swap(pending_[i], pending_[i + 1]);
#endif
        return;
    }
}

}  // namespace codecs::mpeg
