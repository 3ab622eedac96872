#include "app/reader_roads.h"

#include <algorithm>

namespace quelmo {

WaveFileRoad::WaveFileRoad() : file_(new mm::TMMWaveFile(nullptr)) {
    file_->Wave()->SetTimeFormat(mm::TMMTimeFormats::tfMillisecond);
}

void MpegFeedEnd::BufferLoad(mm::TMMWaveHdr* hdr, bool& more) {
    mm::TMMDSPInterface::BufferLoad(hdr, more);
    auto& w = hdr->WaveHdr;
    const auto recorded = static_cast<int32_t>(w.dwBytesRecorded);
    int64_t got = recorded > 0 ? recorded : 0;
    const int64_t fed = fed_.load();
    const int64_t end = end_.load();
    if (end >= 0 && fed + got >= end) {
        // The load that reaches the end says so itself: the output then plays
        // out what it holds and stops.
        got = std::max<int64_t>(0, end - fed);
        w.dwBytesRecorded = static_cast<uint32_t>(got);
        more = false;
    }
    fed_ = fed + got;
}

MpegFileRoad::MpegFileRoad() : file_(new mm::TMMMPEGFile(nullptr)), end_(new MpegFeedEnd()) {
    // The cart's MPEG frames carry no trailing header.
    file_->SetTrailingHeader(0);
    end_->SetInput(file_.get());
}

void MpegFileRoad::SetFileName(const std::string& path) {
    file_->SetFileName(path);
    end_->setFed(0);
}

void MpegFileRoad::LoadFromFile(const std::string& path) {
    file_->LoadFromFile(path);
    end_->setFed(0);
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
