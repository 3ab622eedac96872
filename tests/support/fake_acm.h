// A fake ACM driver for the tests: our ACM underneath, with hooks a test sets,
// installed through the ACM binding's routine variables.
//
// Only one fake is installed at a time; restore_acm() binds our ACM again.
// Thread contract: install and restore run while no conversion runs; the
// hooks and counters are then used by whoever converts.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "engine/convert/mmacm.h"

namespace mm::fixtures {

struct FakeAcm {
    uint32_t version = 0x02000000;
    // Which direct streams exist (null: whatever our ACM can do).
    std::function<bool(const WAVEFORMATEX&, const WAVEFORMATEX&)> can_open;
    // Replaces the suggestion (null: our ACM's).
    std::function<MMRESULT(const WAVEFORMATEX*, WAVEFORMATEX*, uint32_t)> suggest;
    int fail_convert_call = -1;  // this convert call (0 first) fails
    // From this convert call on (0 first), every call takes all its source
    // bytes and gives nothing (-1: never).
    int swallow_from_call = -1;
    bool leave_not_done = false;
    int converts = 0, opens = 0, closes = 0, prepared = 0;
    std::vector<uint32_t> suggest_flags;
    std::vector<std::pair<WAVEFORMATEX, WAVEFORMATEX>> streams;  // real opens, in order
};

// Points the binding at the fake (and marks the ACM loaded).
void install_fake_acm(FakeAcm& fake);
// Unbinds the fake and binds our ACM.
void restore_acm();

}  // namespace mm::fixtures
