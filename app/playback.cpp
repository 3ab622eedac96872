#include "app/playback.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <utility>

#include "app/cart_header_read.h"
#include "app/cp1252.h"
#include "app/display_text.h"
#include "app/message_service.h"
#include "app/path_bytes.h"
#include "engine/chain/mmrefill.h"
#include "engine/pcm/mmpcmsup.h"
#include "platform/file_names.h"
#include "store/cart_header.h"

namespace quelmo {

namespace {

constexpr int32_t kAudioStart = 256;
constexpr int32_t kAptxSeekStep = 32768;     // bytes of apt-X data per step of n
constexpr int32_t kOutputBufferBytes = 512;  // apt-X bytes that fill one 2048-byte buffer
// How far a resumed output must have played to be taken as heard: more than
// a device holds. One that cannot hold its stream while paused counts what it
// held as played at the restart (157 ms measured on PipeWire's ALSA plugin),
// though none of it is heard when its server has gone.
constexpr int64_t kPlayedOnMs = 300;

int32_t clamp32(int64_t v) {
    return static_cast<int32_t>(
        std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// Opens a cart for reading; -1 for anything that is not a regular file. Never blocks.
int open_cart(const QString& path) {
    const std::string name = pathBytes(path);
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Without the codec library an apt-X cart cannot be heard: each press on one
// says so, naming the cart, where it would otherwise just be silent.
void tell_no_aptx_codec(QWidget* parent, const QString& path) {
    showMessage(parent, QStringLiteral("Quelmo"),
                QStringLiteral("Error Loading Soft aptX, Quelmo should continu but playback of aptX encoded "
                               "files is not possible.\n") +
                    pathDisplayText(path));
}

}  // namespace

CartPlayback::CartPlayback(PlayerState& state, PlaybackDisplay& display, QWidget* message_parent)
    : state_(state), display_(display), parent_(message_parent) {
    wave_out_ = mm::MakeComponent<mm::TMMWaveOut>();
    dsp_ = mm::MakeComponent<mm::TMMDSPInterface>();
    auto& wo = *wave_out_;
    wo.SetNumBuffers(30);
    wo.SetDeviceID(mm::MapperId);
    wo.SetCallBackMode(mm::TMMCBMode::cmThread);
    wo.TimeFormat = mm::TMMTimeFormats::tfMillisecond;
    wo.OnStop = [this](mm::TObject*) { WaveOutStop(); };
    wo.OnClose = [this](mm::TObject*) { WaveOutClose(); };
    wo.OnBufferLoad = [this](mm::TObject*, mm::TMMWaveHdr* h, bool& more) { WaveOutBufferLoad(h, more); };
    wo.OnFailure = [this](mm::TObject*, const std::string&) { return resume_failed(); };
    // Where each buffer begins in the cart, so that the running time is what is heard.
    wo.OnStreamPosition = [this] { return int64_t{read_position_ms()}; };
    dsp_->OnBufferFilled = [](mm::TObject*, mm::TMMWaveHdr* h) { DSP1BufferFilled(h); };
    timer1_.setInterval(100);
    QObject::connect(&timer1_, &QTimer::timeout, this, [this] { Timer1Timer(); });
    reads_.setErrorHandler([this](const std::exception_ptr& error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            showMessage(parent_, QStringLiteral("Quelmo"), QString::fromLocal8Bit(e.what()), MsgIcon::Error);
        } catch (...) {
            showMessage(parent_, QStringLiteral("Quelmo"), QStringLiteral("Unknown error"), MsgIcon::Error);
        }
    });
}

CartPlayback::~CartPlayback() {
    waiting_ = Waiting::None;
    timer1_.stop();
    try {
        if (wave_out_->State() & (mm::wosPlay | mm::wosPause)) wave_out_->Stop();
        wave_out_->WaitForStop(stop_wait_ms_);
        wave_out_->Close();
    } catch (...) {
    }
    // A road still open (the output was destroyed before its close) is finished here.
    WaveOutClose();
    wave_out_->OnStop = nullptr;
    wave_out_->OnClose = nullptr;
    wave_out_->OnBufferLoad = nullptr;
    wave_out_->OnFailure = nullptr;
    wave_out_->OnStreamPosition = nullptr;
    wave_out_->SetInput(nullptr);
    dsp_->SetInput(nullptr);
}

void CartPlayback::setPcmRoad(PcmRoad* road) {
    pcm_ = road;
    dsp_->SetInput(road ? road->component() : nullptr);
}

void CartPlayback::setMpegRoad(MpegRoad* road) {
    mpeg_ = road;
}

// ---- shared pieces ----------------------------------------------------------

// ---- a request that waits for the old stop ------------------------------------

void CartPlayback::wait_for_stop(Waiting request, const QString& path) {
    waiting_ = request;
    waiting_path_ = path;
}

void CartPlayback::resume_waiting() {
    if (waiting_ == Waiting::None) return;
    // Out of the engine's stop handler first: the new playback starts the output again.
    QTimer::singleShot(0, this, [this] {
        const Waiting request = std::exchange(waiting_, Waiting::None);
        try {
            switch (request) {
                case Waiting::Play:
                    PlayCart(waiting_path_);
                    break;
                case Waiting::Intro:
                    IntroClick();
                    break;
                case Waiting::Outro:
                    OutroClick();
                    break;
                case Waiting::None:
                    break;
            }
        } catch (const std::exception& e) {
            showMessage(parent_, QStringLiteral("Quelmo"), QString::fromLocal8Bit(e.what()), MsgIcon::Error);
        }
    });
}

bool CartPlayback::store_answered(const QString& requested, std::function<void()> press) {
    if (answer_ && answer_->requested == requested) return true;
    const unsigned asked = presses_;
    reads_.when_free(StoreReads::Kind::Press, [this, asked, requested, press = std::move(press)] {
        auto found = std::make_shared<StoreAnswer>();
        found->requested = requested;
        reads_.read(
            [found, reader = readHeader_] {
                const std::string file = resolve_path(pathBytes(found->requested));
                found->path = pathFromBytes(file);
                found->fault = playFault(reader, found->header, file);
            },
            [this, asked, found, requested, press](bool answered) {
                if (asked != presses_) return;  // Stop was pressed meanwhile
                // Unanswered, the reader may still write `found`: it is not read.
                answer_ = answered ? *found : StoreAnswer{requested, requested, CartFault::Unreadable, {}};
                try {
                    press();
                } catch (...) {
                    answer_.reset();
                    throw;
                }
                answer_.reset();
            });
    });
    return false;
}

CartFault CartPlayback::ReadCartHeader(const QString& path, CartHeader& header) {
    CartHeader read;
    CartFault fault = CartFault::None;
    if (answer_ && answer_->path == path) {
        read = answer_->header;
        fault = answer_->fault;
    } else {
        fault = playFault(readHeader_, read, pathBytes(path));
    }
    if (fault != CartFault::None) return fault;
    state_.SharedHeader = read;
    header = read;
    return fault;
}

bool CartPlayback::readOrStop(const QString& path, CartHeader& header) {
    const CartFault fault = ReadCartHeader(path, header);
    if (fault == CartFault::None) return true;
    // Nothing of the cart before goes on: the operator hears silence, and is told.
    stop_old_playback();
    reportCartFault(parent_, fault, pathDisplayText(path));
    return false;
}

bool CartPlayback::stop_old_playback() {
    auto& wo = *wave_out_;
    if (wo.State() & mm::wosPlay) {
        stop_asked_ = true;
        wo.Stop();
    }
    // The stop may meet a buffer in work and complete later: the old road's
    // stop and close handlers must have run before anything of the new one.
    return wo.WaitForStop(stop_wait_ms_);
}

bool CartPlayback::take_held_output() {
    auto& wo = *wave_out_;
    const auto st = wo.State();
    if ((st & mm::wosPlay) || !(st & mm::wosPause)) return false;
    // The chain that Pause opened holds the reader as the last cart left it
    // (the MPEG reader's stream is gone once a new file is loaded into it):
    // the start opens it afresh with the new cart.
    wo.Close();
    return true;
}

void CartPlayback::start_output(bool held) {
    auto& wo = *wave_out_;
    base_ = read_point();
    if (held) wo.Pause();
    wo.Start();
}

int64_t CartPlayback::read_point() {
    switch (state_.CurrentAudioType) {
        case CartAudioCode::PCM:
            return pcm_ ? pcm_->GetPosition() : 0;
        case CartAudioCode::MPEG:
            return mpeg_ ? mpeg_->GetPositionMs() : 0;
        case CartAudioCode::AptX:
            break;
    }
    return static_cast<int64_t>(state_.BytesConsumed.load());
}

int64_t CartPlayback::heard_point() {
    const int64_t ms = wave_out_->GetPosition();
    if (state_.CurrentAudioType != CartAudioCode::AptX) return base_ + ms;
    // apt-X goes on from a whole block, as an outro starts.
    const int64_t bytes = base_ + ms * state_.AptxKbps / 8;
    return std::max<int64_t>(0, bytes / 256 * 256);
}

// ---- a resume kept until it is heard ------------------------------------------

void CartPlayback::keep_resume() {
    ResumePoint r;
    r.stage = Resume::Restarted;
    r.requested = playing_requested_;
    r.type = state_.CurrentAudioType;
    r.at = heard_point();
    r.end = end_;
    r.from_ms = wave_out_->GetPosition();
    resume_ = r;
}

bool CartPlayback::resume_failed() {
    const Resume stage = resume_.stage;
    if (stage != Resume::Restarted && stage != Resume::Reopened) return false;
    resume_.stage = Resume::Kept;
    // A device opened afresh that fails as well is told; the next Play
    // resumes there.
    if (stage == Resume::Reopened) return false;
    // The device was lost during the pause (a sound server's stream does not
    // outlive its server, though a server runs again): the cart goes on
    // where it paused, on a device opened afresh, out of the engine's handler.
    QTimer::singleShot(0, this, [this] {
        if (resume_.stage != Resume::Kept) return;  // a press came first
        try {
            play_from_kept();
        } catch (const std::exception& e) {
            showMessage(parent_, QStringLiteral("Quelmo"), QString::fromLocal8Bit(e.what()), MsgIcon::Error);
        }
    });
    return true;
}

void CartPlayback::play_from_kept() {
    const ResumePoint r = resume_;
    // The header comes through the store's readers, as for every press.
    if (!store_answered(r.requested, [this] {
            if (resume_.stage == Resume::Kept) play_from_kept();
        }))
        return;
    // The cart as the store names it now: what is read is what plays.
    const QString path = answer_->path;
    CartHeader h;
    if (!readOrStop(path, h)) {
        resume_ = {};
        return;
    }
    if (CartAudioType(state_.SharedHeader) != r.type) {
        // Another cart under that name now: it plays from its start.
        resume_ = {};
        return PlayCart(r.requested);
    }
    if (!stop_old_playback()) return;  // the old output's stop is still under way: the point stays
    const bool held = take_held_output();
    state_.CurrentAudioType = r.type;
    playing_requested_ = r.requested;
    end_ = r.end;
    state_.AptxLengthBlocks = static_cast<uint32_t>(h.length_blocks());
    // Told if this start fails: the next Play tries from the same point.
    resume_.stage = Resume::Kept;
    auto& wo = *wave_out_;
    switch (r.type) {
        case CartAudioCode::AptX:
            if (!state_.AptxLoaded) return tell_no_aptx_codec(parent_, path);
            aptx_format(h);
            state_.IntroBufferLimit = r.end;
            state_.BytesConsumed = static_cast<uint64_t>(r.at);
            aptx_codec_start(path, static_cast<uint64_t>(r.at), held);
            break;
        case CartAudioCode::MPEG:
            if (!mpeg_) return;
            state_.IntroBufferLimit = -1;
            mpeg_->SetFileOffset(kAudioStart, 0);
            mpeg_->SetEnabled(true);
            mpeg_->LoadFromFile(pathBytes(path));
            mpeg_->SetEndMs(r.end);
            mpeg_->SetPositionMs(clamp32(r.at));
            wo.SetInput(mpeg_->component());
            reads_from(path);
            start_output(held);
            break;
        case CartAudioCode::PCM:
            state_.IntroBufferLimit = -1;
            if (!setup_pcm(path, h)) return;
            if (r.end >= 0) pcm_->SetEndPos(r.end);
            pcm_->SetPosition(clamp32(r.at));
            wo.SetInput(dsp_.get());
            reads_from(path);
            start_output(held);
            break;
    }
    timer1_.start();
    resume_.stage = Resume::Reopened;
    resume_.from_ms = 0;
}

void CartPlayback::note_heard() {
    if (resume_.stage != Resume::Restarted && resume_.stage != Resume::Reopened) return;
    try {
        if (wave_out_->GetPosition() - resume_.from_ms > kPlayedOnMs) resume_ = {};
    } catch (const std::exception&) {
        // A position the device cannot give is no sign that the resume was
        // heard; the device's failure reaches the operator by its own road.
    }
}

void CartPlayback::show_owner(const CartHeader& h) {
    const uint8_t n = h.owner();
    if (n < kStationCount) display_.setOwner(fromCp1252(state_.MainSettings.station_names[n]));
}

void CartPlayback::show_header_texts(const CartHeader& h, const QString& path, bool set_scroll) {
    const QString description = fromCp1252(h.description());
    display_.setDescription(description);
    if (set_scroll) display_.setDescriptionAutoScroll(description_scrolls(description));
    display_.setAgency(fromCp1252(h.agency()));
    display_.setBeginDate(headerDateText(h.start_date()));
    display_.setEndDate(headerDateText(h.end_date()));
    int32_t play_ms = 0;
    if (state_.CurrentAudioType == CartAudioCode::MPEG) {
        play_ms = mpeg_ ? mpeg_->GetPlayTime() : 0;
        // The lamp shows what the frames hold, whatever the header's channel
        // bit says; the PCM road has set it from the header already.
        if (const int32_t channels = mpeg_ ? mpeg_->GetChannels() : 0; channels > 0)
            display_.setStereo(channels >= 2);
    } else {
        play_ms = pcm_ ? pcm_->GetLength() : 0;
    }
    display_.setLength(hmsText(play_ms));
    display_.setAux(hmsText(aux_time(play_ms, h.aux_mark(), h.length_blocks())));
    show_owner(h);
    display_.setCart(cartText(pathDisplayText(path)));
}

int32_t CartPlayback::aux_time(int32_t play_ms, uint32_t aux, int32_t blocks) {
    if (blocks == 0) return 0;
    const double t = std::trunc(static_cast<double>(play_ms) * (static_cast<double>(aux) / blocks));
    if (!(t > std::numeric_limits<int32_t>::min())) return 0;
    return t >= std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max()
                                                    : static_cast<int32_t>(t);
}

bool CartPlayback::setup_pcm(const QString& path, const CartHeader& h) {
    if (!pcm_) return false;
    const int channels = h.channels();
    const int32_t rate = h.sample_rate();
    state_.AptxChannels = channels;
    display_.setStereo(channels == 2);
    state_.AptxSampleRate = rate;
    mm::PWAVEIOCB cb = nullptr;
    const std::string name = pathBytes(path);
    if (mm::wioBuildFileInfoFromRAW(cb, name.c_str(), kAudioStart, 16, static_cast<uint16_t>(channels),
                                    rate) != 0) {
        if (cb) mm::wioFreeFileInfo(cb);
        return false;
    }
    pcm_->SetPWaveIOCB(cb);
    pcm_->SetEnabled(true);
    return true;
}

bool CartPlayback::pcm_cart_is_empty(const CartHeader& h, const QString& path, bool set_scroll) {
    if (pcm_->GetLength() > 0) return false;
    // The wave reader holds such a cart empty, and the output would have no
    // buffer to start with: it plays as the empty cart it is, silently.
    show_header_texts(h, path, set_scroll);
    Timer1Timer();
    return true;
}

void CartPlayback::reads_from(const QString& path) {
    reading_path_ = path;
}

ReadFault CartPlayback::read_fault() const {
    switch (state_.CurrentAudioType) {
        case CartAudioCode::PCM:
            return pcm_ ? pcm_->readFault() : ReadFault{};
        case CartAudioCode::MPEG:
            return mpeg_ ? mpeg_->readFault() : ReadFault{};
        case CartAudioCode::AptX:
            break;
    }
    const int fault = aptx_fault_.load();
    if (fault == 0) return {};
    if (fault < 0) return {ReadFault::Kind::EndedShort, {}};
    return {ReadFault::Kind::Failed, std::strerror(fault)};
}

void CartPlayback::tell_read_fault() {
    if (reading_path_.isEmpty()) return;
    const QString path = std::exchange(reading_path_, QString());
    const ReadFault fault = read_fault();
    if (fault.kind == ReadFault::Kind::None) return;
    QString text = QStringLiteral("Playing ") + pathDisplayText(path) + QStringLiteral(" stopped: ");
    if (fault.kind == ReadFault::Kind::Failed)
        text += QStringLiteral("the file cannot be read (") + QString::fromLocal8Bit(fault.detail) +
                QStringLiteral(").");
    else
        text += QStringLiteral("the file ends before its length.");
    // Out of the engine's stop handler: the box waits for the operator.
    QTimer::singleShot(
        0, this, [this, text] { showMessage(parent_, QStringLiteral("Quelmo"), text, MsgIcon::Error); });
}

bool CartPlayback::outro_seconds(int32_t& s) {
    bool ok = false;
    const int v = state_.OutroText.toInt(&ok, 10);
    if (!ok) {
        showMessage(parent_, QStringLiteral("Quelmo"),
                    QStringLiteral("'") + state_.OutroText + QStringLiteral("' is not a valid integer value"),
                    MsgIcon::Error);
        return false;
    }
    // The preferences dialog keeps it within 5..60; a hand-edited file may not.
    s = std::clamp(v, 5, 60);
    return true;
}

// ---- playback ---------------------------------------------------------------

void CartPlayback::PlayCart(const QString& requested) {
    waiting_ = Waiting::None;
    resume_ = {};
    if (requested.isEmpty()) return;  // no cart has been chosen
    if (!store_answered(requested, [this, requested] { PlayCart(requested); })) return;
    const QString path = answer_->path;
    CartHeader h;
    if (!readOrStop(path, h)) return;
    if (!stop_old_playback()) return wait_for_stop(Waiting::Play, requested);
    const bool held = take_held_output();
    playing_requested_ = requested;
    end_ = -1;
    state_.IntroBufferLimit = -1;
    state_.BytesConsumed = 0;
    state_.AptxLengthBlocks = static_cast<uint32_t>(h.length_blocks());
    state_.CurrentAudioType = CartAudioType(state_.SharedHeader);

    if (state_.CurrentAudioType == CartAudioCode::AptX) {
        if (!state_.AptxLoaded) return tell_no_aptx_codec(parent_, path);
        display_.setAudioType(QStringLiteral("apt-X"));
        aptx_format(h);
        aptx_display(h, path, true);
        aptx_codec_start(path, 0, held);
        return;
    }

    const bool mpeg = state_.CurrentAudioType == CartAudioCode::MPEG;
    display_.setAudioType(mpeg ? QStringLiteral("MP2") : QStringLiteral("PCM"));
    auto& wo = *wave_out_;
    if (mpeg) {
        if (!mpeg_) return;
        mpeg_->SetFileOffset(kAudioStart, 0);
        mpeg_->SetFileName(pathBytes(path));
        mpeg_->SetEndMs(-1);
        mpeg_->SetEnabled(true);
        wo.SetInput(mpeg_->component());
    } else {
        if (!setup_pcm(path, h)) return;
        if (pcm_cart_is_empty(h, path, true)) return;
        wo.SetInput(dsp_.get());
    }
    reads_from(path);
    start_output(held);
    timer1_.start();
    show_header_texts(h, path, true);
}

void CartPlayback::PlayButtonClick() {
    auto& wo = *wave_out_;
    if (!(wo.State() & mm::wosPause)) {
        if (resume_.stage == Resume::Kept && resume_.requested == state_.CurrentCartPath)
            return play_from_kept();
        return PlayChosen();
    }
    // Held with nothing started (a Pause while stopped): the cart starts
    // held, as every start after a Pause does, and goes on as a paused one.
    if (!(wo.State() & mm::wosPlay))
        PlayChosen();
    else
        keep_resume();
    wo.Restart();
}

void CartPlayback::PlayChosen() {
    if (press_deferred([this] { PlayChosen(); })) return;
    PlayCart(state_.CurrentCartPath);
}

bool CartPlayback::press_deferred(StoreReads::Step press) {
    // Run again with the store's answer, a press goes on; before that it
    // waits for the reads asked before it, so that it acts on what they chose.
    if (answer_ || (!reads_.waiting() && !reads_.queued())) return false;
    reads_.when_free(StoreReads::Kind::Press, std::move(press));
    return true;
}

void CartPlayback::StopButtonClick() {
    // Stop also drops a cart that waits for the old stop, or for the store.
    ++presses_;
    reads_.drop(StoreReads::Kind::Press);
    waiting_ = Waiting::None;
    resume_ = {};  // and a resume kept for the next Play
    if (wave_out_->State() & mm::wosPlay) stop_asked_ = true;
    wave_out_->Stop();
}

void CartPlayback::PauseButtonClick() {
    wave_out_->Pause();
}

void CartPlayback::WaveOutStop() {
    ++stops_;
    timer1_.stop();
    // A stream that ended by itself (its end, or a file that failed) has been
    // heard up to where it was read: the time stays there, not at the last
    // tick's. A stop that was asked keeps what was heard by then.
    if (!stop_asked_) display_.setRunningTime(hmsText(read_position_ms()));
    stop_asked_ = false;
    wave_out_->Closed();
    tell_read_fault();
    resume_waiting();
    release_unlisted_choice();
}

void CartPlayback::release_unlisted_choice() {
    if (!state_.CurrentCartUnlisted) return;
    // Judged after what the stop made way for has started (an intro of the
    // same cart, Play restarting it, a request that waited for this stop):
    // only an output left closed lets the choice go.
    QTimer::singleShot(0, this, [this] {
        if (!state_.CurrentCartUnlisted || waiting_ != Waiting::None) return;
        if (wave_out_->State() & (mm::wosPlay | mm::wosPause)) return;
        state_.CurrentCartUnlisted = false;
        state_.CurrentCartPath.clear();
    });
}

void CartPlayback::DSP1BufferFilled(mm::TMMWaveHdr* hdr) {
    swap_pairs(hdr->WaveHdr.lpData, hdr->WaveHdr.dwBytesRecorded);
}

void CartPlayback::swap_pairs(char* data, uint32_t n) {
    for (uint32_t i = 0; i + 1 < n; i += 2) std::swap(data[i], data[i + 1]);
}

// ---- apt-X road -------------------------------------------------------------

void CartPlayback::aptx_format(const CartHeader& h) {
    if (h.stereo()) {
        state_.AptxChannels = 2;
        display_.setStereo(true);
        state_.AptxKbps = 128;
    } else {
        state_.AptxChannels = 1;
        display_.setStereo(false);
        state_.AptxKbps = 64;
    }
    if (h.rate_code() == 2) {
        state_.AptxSampleRate = 32000;
        state_.AptxKbps *= 2;
    } else {
        state_.AptxSampleRate = 16000;
    }
}

void CartPlayback::aptx_display(const CartHeader& h, const QString& path, bool set_scroll) {
    display_.setCart(cartText(pathDisplayText(path)));
    const QString description = fromCp1252(h.description());
    display_.setDescription(description);
    if (set_scroll) display_.setDescriptionAutoScroll(description_scrolls(description));
    display_.setAgency(fromCp1252(h.agency()));
    display_.setBeginDate(headerDateText(h.start_date()));
    display_.setEndDate(headerDateText(h.end_date()));
    display_.setLength(hmsText(BlocksToMs(h.length_blocks(), state_.AptxKbps)));
    display_.setAux(hmsText(BlocksToMs(static_cast<int32_t>(h.aux_mark()), state_.AptxKbps)));
    show_owner(h);
}

void CartPlayback::aptx_codec_start(const QString& path, uint64_t skip, bool held) {
    state_.AptxHandle = codec_.aptxCreate(4, -1, 0, state_.AptxChannels);
    timer1_.start();
    const int fd = open_cart(path);
    if (fd < 0) {
        // Nothing plays: the decoder goes, and so does the running time.
        codec_.aptxDelete(state_.AptxHandle);
        state_.AptxHandle = 0;
        timer1_.stop();
        return;
    }
    state_.AptxAudioStart = static_cast<int64_t>(aptx_audio_start(CartFileVersion(pathBytes(path))));
    ::lseek(fd, static_cast<off_t>(state_.AptxAudioStart) + static_cast<off_t>(skip), SEEK_SET);
    state_.AptxFile = fd;
    aptx_fault_ = 0;
    reads_from(path);
    state_.BuffersDone = static_cast<int32_t>(skip / kOutputBufferBytes);
    state_.AptxStreaming = true;
    mm::pcmBuildWaveHeader(&state_.AptxWaveFormat, 16, static_cast<uint16_t>(state_.AptxChannels),
                           state_.AptxSampleRate);
    auto& wo = *wave_out_;
    wo.SetInput(nullptr);
    wo.SetPWaveFormat(&state_.AptxWaveFormat);
    aptx_active_ = true;
    try {
        start_output(held);
    } catch (...) {
        // Nothing plays (a device that cannot be opened): nor does the running time.
        timer1_.stop();
        if (!(wo.State() & mm::wosOpen)) WaveOutClose();
        throw;
    }
}

void CartPlayback::WaveOutBufferLoad(mm::TMMWaveHdr* hdr, bool& more) {
    if (!aptx_active_.load(std::memory_order_acquire)) return;
    auto& w = hdr->WaveHdr;
    // A refill the output no longer wants (stop, close, reset) reads and
    // counts nothing: the stream stays where it is.
    if (mm::RefillCancelled()) {
        w.dwBytesRecorded = 0;
        return;
    }
    w.dwBytesRecorded = w.dwBufferLength;
    std::lock_guard lock(state_.AptxLock);
    more = state_.AptxStreaming;
    if (!more) {
        // A buffer after the stream's end: silence, and the end.
        std::memset(w.lpData, 0, w.dwBufferLength);
        return;
    }
    const uint32_t want = std::min<uint32_t>(w.dwBufferLength / 4, kAptxReadBufferSize);
    ssize_t got = ::read(state_.AptxFile, state_.AptxReadBuffer.data(), want);
    const int read_errno = got < 0 ? errno : 0;
    if (got < 0) got = 0;
    const auto n = static_cast<uint32_t>(got);
    const int32_t channels = std::max(state_.AptxChannels, 1);
    if (n != want) {
        state_.AptxStreaming = false;
        // The stream ends here; the operator is told why when the read
        // failed, or when the file ends before the header's length (with a
        // length under two blocks only the file's end ends the stream).
        const uint32_t blocks = state_.AptxLengthBlocks;
        if (read_errno != 0)
            aptx_fault_ = read_errno;
        else if (blocks >= 2 && ((state_.BytesConsumed.load() + n) >> 8) < uint64_t{blocks - 2u})
            aptx_fault_ = -1;
        // Decode what was read; the rest of the buffer is silence.
        const auto frames = static_cast<int32_t>(n * 2 / static_cast<uint32_t>(channels));
        uint32_t filled = 0;
        if (frames > 0) {
            codec_.aptxDec(state_.AptxHandle, frames, w.lpData, state_.AptxReadBuffer.data(), 0);
            filled = std::min<uint32_t>(static_cast<uint32_t>(frames) * 2u * static_cast<uint32_t>(channels),
                                        w.dwBufferLength);
        }
        std::memset(w.lpData + filled, 0, w.dwBufferLength - filled);
        return;
    }
    codec_.aptxDec(state_.AptxHandle,
                   static_cast<int32_t>(w.dwBufferLength / (2u * static_cast<uint32_t>(channels))), w.lpData,
                   state_.AptxReadBuffer.data(), 0);
    const uint64_t consumed = state_.BytesConsumed.load() + n;
    state_.BytesConsumed = consumed;
    // The count stays where the length ended the stream: the running time
    // shows it while the queued buffers play out (some half a second), and
    // the close clears it.
    if ((consumed >> 8) >= uint64_t{state_.AptxLengthBlocks - 2u}) more = false;
    const int32_t done = state_.BuffersDone.load() + 1;
    state_.BuffersDone = done;
    const int32_t limit = state_.IntroBufferLimit.load();
    if (limit >= 0 && limit < done) more = false;
    // Nothing more is read once the output has been told that no buffer
    // follows; a seek during the play-out then has nothing to move: what was
    // read is all that plays, and the running time stays at its end.
    state_.AptxStreaming = more;
}

void CartPlayback::WaveOutClose() {
    ++closes_;
    if (!aptx_active_.exchange(false)) return;
    state_.AptxStreaming = false;
    if (state_.AptxFile >= 0) ::close(state_.AptxFile);
    state_.AptxFile = -1;
    if (codec_.aptxDelete) codec_.aptxDelete(state_.AptxHandle);
    state_.AptxHandle = 0;
    state_.BuffersDone = 0;
    state_.BytesConsumed = 0;
}

bool CartPlayback::SeekAptx(bool forward, int n) {
    std::lock_guard lock(state_.AptxLock);
    // After the stream's end only the buffers queued play out: no read
    // follows, so neither the file nor the counts move.
    if (state_.AptxFile < 0 || !state_.AptxStreaming) return true;
    const int64_t delta = static_cast<int64_t>(n) * kAptxSeekStep;
    const auto buffers = static_cast<int32_t>(delta / kOutputBufferBytes);
    if (forward) {
        ::lseek(state_.AptxFile, static_cast<off_t>(delta), SEEK_CUR);
        state_.BuffersDone = state_.BuffersDone.load() + buffers;
        state_.BytesConsumed = state_.BytesConsumed.load() + static_cast<uint64_t>(delta);
        return true;
    }
    const int64_t start = state_.AptxAudioStart;
    int64_t p = static_cast<int64_t>(::lseek(state_.AptxFile, 0, SEEK_CUR)) - delta;
    if (p <= start) p = start;
    ::lseek(state_.AptxFile, static_cast<off_t>(p), SEEK_SET);
    if (p == start) {
        state_.BuffersDone = 0;
        state_.BytesConsumed = 0;
    } else {
        state_.BuffersDone = state_.BuffersDone.load() - buffers;
        state_.BytesConsumed = state_.BytesConsumed.load() - static_cast<uint64_t>(delta);
    }
    return true;
}

int32_t CartPlayback::aptx_bytes_per_second(int32_t sample_rate, int32_t channels) {
    return static_cast<int32_t>(int64_t{sample_rate} * std::max(channels, 1) / 2);
}

uint64_t CartPlayback::aptx_outro_start(uint32_t length_blocks, int32_t seconds, int32_t bytes_per_second) {
    const int64_t blocks = static_cast<int64_t>(seconds) * bytes_per_second / 256;
    const int64_t start = (static_cast<int64_t>(length_blocks) - blocks - 1) * 256;
    return static_cast<uint64_t>(std::max<int64_t>(start, 0));
}

int32_t CartPlayback::aptx_intro_buffers(int32_t seconds, int32_t sample_rate, int32_t channels) {
    // 32768 bytes of data a second is what a stereo 32 kHz stream (32000
    // bytes a second) has always played; a stream of another rate or channel
    // count takes the same share of its own data, so that its intro lasts as
    // long: fewer bytes for a mono or 16 kHz stream, where a fixed count would
    // play two or four times the seconds.
    const int64_t stereo32k = aptx_bytes_per_second(32000, 2);
    const int64_t bytes =
        int64_t{seconds} * kAptxSeekStep * aptx_bytes_per_second(sample_rate, channels) / stereo32k;
    return clamp32(bytes / kOutputBufferBytes);
}

// ---- intro, outro, rewind, forward -------------------------------------------

// The start that intro and outro share: the seconds, the old playback stopped,
// the header read and the audio type shown. False when nothing more may happen.
bool CartPlayback::intro_outro_start(Waiting request, int32_t& s, QString& path, CartHeader& h, bool& held) {
    const auto again = [this, request] {
        if (request == Waiting::Intro)
            IntroClick();
        else
            OutroClick();
    };
    if (press_deferred(again)) return false;
    waiting_ = Waiting::None;
    resume_ = {};
    if (state_.CurrentCartPath.isEmpty()) return false;  // no cart has been chosen
    if (!outro_seconds(s)) return false;
    if (!stop_old_playback()) {
        wait_for_stop(request);
        return false;
    }
    if (!store_answered(state_.CurrentCartPath, again)) return false;
    path = answer_->path;
    if (!readOrStop(path, h)) return false;
    held = take_held_output();
    playing_requested_ = state_.CurrentCartPath;
    end_ = -1;
    state_.CurrentAudioType = CartAudioType(state_.SharedHeader);
    static const QString kTypes[] = {QStringLiteral("PCM"), QStringLiteral("MP2"), QStringLiteral("aptX")};
    display_.setAudioType(kTypes[static_cast<int>(state_.CurrentAudioType)]);
    return true;
}

void CartPlayback::IntroClick() {
    int32_t s = 0;
    QString path;
    CartHeader h;
    bool held = false;
    if (!intro_outro_start(Waiting::Intro, s, path, h, held)) return;
    auto& wo = *wave_out_;
    if (state_.CurrentAudioType == CartAudioCode::AptX) {
        if (!state_.AptxLoaded) return tell_no_aptx_codec(parent_, path);
        aptx_format(h);
        state_.IntroBufferLimit = aptx_intro_buffers(s, state_.AptxSampleRate, state_.AptxChannels);
        end_ = state_.IntroBufferLimit;
        state_.AptxLengthBlocks = static_cast<uint32_t>(h.length_blocks());
        state_.BytesConsumed = 0;
        aptx_display(h, path, false);
        aptx_codec_start(path, 0, held);
        return;
    }
    if (state_.CurrentAudioType == CartAudioCode::MPEG) {
        if (!mpeg_) return;
        mpeg_->SetFileOffset(kAudioStart, 0);
        mpeg_->LoadFromFile(pathBytes(path));
        // The feed ends at the intro's end and the queue plays out, as on the
        // PCM road: what was heard ends there, not what the reader has read.
        end_ = clamp32(static_cast<int64_t>(s) * 1000);
        mpeg_->SetEndMs(end_);
        mpeg_->SetEnabled(true);
        wo.SetInput(mpeg_->component());
    } else {
        if (!setup_pcm(path, h)) return;
        end_ = clamp32(static_cast<int64_t>(s) * 1000);
        pcm_->SetEndPos(end_);
        if (pcm_cart_is_empty(h, path, false)) return;
        wo.SetInput(dsp_.get());
    }
    reads_from(path);
    start_output(held);
    timer1_.start();
    show_header_texts(h, path, false);
}

void CartPlayback::OutroClick() {
    int32_t s = 0;
    QString path;
    CartHeader h;
    bool held = false;
    if (!intro_outro_start(Waiting::Outro, s, path, h, held)) return;
    auto& wo = *wave_out_;
    if (state_.CurrentAudioType == CartAudioCode::AptX) {
        if (!state_.AptxLoaded) return tell_no_aptx_codec(parent_, path);
        aptx_format(h);
        state_.IntroBufferLimit = -1;
        state_.AptxLengthBlocks = static_cast<uint32_t>(h.length_blocks());
        // The cart's last s seconds of its own data rate: a mono stream holds
        // half the bytes a second of a stereo one.
        const uint64_t start = aptx_outro_start(
            state_.AptxLengthBlocks, s, aptx_bytes_per_second(state_.AptxSampleRate, state_.AptxChannels));
        state_.BytesConsumed = start;
        aptx_display(h, path, false);
        aptx_codec_start(path, start, held);
        return;
    }
    const int64_t back = static_cast<int64_t>(s) * 1000;
    if (state_.CurrentAudioType == CartAudioCode::MPEG) {
        if (!mpeg_) return;
        mpeg_->SetFileOffset(kAudioStart, 0);
        mpeg_->SetEnabled(true);
        mpeg_->LoadFromFile(pathBytes(path));
        mpeg_->SetEndMs(-1);
        // A cart shorter than s seconds plays whole.
        mpeg_->SetPositionMs(clamp32(std::max<int64_t>(0, mpeg_->GetPlayTime() - back)));
        wo.SetInput(mpeg_->component());
    } else {
        if (!setup_pcm(path, h)) return;
        if (pcm_cart_is_empty(h, path, false)) return;
        pcm_->SetPosition(clamp32(std::max<int64_t>(0, pcm_->GetLength() - back)));
        wo.SetInput(dsp_.get());
    }
    reads_from(path);
    start_output(held);
    timer1_.start();
    show_header_texts(h, path, false);
}

void CartPlayback::RewindClick() {
    auto& wo = *wave_out_;
    if (!(wo.State() & mm::wosPlay)) return;
    wo.Pause();
    if (wo.RefillRunning()) {
        // A load still at work past the pause's wait is held by the store;
        // moving its reader would wait on it too. The cart goes on as it is.
        wo.Restart();
        return;
    }
    // The output's position goes on; where its 0 lies in the cart moves.
    const int64_t before = read_point();
    switch (state_.CurrentAudioType) {
        case CartAudioCode::MPEG: {
            if (!mpeg_) break;
            mpeg_->SetFileOffset(kAudioStart, 0);
            const int32_t p = mpeg_->GetPositionMs();
            mpeg_->SetPositionMs(p <= 1000 ? 0 : p - 1000);
            break;
        }
        case CartAudioCode::PCM: {
            if (!pcm_) break;
            const int32_t p = pcm_->GetPosition();
            pcm_->SetPosition(p <= 1000 ? 0 : p - 1000);
            break;
        }
        case CartAudioCode::AptX:
            SeekAptx(false, 3);
            break;
    }
    base_ += read_point() - before;
    wo.Restart();
}

void CartPlayback::FForwardClick() {
    auto& wo = *wave_out_;
    if (!(wo.State() & mm::wosPlay)) return;
    wo.Pause();
    if (wo.RefillRunning()) {
        // A load still at work past the pause's wait is held by the store;
        // moving its reader would wait on it too. The cart goes on as it is.
        wo.Restart();
        return;
    }
    // The output's position goes on; where its 0 lies in the cart moves.
    const int64_t before = read_point();
    switch (state_.CurrentAudioType) {
        case CartAudioCode::MPEG: {
            if (!mpeg_) break;
            const int32_t p = mpeg_->GetPositionMs();
            if (static_cast<int64_t>(p) + 5000 < mpeg_->GetPlayTime()) mpeg_->SetPositionMs(p + 1000);
            break;
        }
        case CartAudioCode::PCM: {
            if (!pcm_) break;
            const int32_t p = pcm_->GetPosition();
            if (static_cast<int64_t>(p) + 5000 < pcm_->GetLength()) pcm_->SetPosition(p + 1000);
            break;
        }
        case CartAudioCode::AptX:
            SeekAptx(true, 3);
            break;
    }
    base_ += read_point() - before;
    wo.Restart();
}

// ---- timers -----------------------------------------------------------------

int32_t CartPlayback::read_position_ms() {
    const int64_t p = read_point();
    if (state_.CurrentAudioType != CartAudioCode::AptX) return clamp32(p);
    return BlocksToMs(static_cast<int32_t>(p >> 8), state_.AptxKbps);
}

void CartPlayback::Timer1Timer() {
    int32_t rate = 0;
    switch (state_.CurrentAudioType) {
        case CartAudioCode::PCM:
            rate = pcm_ ? pcm_->GetSampleRate() : 0;
            break;
        case CartAudioCode::MPEG:
            rate = mpeg_ ? mpeg_->GetSampleRate() : 0;
            break;
        case CartAudioCode::AptX:
            rate = state_.AptxSampleRate;
            break;
    }
    // The time heard, not the time read: the output's buffers and the sound
    // server hold up to two seconds between the two on a low byte rate. Where
    // the output cannot tell (nothing queued yet), the read position is all
    // there is.
    int64_t heard = 0;
    const int32_t t = wave_out_->GetHeardPosition(heard) ? clamp32(heard) : read_position_ms();
    display_.setSampleRate(rate / 1000);
    display_.setRunningTime(hmsText(t));
    note_heard();
}

TransportButtons CartPlayback::MMHiTimer2Timer() const {
    TransportButtons b;
    const auto st = wave_out_->State();
    if (st & mm::wosPause)
        b.down = TransportButtons::Down::Pause;
    else if (st & mm::wosClose)
        b.down = TransportButtons::Down::Stop;
    else if (st & mm::wosPlay)
        b.down = TransportButtons::Down::Play;
    b.play_enabled = !state_.CurrentCartPath.isEmpty();
    b.pause_enabled = (st & mm::wosPlay) != 0;
    return b;
}

}  // namespace quelmo
