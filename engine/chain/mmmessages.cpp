/*
 * Maps message numbers to fixed English texts and converts between the two special device-id names
 * and their values. LoadResStr offsets the number by MessageBase and scans the constant table; the
 * two id routines compare only against MapperId and InvalidId.
 */
#include "engine/chain/mmmessages.h"

#include <array>
#include <utility>

namespace mm {

namespace {
// One table entry: the full string id (MessageBase plus the message number) and its text, which
// may hold a %s placeholder that is returned unfilled for the caller.
struct Message {
    uint32_t id;
    const char* text;
};

// Sorted by id.
constexpr std::array<Message, 33> kMessages{{
    {MessageBase + 4, "Wave Files(*.wav)|*.wav"},
    {MessageBase + 6, "Unknown"},
    {MessageBase + 40, "Unable to load"},
    {MessageBase + 60, "Change to property while device was open"},
    {MessageBase + 61, "Invalid DeviceID"},
    {MessageBase + 62, "Invalid WaveFormat"},
    {MessageBase + 63, "This is not a MemoryWave"},
    {MessageBase + 64, "Unable to allocate memory for wave header"},
    {MessageBase + 70, "The actual device can''t play this format"},
    {MessageBase + 80, "Unable to start device"},
    {MessageBase + 81, "Error filling wave buffer"},
    {MessageBase + 86, "Specified error number is out of range (unknown error)"},
    {MessageBase + 88, "Could not create thread"},
    {MessageBase + 89, "Invalid wave format"},
    {MessageBase + 130, "Error reading wave file"},
    {MessageBase + 131, "Can't write to MemoryWave"},
    {MessageBase + 132, "InfoChunk %s not found"},
    {MessageBase + 133, "Invalid wave file..."},
    {MessageBase + 134, "Invalid param passed!"},
    {MessageBase + 135, "Unable to import wave file"},
    {MessageBase + 136, "Import aborted"},
    {MessageBase + 137, "Unable to setup file IO buffer"},
    {MessageBase + 138, "Unable to open wave file"},
    {MessageBase + 139, "Unable to create wave file"},
    {MessageBase + 140, "Unable to save wave file"},
    {MessageBase + 141, "Saving was aborted"},
    {MessageBase + 142, "Unable to convert wave file"},
    {MessageBase + 143, "Conversion aborted"},
    {MessageBase + 144, "This wave file is not valid for conversion"},
    {MessageBase + 147, "Error seeking file position"},
    {MessageBase + 161, "No wave audio playing device found"},
    {MessageBase + 162, "Unable to open device"},
    {MessageBase + 163, "Unable to close device"},
}};

// ASCII-only case folding: just A to Z are lowered, every other byte must match exactly, and
// strings of different length fail before any byte is read.
bool equal_ascii_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}
}  // namespace

std::string LoadResStr(uint16_t n) {
    // n is at most 65535, so the sum cannot overflow 32 bits; the search is linear and does not
    // rely on the table's order, and an id with no entry gives an empty string.
    const uint32_t id = MessageBase + n;
    for (const Message& m : kMessages)
        if (m.id == id) return m.text;
    return {};
}

bool DeviceIdToIdent(TMMDeviceId id, std::string& text) {
    if (id == MapperId) {
        text = "MapperId";
        return true;
    }
    if (id == InvalidId) {
        text = "InvalidId";
        return true;
    }
    return false;
}

// On false, id keeps its previous value; "mapperid" and "MAPPERID" both match.
bool IdentToDeviceId(std::string_view text, TMMDeviceId& id) {
    if (equal_ascii_nocase(text, "InvalidId")) {
        id = InvalidId;
        return true;
    }
    if (equal_ascii_nocase(text, "MapperId")) {
        id = MapperId;
        return true;
    }
    return false;
}

}  // namespace mm
