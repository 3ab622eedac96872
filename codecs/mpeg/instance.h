// One decoder instance of libmmmpeg32.so: the selected file and its open
// stream, decoded by libmpg123.
//
// One Instance per handle. The decoder reads the file through callbacks that
// show it only the audio region (the bytes after the file offset, before the
// trailing bytes and before an ID3v1 block), so a cart header is never taken
// for audio and every length excludes it. Output is frame by frame, kept one
// frame ahead so that the read which hands out the last bytes already reports
// the end (a looping reader rewinds on that).
//
// One stream per file: it ends at the first frame whose layer, sample rate
// or channel count differ from the first frame's, while other files joined
// end to end in the same format play on. libmpg123 sizes its output buffer
// by the first frame and would decode a larger frame after it (Layer I, then
// Layer II or III) past that buffer, so no frame reaches its decoder before
// its header was checked: decode_frame() parses each frame first, and a seek
// goes no further than the frames check_frames() has checked. It walks the
// headers itself where it can (a plain stream of fixed-rate frames) and
// hands libmpg123 an index of them, so that a seek far into a long file, a
// cued one in particular, costs a read of the bytes before it and no parse
// of every frame; libmpg123 parses what that walk stops at. The index a walk
// built is kept with the file as it was walked, so that the next open of
// the unchanged file (the next Outro of a cart) walks no more of it.
//
// A seek warms the decoder up itself: it seeks a few frames before the target
// and decodes and discards those (warmup_frames() per layer), so that the
// output from the target on equals a whole decode. libmpg123's own warm-up is
// cut to the one frame it parses, since its frame-by-frame calls skip that
// frame undecoded.
//
// The frame count comes from the Info frame or the file size, and is counted
// (every frame parsed) only where it must be: exact positioning asked for, or
// another file joined after the stretch an Info frame states. The end of the
// stream is the end of the region, a frame that starts another stream, or
// bytes after the last frame that are no frame, met by a walk or a play that
// counted every frame before it. A read that fails is no end: it stops that
// walk or play, and the frames after it stay unknown. Once the end is known
// while the stream plays or seeks, the count becomes what plays, announced
// as a scan's result is, and stays while the file is as it was selected.
// The walk at selection is kept for the next instance only where it met the
// end. Every length, however it was found, is the file's as it was
// selected: the open checks the file and selects it again where it changed.
//
// Thread contract: any thread may call, one at a time under Instance::lock,
// which guards everything but the atomics (position, done, abort
// generation) that the user-interface thread reads while another thread
// decodes. The members after `lock` are called with it held; the notify
// routine is always called after it is left.
#pragma once

#include <mpg123.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "codecs/mpeg/count_cache.h"
#include "codecs/mpeg/mmmpeg32.h"
#include "codecs/mpeg/region_reader.h"

namespace codecs::mpeg {

class Instance {
  public:
    Instance(MpegNotifyProc notify, void* user) : notify_(notify), user_(user) {}
    ~Instance();

    int init();

    std::mutex lock;

    // --- everything below is called with `lock` held ---

    void set_decrypt(MpegDecryptProc callback, int32_t user);
    void set_decrypt_mode(uint8_t mode) { decrypt_mode_ = mode; }

    void clear();

    int set_trailing(int32_t bytes);
    int set_offset(int32_t start, int32_t length);
    void set_exact(bool exact) { exact_ = exact; }

    // Selects a file (an empty name unloads). The notify routine is due when
    // a file is selected and also when a selected one went away.
    int select(const char* name, bool& notify);

    int file_name(char* buffer, int32_t size) const;

    bool empty() const { return !selected_; }

    int file_info(TMpegFileInfo* info) const;

    int set_channel_mode(int32_t mode, bool& notify);
    int32_t channel_mode() const { return channel_mode_; }

    int set_position(int32_t frame);

    int open_stream(bool& notify);

    // Whether the file is still the one selected: a cart recorded again
    // while it is loaded has another length, whether it was counted, stated
    // by an Info frame or estimated from the size, and may have another
    // format.
    bool count_holds();

    void close_stream();

    int reset();

    bool is_open() const { return region_.fd >= 0; }

    int32_t read(uint8_t* out, int32_t length, uint32_t abort_mark);

    int scan(bool& notify);

    int32_t frames() const { return info_.Frames; }

    // Once the end of the open stream is known, the frame count is what
    // plays. True when that changed it; the caller announces it after
    // leaving the lock.
    bool take_length_news();

    bool read_tag(uint8_t* block) const;

    // No exception of the caller's routine leaves an entry point.
    void notify(int32_t value) const;

    std::atomic<int32_t> position_{0};
    std::atomic<bool> done_{false};
    std::atomic<uint32_t> abort_gen_{0};

    // What an encryption of the selected file needs, taken under the lock.
    bool encrypt_source(Source& src, uint8_t& mode) const;

  private:
    // With a decrypt routine set, every file is read as an encrypted one.
    void arm(Region& r) const;

    // Hands the region to the decoder with the given output format (rate 0:
    // any standard rate, either channel count) and opens it.
    int attach_region(Region& r, long rate, int channels, long mono);

    CountKey count_key(const Region& r) const;

    // The key a header walk's index is kept under: the file as selected,
    // which the open checked it still is, read plain (the walk reads only
    // plain files).
    CountKey kept_key() const;

    int attach(long rate, int channels, long mono);

    // Reads the stream information of a file; on success it becomes the
    // selected file. MPEG_ERR_OPEN where it cannot be opened or read.
    int probe(const Source& src);

    void set_frames(int64_t frames);

    // After a scan the frame count is exact; a stream of unknown rate gets its
    // average bit rate.
    void take_length(int64_t frames, int64_t bytes);

    int seek_open(int32_t frame);

    // Frames to decode and discard before a seek target so that the target
    // decodes as in a whole decode. The subband synthesis keeps 512 samples:
    // one Layer II frame (1152) fills it, a Layer I frame (384) does not.
    // Layer III adds the overlap of the previous granule and the bit
    // reservoir, which reaches back up to 511 bytes (MPEG-1) or 255 bytes
    // (MPEG-2) into the frames before: as many frames as the smallest frame
    // of the stream needs to hold that, then two more to settle the overlap
    // and the synthesis, and one the decoder only parses at a seek.
    //
    // With a CRC word, the damage of the first frames reaches twice as far:
    // a frame decoded short of its reservoir bytes also has libmpg123 clear
    // the first 2 bytes of its own main data (it clears what it takes for
    // side info from past the CRC word), and the frames after read those
    // bytes back through their reservoir. Every frame within one reservoir
    // of the start can be short, and each leaves such bytes for the frames
    // within one reservoir after it.
    int64_t warmup_frames() const;

    // Leaves the decoder so that its next frame is `target`, with the
    // frames before it decoded and discarded (all of them checked already by
    // check_frames()). False when the stream ends before `target`.
    bool warm_to(int64_t target);

    // Whether the frame libmpg123 parsed last continues the stream the file
    // began with: the same layer, sample rate and channel count.
    bool continues_stream() const;

    // Parses the frames from `from` on, without decoding them, while they
    // continue the stream; returns the frame it stopped before: `upto`, or
    // the first one that is missing or starts another stream. Leaves the
    // decoder at the start, for the caller to seek where it wants next.
    // `notes`, where given, gets the smallest frame and whether any frame
    // carries a CRC word.
    int64_t continuing_frames(int64_t from, int64_t upto, Walk* notes = nullptr);

    // Notes the size and CRC word of the frame libmpg123 parsed last.
    void note_frame(Walk& notes) const;

    // Makes sure that the open stream's frames before `upto` were checked,
    // or its end found before them: a seek to `upto` then has libmpg123
    // decode only frames that continue the stream.
    void check_frames(int64_t upto);

    // Walks the frame headers of a plain stream of fixed-rate frames from
    // libmpg123's frame index on, up to frame `upto` or the first header
    // that is not one of the stream's (a tag, bytes that are no frame, free
    // format, another format, a frame that runs past the region's end), and
    // hands libmpg123 the offsets found, in its index's step (doubled for a
    // long file, up to kIndexEntries entries), so that its seek to any
    // frame walked parses no more than that step of frames before it. Walks
    // nothing when libmpg123's index reaches within kParsedAnyway frames of
    // `upto` (libmpg123 parses that many in about a millisecond). Returns the frame it stopped before, for
    // which every frame from the start continues the stream as libmpg123 would have parsed it (0 where it
    // walked none). The walk reads the headers through a large window, so that a cued seek into a long cart
    // costs a read of the bytes before it, not two reads and a parse for every frame; a long one (tens of
    // megabytes) is split over the machine's cores, with the same result (header_walk.h).
    //
    // What a walk found is kept in the count cache with the file as selected (kept_key()), and the next
    // open of that file starts from it: libmpg123 gets the kept index where it reaches further than its
    // own, the kept frames count as vouched (and their notes join walk_), and the walk goes on only from
    // the kept index's end. So only the first cued seek into an unchanged cart reads the bytes before it.
    // A kept index only grows, and holds only frames a walk read: one that a failed read stopped keeps
    // what it read before, and is never taken for the stream's end.
    int64_t index_frames(int64_t upto);
    static constexpr size_t kIndexEntries = 65536;
    static constexpr int64_t kParsedAnyway = 1024;

    // Decodes the next frame into `pending_`; sets eof_ at the end of the
    // stream, at a frame that starts another stream and on any decoder
    // failure (the stream then ends there).
    void decode_frame();

    MpegNotifyProc notify_;
    void* user_;
    mpg123_handle* mh_ = nullptr;

    // settings for the next file
    int32_t offset_start_ = 0;
    int32_t offset_length_ = 0;
    int32_t trailing_ = 0;
    bool exact_ = false;
    int32_t channel_mode_ = MPEG_CHANNEL_BOTH;
    MpegDecryptProc decrypt_ = nullptr;
    int32_t decrypt_user_ = 0;
    uint8_t decrypt_mode_ = 0;

    // the selected file
    bool selected_ = false;
    Source source_;
    TMpegFileInfo info_{};
    bool has_tag_ = false;

    // the open stream
    Region region_;
    int out_channels_ = 2;
    int spf_ = 1152;
    std::vector<uint8_t> pending_;
    size_t pending_pos_ = 0;
    bool eof_ = false;
    int64_t base_frame_ = 0;
    int64_t handed_ = 0;  // sample frames handed out since base_frame_
    // Frames [0, checked_) continue the stream, and walk_ notes them; with
    // ended_, checked_ is its frame count.
    int64_t checked_ = 0;
    bool ended_ = false;
    int64_t pending_num_ = -1;  // the frame in pending_
    // frames counted at selection, -1 when not counted, and the file as it was
    int64_t counted_ = -1;
    CountKey counted_key_;
    bool joined_ = false;           // other parts follow the stretch an Info frame states
    bool one_rate_ = false;         // an Info frame marks the stream as of one bit rate
    bool crc_ = false;              // the first frame is protected by a CRC word
    int64_t free_bytes_ = 0;        // a free-format stream's first frame, 0 for a fixed rate
    Walk walk_;                     // what the walk at selection, or the open stream's, found
    std::vector<uint8_t> headers_;  // the window index_frames() reads through
};

}  // namespace codecs::mpeg
