#include "app/reader_roads.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "engine/chain/mmrefill.h"

namespace quelmo {

namespace {

// Sample frames by which a stream may end before the play time the library
// gave when the file was loaded, and still count as whole.
constexpr int64_t kShortTolerance = 4800;

}  // namespace

WaveFileRoad::WaveFileRoad() : file_(new mm::TMMWaveFile(nullptr)) {
    file_->Wave()->SetTimeFormat(mm::TMMTimeFormats::tfMillisecond);
}

ReadFault WaveFileRoad::readFault() {
    const int32_t fault = file_->Wave()->GetReadFault();
    if (fault == 0) return {};
    if (fault == mm::WaveFileEndedShort) return {ReadFault::Kind::EndedShort, {}};
    return {ReadFault::Kind::Failed, std::strerror(fault)};
}

void MpegFeedEnd::startFeed(int64_t length) {
    fed_ = 0;
    length_ = length;
    std::lock_guard lock(fault_lock_);
    fault_ = {};
}

void MpegFeedEnd::noteFailure(const std::string& text) {
    std::lock_guard lock(fault_lock_);
    if (fault_.kind == ReadFault::Kind::None) fault_ = {ReadFault::Kind::Failed, text};
}

ReadFault MpegFeedEnd::fault() const {
    std::lock_guard lock(fault_lock_);
    return fault_;
}

void MpegFeedEnd::BufferLoad(mm::TMMWaveHdr* hdr, bool& more) {
    mm::TMMDSPInterface::BufferLoad(hdr, more);
    // A refill the output no longer wants says nothing of the stream's end.
    const bool cancelled = mm::RefillCancelled();
    auto& w = hdr->WaveHdr;
    const auto recorded = static_cast<int32_t>(w.dwBytesRecorded);
    int64_t got = recorded > 0 ? recorded : 0;
    const int64_t fed = fed_.load();
    const int64_t end = end_.load();
    const mm::WAVEFORMATEX* f = GetPWaveFormat();
    const int64_t frame = f && f->nBlockAlign > 0 ? f->nBlockAlign : 4;
    if (end >= 0 && fed + got >= end) {
        // The load that reaches the end says so itself: the output then plays
        // out what it holds and stops.
        got = std::max<int64_t>(0, end - fed);
        w.dwBytesRecorded = static_cast<uint32_t>(got);
        more = false;
    } else if (!more && !cancelled && fed + got + kShortTolerance * frame < length_.load()) {
        std::lock_guard lock(fault_lock_);
        if (fault_.kind == ReadFault::Kind::None) fault_ = {ReadFault::Kind::EndedShort, {}};
    }
    fed_ = fed + got;
    if (!more && !cancelled && got == 0 && w.lpData && w.dwBufferLength > 0) {
        // Nothing left (a Fwd moved the feed past the intro's end after a
        // load that said more follows): the end as the readers give it.
        const auto z = static_cast<uint32_t>(std::min<int64_t>(frame, w.dwBufferLength));
        std::memset(w.lpData, 0, z);
        w.dwBytesRecorded = z;
    }
}

MpegFileRoad::MpegFileRoad() : file_(new mm::TMMMPEGFile(nullptr)), end_(new MpegFeedEnd()) {
    // The cart's MPEG frames carry no trailing header.
    file_->SetTrailingHeader(0);
    end_->SetInput(file_.get());
    // The library's error ends the feed (the reader then gives one silent
    // frame) and is told by the player once the output has stopped, with the
    // cart's name, instead of by the output's failure path.
    file_->OnError = [this](mm::TObject*, bool& handled) {
        std::string text;
        if (const std::exception_ptr e = std::current_exception()) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& x) {
                text = x.what();
            } catch (...) {
            }
        }
        end_->noteFailure(text);
        handled = true;
    };
}

void MpegFileRoad::start_feed() {
    end_->startFeed(bytes_of(file_->GetPlayTime()));
}

void MpegFileRoad::SetFileName(const std::string& path) {
    file_->SetFileName(path);
    start_feed();
}

void MpegFileRoad::LoadFromFile(const std::string& path) {
    file_->LoadFromFile(path);
    start_feed();
}

void MpegFileRoad::SetPositionMs(int32_t ms) {
    file_->SetPositionMs(ms);
    end_->setFed(bytes_of(file_->GetPositionMs()));
}

int32_t MpegFileRoad::GetChannels() {
    const mm::WAVEFORMATEX* f = file_->GetPWaveFormat();
    return f ? f->nChannels : 0;
}

void MpegFileRoad::SetEndMs(int32_t ms) {
    end_->setEnd(ms < 0 ? -1 : bytes_of(ms));
}

int64_t MpegFileRoad::bytes_of(int32_t ms) const {
    const mm::WAVEFORMATEX* f = file_->GetPWaveFormat();
    if (!f || ms <= 0) return 0;
    const int64_t align = std::max<int64_t>(1, f->nBlockAlign);
    return int64_t{ms} * f->nAvgBytesPerSec / 1000 / align * align;
}

}  // namespace quelmo
