// The player's shared state: what the main window's handlers, the list build,
// the cuts window and the playback roads read and write.
//
// Thread contract: the user-interface thread owns every field, except the
// apt-X road's fields marked below, which the wave output's callback thread
// also touches: those are atomic or guarded by `AptxLock`.
#pragma once

#include <QString>
#include <QStringList>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/mmsystem.h"
#include "store/cart_header.h"
#include "store/inventory.h"
#include "store/settings.h"

namespace quelmo {

inline constexpr const char* kProgramVersion = "1.2.2.77";
inline constexpr std::size_t kAptxReadBufferSize = 327680;

struct PlayerState {
    QString ProgramVersion = QString::fromLatin1(kProgramVersion);
    IniValues MainSettings{};  // the settings as last read
    QString AudioFolder;       // cart folder, always ending in "/"
    QString InvFilePath;       // host inventory file, as set (empty: none)
    QString OutroText;         // intro/outro seconds as decimal text
    QString CurrentCartPath;   // the cart or cut file that Play plays
    // The list built last does not show CurrentCartPath. A rebuild never takes
    // the transport from a playback: the choice stays while the output holds
    // one (playing or paused), and goes once none does, so that a press after
    // the stop finds only what is highlighted. A choice in the list clears it.
    bool CurrentCartUnlisted = false;
    CartAudioCode CurrentAudioType = CartAudioCode::PCM;  // start-up sets apt-X
    CartHeader SharedHeader{};  // the header last read by ReadCartHeader or the cuts window
    QStringList CutList;        // existing cut files of the multi-cut cart last clicked
    bool ClosingFlag = false;   // Exit chosen or the main window closing; never cleared
    bool AptxLoaded = false;    // the codec library and its entry points were found

    // The apt-X road. `AptxLock` guards the file, read position and counters
    // between the buffer-load handler and the apt-X seek.
    std::mutex AptxLock;
    std::atomic<bool> AptxStreaming{false};
    int32_t AptxHandle = 0;
    int AptxFile = -1;
    int32_t AptxChannels = 0;
    int32_t AptxSampleRate = 32000;
    int32_t AptxKbps = 256;
    uint32_t AptxLengthBlocks = 0;
    // Where the playing cart's apt-X data begins (after its 256- or 2048-byte
    // header), taken when it started: by the time Rew needs it the highlight,
    // and with it CurrentCartPath, may name a cart with another header. Only
    // the user-interface thread reads and writes it.
    int64_t AptxAudioStart = 256;
    // Read by the running-time display without the lock: atomic. 64 bits:
    // long carts pass 2^32 bytes of apt-X data.
    std::atomic<uint64_t> BytesConsumed{0};
    std::atomic<int32_t> BuffersDone{0};
    std::atomic<int32_t> IntroBufferLimit{-1};
    mm::WAVEFORMATEX AptxWaveFormat{};
    std::vector<uint8_t> AptxReadBuffer = std::vector<uint8_t>(kAptxReadBufferSize);

    // The records of the last inventory read; none before the first.
    InvArray InventoryRecords;
};

}  // namespace quelmo
