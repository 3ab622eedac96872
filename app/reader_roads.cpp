#include "app/reader_roads.h"

namespace quelmo {

WaveFileRoad::WaveFileRoad() : file_(new mm::TMMWaveFile(nullptr)) {
    file_->Wave()->SetTimeFormat(mm::TMMTimeFormats::tfMillisecond);
}

MpegFileRoad::MpegFileRoad() : file_(new mm::TMMMPEGFile(nullptr)) {
    // The cart's MPEG frames carry no trailing header.
    file_->SetTrailingHeader(0);
}

}  // namespace quelmo
