// The processing chain: connect rules, link symmetry, format propagation,
// buffer sizes, pull and push, and how a device spreads its notifications.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/chain/mmchain.h"
#include "engine/chain/mmhooks.h"

using namespace mm;

namespace {

using Log = std::vector<std::string>;

// Fills the derived fields from the three given ones. For example, 2 channels of 16 bits give a
// block align of 2*16/8 = 4 bytes, and at 44100 Hz an average of 44100*4 = 176400 bytes per
// second; cbSize is 0 because no extra bytes follow.
WAVEFORMATEX Pcm(uint16_t channels, uint32_t rate, uint16_t bits) {
    const uint16_t align = static_cast<uint16_t>(channels * bits / 8);
    return WAVEFORMATEX{WAVE_FORMAT_PCM, channels, rate, rate * align, align, bits, 0};
}

// A link that records its notifications. Which links it exposes is chosen per
// instance (a reader like the MPEG reader exposes only Output).
struct Link : TMMDSPComponent {
    // The in and out flags decide which links the instance exposes, so one class can stand for a
    // full link, a reader or an input-only link. Owner goes to the base; without a log, note
    // records nothing.
    Link(std::string name, Log* log = nullptr, bool in = true, bool out = true, TMMComponent* owner = nullptr)
        : TMMDSPComponent(owner), log_(log), in_(in), out_(out) {
        Name = std::move(name);
    }
    bool ExposesInput() const override { return in_; }
    bool ExposesOutput() const override { return out_; }
    // Lets a component that exposes no input still be taken as another's output, as the "output to
    // a component that accepts input" case in ConnectRules.Table requires.
    void Accept(bool v) { SetAcceptsInput(v); }
    // Each entry is prefixed with the component's Name, so expected logs read as "a.Stopped".
    void note(const std::string& what) {
        if (log_) log_->push_back(Name + "." + what);
    }
    // A Link logs before calling the base, so its own entry comes before anything the base goes on
    // to do.
    void Opened() override {
        note("Opened");
        TMMDSPComponent::Opened();
    }
    void Closed() override {
        note("Closed");
        TMMDSPComponent::Closed();
    }
    void Started() override {
        note("Started");
        TMMDSPComponent::Started();
    }
    void Paused() override {
        note("Paused");
        TMMDSPComponent::Paused();
    }
    void Stopped() override {
        note("Stopped");
        TMMDSPComponent::Stopped();
    }
    // These two only log and never call the base.
    void Reseting() override { note("Reseting"); }
    void Looped() override { note("Looped"); }
    // Logs every call, even one that repeats the current size, which is why SameValueDoesNotStop
    // sees "l.SetBufferSize 2048" although nothing stops.
    void SetBufferSize(int32_t v) override {
        note("SetBufferSize " + std::to_string(v));
        TMMDSPComponent::SetBufferSize(v);
    }
    // Not owned. Every test declares its Log before the components that point at it, so the Log is
    // destroyed after them.
    Log* log_;
    bool in_, out_;
};

// A device that records its own step after it has spread the notification.
struct Device : TMMCustomWaveOutComponent {
    // Takes no owner, unlike Link.
    Device(std::string name, Log* log) : log_(log) { Name = std::move(name); }
    bool ExposesInput() const override { return true; }
    bool ExposesOutput() const override { return true; }
    void note(const std::string& what) {
        if (log_) log_->push_back(Name + "." + what);
    }
    // Unlike Link, a Device calls the base first; the base spreads the notification over the
    // chain, and only then does the device log. Its own entry therefore lands last in every
    // Spreading log.
    void Opened() override {
        TMMCustomSoundComponent::Opened();
        note("Opened");
    }
    void Closed() override {
        TMMCustomSoundComponent::Closed();
        note("Closed");
    }
    void Started() override {
        TMMCustomSoundComponent::Started();
        note("Started");
    }
    void Paused() override {
        TMMCustomSoundComponent::Paused();
        note("Paused");
    }
    void Stopped() override {
        TMMCustomSoundComponent::Stopped();
        note("Stopped");
    }
    // A Device passes Reseting on to the base, while Link only logs it.
    void Reseting() override {
        TMMCustomSoundComponent::Reseting();
        note("Reseting");
    }
    Log* log_;
};

// A stage that derives its output format from its input: mono in, stereo out.
struct Doubler : Link {
    using Link::Link;
    // A null format clears this stage's format. Otherwise the output keeps the rate and bits but
    // has 2 channels: mono 22050 Hz 16-bit becomes align 4 and 88200 bytes per second.
    void ChangePWaveFormat(const WAVEFORMATEX* f) override {
        if (!f) return SetPWaveFormat(nullptr);
        WAVEFORMATEX out = Pcm(2, f->nSamplesPerSec, f->wBitsPerSample);
        SetPWaveFormat(&out);
    }
};

// For every ordered pair, including a component paired with itself, a's output is b exactly when
// b's input is a. A link set on only one side makes this return false.
bool Symmetric(const std::vector<TMMDSPComponent*>& all) {
    for (TMMDSPComponent* a : all)
        for (TMMDSPComponent* b : all)
            if ((a->GetOutput() == b) != (b->GetInput() == a)) return false;
    return true;
}

// ---- connect rules --------------------------------------------------------

TEST(ConnectRules, Table) {
    enum Op { kSetInput, kSetOutput };
    struct Case {
        const char* what;
        Op op;
        bool target_in, target_out;  // what the other component exposes
        // Set on the target through Accept before the call.
        bool accepts_input;
        bool self;
        bool downstream;  // the other one lies downstream of (or upstream for SetOutput) the component
        // Whether the call is expected to take effect. When it is false, both of a's links must
        // stay as they were.
        bool linked;
    };
    // Read from the table: SetInput needs a target that exposes an output. SetOutput needs a
    // target that exposes an input or accepts input. Linking to itself is refused, and so is
    // closing a loop.
    const Case cases[] = {
        {"input from a full link", kSetInput, true, true, false, false, false, true},
        {"input from an output-only reader", kSetInput, false, true, false, false, false, true},
        {"input from an input-only link", kSetInput, true, false, false, false, false, false},
        {"input of itself", kSetInput, true, true, false, true, false, false},
        {"input from downstream (a loop)", kSetInput, true, true, false, false, true, false},
        {"output to a full link", kSetOutput, true, true, false, false, false, true},
        {"output to an output-only reader", kSetOutput, false, true, false, false, false, false},
        {"output to a component that accepts input", kSetOutput, false, true, true, false, false, true},
        {"output to itself", kSetOutput, true, true, false, true, false, false},
        {"output to upstream (a loop)", kSetOutput, true, true, false, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh components for each case, so links made by one case never carry into the next.
        ComponentPtr<Link> a(new Link("a"));
        ComponentPtr<Link> mid(new Link("mid"));
        ComponentPtr<Link> b(new Link("b", nullptr, c.target_in, c.target_out));
        b->Accept(c.accepts_input);
        // Builds a two-step path so that the tested call would close a cycle. For SetInput,
        // a->mid->b followed by a->SetInput(b) would add b->a.
        if (c.downstream) {
            // a -> mid -> b (for SetInput) or b -> mid -> a (for SetOutput)
            if (c.op == kSetInput) {
                a->SetOutput(mid.get());
                mid->SetOutput(b.get());
            } else {
                mid->SetOutput(a.get());
                b->SetOutput(mid.get());
            }
        }
        TMMDSPComponent* target = c.self ? a.get() : b.get();
        // Both links are recorded, so a refused call is checked to leave a's other link untouched
        // as well.
        TMMDSPComponent* in_before = a->GetInput();
        TMMDSPComponent* out_before = a->GetOutput();
        if (c.op == kSetInput)
            a->SetInput(target);
        else
            a->SetOutput(target);
        if (c.linked) {
            EXPECT_EQ(c.op == kSetInput ? a->GetInput() : a->GetOutput(), target);
        } else {
            EXPECT_EQ(a->GetInput(), in_before);
            EXPECT_EQ(a->GetOutput(), out_before);
        }
        // Checked in every case, refused ones included.
        EXPECT_TRUE(Symmetric({a.get(), mid.get(), b.get()}));
    }
}

// A plain TMMNonVisualComponent is not a DSP component, so CanConnect* refuse it and refuse null
// as well. Each check function throws EInvalidCast when the argument it casts is not a DSP
// component.
TEST(ConnectRules, ChecksOfOtherObjects) {
    ComponentPtr<Link> a(new Link("a"));
    ComponentPtr<TMMNonVisualComponent> plain(new TMMNonVisualComponent());
    EXPECT_FALSE(a->CanConnectInput(plain.get()));
    EXPECT_FALSE(a->CanConnectOutput(plain.get()));
    EXPECT_FALSE(a->CanConnectInput(nullptr));
    TMMObject not_a_component;
    EXPECT_THROW(DSPOutConnectCheck(&not_a_component, a.get()), EInvalidCast);
    EXPECT_THROW(DSPInpConnectCheck(a.get(), plain.get()), EInvalidCast);
    ComponentPtr<Link> b(new Link("b"));
    EXPECT_TRUE(DSPOutConnectCheck(a.get(), b.get()));
    EXPECT_TRUE(DSPInpConnectCheck(a.get(), b.get()));
}

// ---- link symmetry --------------------------------------------------------

TEST(LinkSymmetry, HoldsAfterAnySeriesOfChanges) {
    // A fixed seed makes a failure repeat at the reported step.
    std::mt19937 rng(20261215);
    std::vector<ComponentPtr<Link>> pool;
    for (int i = 0; i < 5; ++i) pool.emplace_back(new Link("l" + std::to_string(i)));
    auto all = [&] {
        std::vector<TMMDSPComponent*> v;
        for (auto& p : pool) v.push_back(p.get());
        return v;
    };
    for (int step = 0; step < 3000; ++step) {
        const int i = static_cast<int>(rng() % pool.size());
        // The extra value pool.size() stands for null, so SetInput and SetOutput are also
        // exercised with a null partner.
        const int j = static_cast<int>(rng() % (pool.size() + 1));  // pool.size() means null
        TMMDSPComponent* other = j < static_cast<int>(pool.size()) ? pool[j].get() : nullptr;
        // Four operations link or unlink. The fifth replaces a member one time in eight, which
        // destroys the old link, and its partners must drop their pointers to it.
        switch (rng() % 5) {
            case 0:
                pool[i]->SetInput(other);
                break;
            case 1:
                pool[i]->SetOutput(other);
                break;
            case 2:
                pool[i]->SetInput(nullptr);
                break;
            case 3:
                pool[i]->SetOutput(nullptr);
                break;
            case 4:
                if (rng() % 8 == 0) pool[i].reset(new Link("fresh"));
                break;
        }
        ASSERT_TRUE(Symmetric(all())) << "step " << step;
    }
}

// Linking a's input to b takes b away from old, whose input is cleared. Each side's port name
// names the partner's port: a's input is b's "Output", and b's output is a's "Input".
TEST(LinkSymmetry, LinkingTakesThePartnerFromItsOldLink) {
    ComponentPtr<Link> a(new Link("a")), b(new Link("b")), old(new Link("old"));
    b->SetOutput(old.get());
    ASSERT_EQ(old->GetInput(), b.get());
    a->SetInput(b.get());
    EXPECT_EQ(old->GetInput(), nullptr);
    EXPECT_EQ(b->GetOutput(), a.get());
    EXPECT_EQ(a->InputPortName(), "Output");
    EXPECT_EQ(b->OutputPortName(), "Input");
}

// Covers three ways a link can go: Free on an owned component, a plain delete, and destroying w
// while hidden holds it through SetInputPort with an explicit port name, although hidden exposes
// nothing.
TEST(LinkSymmetry, DestroyedLinksLeaveNoPointerBehind) {
    ComponentPtr<Link> form(new Link("form"));
    auto* r = new Link("r", nullptr, true, true, form.get());
    ComponentPtr<Link> w(new Link("w"));
    ComponentPtr<Link> hidden(new Link("hidden", nullptr, false, false));  // exposes nothing
    r->SetOutput(w.get());
    hidden->SetInputPort(w.get(), "Output");  // a link nobody is told about
    r->Free();
    EXPECT_EQ(w->GetInput(), nullptr);
    auto* plain = new Link("plain");
    plain->SetOutput(w.get());
    delete plain;  // the plain delete unlinks too
    EXPECT_EQ(w->GetInput(), nullptr);
    w.reset();
    EXPECT_EQ(hidden->GetInput(), nullptr);
}

// r and d share an owner, and RemoveComponent(r) sends a removal notice through it, so d drops its
// input while r still exists. The test then frees r itself.
TEST(LinkSymmetry, RemovalNoticeFromTheOwnerUnlinks) {
    Log log;
    ComponentPtr<TMMNonVisualComponent> form(new TMMNonVisualComponent());
    auto* r = new Link("r", &log, true, true, form.get());
    auto* d = new Link("d", &log, true, true, form.get());
    d->SetInput(r);
    form->RemoveComponent(r);  // a removal notice reaches d through the owner
    EXPECT_EQ(d->GetInput(), nullptr);
    TMMComponent::Free(r);
}

// ---- formats --------------------------------------------------------------

TEST(Formats, RunDownTheChainAsSeparateCopies) {
    // The format set on r reaches each component downstream. Each one holds its own copy, so no
    // pointer equals &f or another component's pointer.
    ComponentPtr<Link> r(new Link("r")), a(new Link("a")), b(new Link("b"));
    r->SetOutput(a.get());
    a->SetOutput(b.get());
    WAVEFORMATEX f = Pcm(2, 44100, 16);
    r->SetPWaveFormat(&f);
    for (Link* l : {r.get(), a.get(), b.get()}) {
        ASSERT_NE(l->GetPWaveFormat(), nullptr) << l->Name;
        EXPECT_NE(l->GetPWaveFormat(), &f);
        EXPECT_EQ(std::memcmp(l->GetPWaveFormat(), &f, sizeof f), 0) << l->Name;
    }
    EXPECT_NE(a->GetPWaveFormat(), b->GetPWaveFormat());

    // Unlinking the output nulls the old output's format and what lies below it.
    a->SetOutput(nullptr);
    EXPECT_EQ(b->GetPWaveFormat(), nullptr);
    EXPECT_NE(a->GetPWaveFormat(), nullptr);
    // Linking again takes the format from the input.
    b->SetInput(a.get());
    ASSERT_NE(b->GetPWaveFormat(), nullptr);
    EXPECT_EQ(b->GetPWaveFormat()->nSamplesPerSec, 44100u);
    // Unlinking the input nulls the component's own format and passes it down.
    a->SetInput(nullptr);
    EXPECT_EQ(a->GetPWaveFormat(), nullptr);
    EXPECT_EQ(b->GetPWaveFormat(), nullptr);
}

// The Doubler turns the mono format into stereo for tail (block align 2*16/8 = 4), while r keeps
// its own mono copy.
TEST(Formats, ConverterPassesItsDerivedFormatOn) {
    ComponentPtr<Link> r(new Link("r")), tail(new Link("tail"));
    ComponentPtr<Doubler> conv(new Doubler("conv"));
    r->SetOutput(conv.get());
    conv->SetOutput(tail.get());
    WAVEFORMATEX f = Pcm(1, 22050, 16);
    r->SetPWaveFormat(&f);
    ASSERT_NE(tail->GetPWaveFormat(), nullptr);
    EXPECT_EQ(tail->GetPWaveFormat()->nChannels, 2);
    EXPECT_EQ(tail->GetPWaveFormat()->nBlockAlign, 4);
    EXPECT_EQ(r->GetPWaveFormat()->nChannels, 1);
}

// A new format on a started link stops it first. Passing back the pointer it already holds changes
// nothing, so nothing stops.
TEST(Formats, ChangeOnAStartedLinkStopsItFirst) {
    Log log;
    ComponentPtr<Link> a(new Link("a", &log));
    a->Opened();
    a->Started();
    log.clear();
    WAVEFORMATEX f = Pcm(1, 8000, 8);
    a->SetPWaveFormat(&f);
    EXPECT_EQ(log, Log{"a.Stopped"});
    EXPECT_FALSE(a->IsStarted());
    log.clear();
    a->SetPWaveFormat(a->GetPWaveFormat());  // the held pointer: no new copy, no stop
    EXPECT_TRUE(log.empty());
}

// While the owner is loading, the format stays with r; EndLoading pushes it on to w.
TEST(Formats, LoadedPushesTheStoredFormatDown) {
    ComponentPtr<TMMNonVisualComponent> form(new TMMNonVisualComponent());
    auto* r = new Link("r", nullptr, true, true, form.get());
    auto* w = new Link("w", nullptr, true, true, form.get());
    form->BeginLoading();
    r->SetOutput(w);
    WAVEFORMATEX f = Pcm(2, 48000, 16);
    r->SetPWaveFormat(&f);
    EXPECT_EQ(w->GetPWaveFormat(), nullptr);  // nothing moves while loading
    form->EndLoading();
    ASSERT_NE(w->GetPWaveFormat(), nullptr);
    EXPECT_EQ(w->GetPWaveFormat()->nSamplesPerSec, 48000u);
}

// ---- buffer sizes ---------------------------------------------------------

TEST(BufferSize, OpenedFixesWholeBlocks) {
    // An align of -1 means no format is set at all.
    struct Case {
        int32_t requested;
        int align;  // -1: no format
        int32_t in_use;
    };
    // Opened rounds the request down to whole blocks, but never below one block. 2048 at align 6
    // gives 341*6 = 2046, 4099 at align 4 gives 4096, and 4 at align 6 rises to 6. Align 0 or no
    // format leaves the request as it is. Closed restores the requested size.
    const Case cases[] = {
        {2048, 6, 2046}, {4, 6, 6},       {2048, -1, 2048}, {2048, 0, 2048},
        {2048, 4, 2048}, {4099, 4, 4096}, {6, 6, 6},
    };
    for (const Case& c : cases) {
        ComponentPtr<Link> l(new Link("l"));
        if (c.align >= 0) {
            WAVEFORMATEX f = Pcm(1, 8000, 8);
            f.nBlockAlign = static_cast<uint16_t>(c.align);
            l->SetPWaveFormat(&f);
        }
        l->SetBufferSize(c.requested);
        EXPECT_EQ(l->GetBufferSize(), c.requested);
        l->Opened();
        EXPECT_EQ(l->GetBufferSize(), c.in_use) << c.requested << " align " << c.align;
        l->Closed();
        EXPECT_EQ(l->GetBufferSize(), c.requested);
    }
}

// The default is 2048. Setting the same size on a started link keeps it running; a different size
// stops it.
TEST(BufferSize, SameValueDoesNotStop) {
    Log log;
    ComponentPtr<Link> l(new Link("l", &log));
    EXPECT_EQ(l->GetBufferSize(), 2048);
    l->Opened();
    l->Started();
    log.clear();
    l->SetBufferSize(2048);
    EXPECT_TRUE(l->IsStarted());
    l->SetBufferSize(4096);
    EXPECT_EQ(log, (Log{"l.SetBufferSize 2048", "l.SetBufferSize 4096", "l.Stopped"}));
    EXPECT_FALSE(l->IsStarted());
}

// ---- pull and push --------------------------------------------------------

struct Source : Link {
    using Link::Link;
    // The byte count reported as recorded. Zero tells the caller there is no more.
    uint32_t bytes = 0;
    // Writes to log_ without checking it, so a Source must be built with a log.
    void BufferLoad(TMMWaveHdr* h, bool& more) override {
        log_->push_back("source");
        h->WaveHdr.dwBytesRecorded = bytes;
        more = bytes != 0;
    }
};

// The DSP interface calls its OnBufferLoad handler, then pulls from its input, and fires
// OnBufferFilled only when some bytes were recorded.
TEST(PullAndPush, OrderOfHandlers) {
    Log log;
    ComponentPtr<Source> src(new Source("src", &log));
    ComponentPtr<TMMDSPInterface> dsp(new TMMDSPInterface());
    dsp->SetInput(src.get());
    dsp->OnBufferLoad = [&](TObject* s, TMMWaveHdr*, bool&) {
        EXPECT_EQ(s, dsp.get());
        log.push_back("load");
    };
    dsp->OnBufferFilled = [&](TObject*, TMMWaveHdr* h) {
        log.push_back("filled " + std::to_string(h->WaveHdr.dwBytesRecorded));
    };
    TMMWaveHdr h{};
    bool more = false;
    src->bytes = 100;
    dsp->BufferLoad(&h, more);
    EXPECT_TRUE(more);
    EXPECT_EQ(log, (Log{"load", "source", "filled 100"}));
    log.clear();
    src->bytes = 0;
    dsp->BufferLoad(&h, more);
    EXPECT_EQ(log, (Log{"load", "source"}));  // nothing recorded: no filled event

    // No input, no handler: the header stays as the device prepared it.
    ComponentPtr<Link> lone(new Link("lone"));
    // A link with neither an input nor a handler leaves both the header and the more flag exactly
    // as given.
    TMMWaveHdr prepared{};
    prepared.WaveHdr.dwBufferLength = 64;
    bool more2 = true;
    lone->BufferLoad(&prepared, more2);
    EXPECT_EQ(prepared.WaveHdr.dwBytesRecorded, 0u);
    EXPECT_TRUE(more2);

    log.clear();
    ComponentPtr<TMMDSPInterface> next(new TMMDSPInterface());
    dsp->SetOutput(next.get());
    dsp->OnBufferReady = [&](TObject*, TMMWaveHdr*) { log.push_back("ready dsp"); };
    next->OnBufferReady = [&](TObject*, TMMWaveHdr*) { log.push_back("ready next"); };
    // BufferReady fires this interface's own handler first, then passes the buffer to its
    // output's.
    dsp->BufferReady(&h);
    EXPECT_EQ(log, (Log{"ready dsp", "ready next"}));
}

// The data starts at a 16-byte multiple no smaller than the whole TMMWaveHdr. AsMMWaveHdr maps the
// inner WaveHdr back to the outer header.
TEST(WaveHdr, DataLiesBehindTheWholeHeader) {
    EXPECT_GE(WaveHdrDataOffset, sizeof(TMMWaveHdr));
    EXPECT_EQ(WaveHdrDataOffset % 16, 0u);
    alignas(16) unsigned char block[WaveHdrDataOffset + 32] = {};
    auto* h = reinterpret_cast<TMMWaveHdr*>(block);
    EXPECT_EQ(AsMMWaveHdr(&h->WaveHdr), h);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(WaveHdrData(h)), block + WaveHdrDataOffset);
}

// ---- spreading the notifications -----------------------------------------

struct PlayerChain {
    // Declared first, so it outlives the components that write to it.
    Log log;
    ComponentPtr<Link> R{new Link("R", &log, false, true)};  // a reader: Output only
    ComponentPtr<TMMDSPInterface> DSP1{new TMMDSPInterface()};
    ComponentPtr<Device> W{new Device("W", &log)};
    ComponentPtr<Link> C{new Link("C", &log)};
    // TMMDSPInterface is no Link, so its events log through handlers. ev returns one closure per
    // event name.
    PlayerChain() {
        DSP1->SetInput(R.get());
        W->SetInput(DSP1.get());
        W->SetOutput(C.get());
        auto ev = [this](const char* what) {
            return [this, what](TObject*) { log.push_back(std::string("DSP1.") + what); };
        };
        DSP1->OnOpen = ev("Opened");
        DSP1->OnStart = ev("Started");
        DSP1->OnPause = ev("Paused");
        DSP1->OnStop = ev("Stopped");
        DSP1->OnClose = ev("Closed");
        // 4000 bytes is a whole number of 4-byte stereo 16-bit frames, so Opened keeps it. The log
        // is cleared so that tests see only the notifications.
        W->SetBufferSize(4000);
        WAVEFORMATEX f = Pcm(2, 44100, 16);
        R->SetPWaveFormat(&f);
        log.clear();
    }
};

// W spreads upstream first (R, then DSP1) and then downstream (C). Each link is given W's buffer
// size before it opens, and W logs last. With no device above W, UpstreamSound is false.
TEST(Spreading, PlayerChainOrder) {
    PlayerChain p;
    p.W->Opened();
    EXPECT_EQ(p.log, (Log{"R.SetBufferSize 4000", "R.Opened", "DSP1.Opened", "C.SetBufferSize 4000",
                          "C.Opened", "W.Opened"}));
    EXPECT_EQ(p.DSP1->GetBufferSize(), 4000);
    EXPECT_EQ(p.W->GetBufferSize(), 4000);  // whole frames of 4 bytes
    EXPECT_FALSE(p.W->UpstreamSound());

    p.log.clear();
    p.W->Started();
    EXPECT_EQ(p.log, (Log{"R.Started", "DSP1.Started", "C.Started", "W.Started"}));
    p.log.clear();
    p.W->Paused();
    EXPECT_EQ(p.log, (Log{"R.Paused", "DSP1.Paused", "C.Paused", "W.Paused"}));
    p.log.clear();
    p.W->Stopped();
    EXPECT_EQ(p.log, (Log{"R.Stopped", "DSP1.Stopped", "C.Stopped", "W.Stopped"}));
    p.log.clear();
    p.W->Stopped();  // not started: the DSP interface fires nothing; each link once
    EXPECT_EQ(p.log, (Log{"R.Stopped", "C.Stopped", "W.Stopped"}));
    p.log.clear();
    p.W->Closed();
    EXPECT_EQ(p.log, (Log{"R.Closed", "DSP1.Closed", "C.Closed", "W.Closed"}));
    p.log.clear();
    p.W->Closed();  // not open: no OnClose
    EXPECT_EQ(p.log, (Log{"R.Closed", "C.Closed", "W.Closed"}));
}

// W1 lies upstream of W2, with X between them. W2 opened alone finds a device above it, so it
// spreads only to Y. W1 spreads to R and X and then tells W2, which spreads to Y. Stop and close
// reach W2's part first.
TEST(Spreading, TwoDevicesInOneChain) {
    Log log;
    ComponentPtr<Link> R(new Link("R", &log)), X(new Link("X", &log)), Y(new Link("Y", &log));
    ComponentPtr<Device> W1(new Device("W1", &log)), W2(new Device("W2", &log));
    W1->SetInput(R.get());
    X->SetInput(W1.get());
    W2->SetInput(X.get());
    Y->SetInput(W2.get());
    log.clear();

    W2->Opened();
    EXPECT_TRUE(W2->UpstreamSound());
    EXPECT_EQ(log, (Log{"Y.SetBufferSize 2048", "Y.Opened", "W2.Opened"}));

    log.clear();
    W1->Opened();
    EXPECT_FALSE(W1->UpstreamSound());
    // The next device is told and spreads the notice over its own links.
    EXPECT_EQ(log, (Log{"R.SetBufferSize 2048", "R.Opened", "X.SetBufferSize 2048", "X.Opened",
                        "Y.SetBufferSize 2048", "Y.Opened", "W2.Opened", "W1.Opened"}));

    log.clear();
    W1->Started();
    EXPECT_EQ(log, (Log{"R.Started", "X.Started", "Y.Started", "W2.Started", "W1.Started"}));

    log.clear();
    W1->Stopped();
    EXPECT_EQ(log, (Log{"Y.Stopped", "W2.Stopped", "R.Stopped", "X.Stopped", "W1.Stopped"}));

    log.clear();
    W1->Closed();
    EXPECT_EQ(log, (Log{"Y.Closed", "W2.Closed", "R.Closed", "X.Closed", "W1.Closed"}));
}

// The base device class has none of these operations; each raises EAbstractError.
TEST(Spreading, AbstractDeviceOperationsRaise) {
    ComponentPtr<TMMCustomWaveOutComponent> d(new TMMCustomWaveOutComponent());
    EXPECT_THROW(d->Open(), EAbstractError);
    EXPECT_THROW(d->GetPosition(), EAbstractError);
    EXPECT_THROW(d->SetNumBuffers(3), EAbstractError);
    EXPECT_THROW(d->GetCallBackMode(), EAbstractError);
}

// The registry keeps live DSP components in creation order, and destruction removes them. `before`
// counts members that other code has left alive.
TEST(DSPList, MembersInCreationOrder) {
    const std::size_t before = DSPListCount();
    ComponentPtr<Link> a(new Link("a"));
    ComponentPtr<Link> b(new Link("b"));
    auto list = DSPListSnapshot();
    ASSERT_EQ(list.size(), before + 2);
    EXPECT_EQ(list[before], a.get());
    EXPECT_EQ(list[before + 1], b.get());
    a.reset();
    EXPECT_EQ(DSPListCount(), before + 1);
}

// ---- GlobalSynchronize ----------------------------------------------------

struct ChainWorker : TMMDSPThread {
    // Ties the thread to a DSP owner. The destructor calls Shutdown so the body stops before the
    // locals it captures go away.
    ChainWorker(TMMDSPComponent* owner, std::function<void()> body)
        : TMMDSPThread(owner), body_(std::move(body)) {}
    ~ChainWorker() override { Shutdown(); }
    void Execute() override { body_(); }
    std::function<void()> body_;
};

// A call from the main thread, or from a thread that is not a chain thread, runs directly on the
// calling thread. A call from a chain thread is handed to the main thread.
TEST(GlobalSynchronize, DirectUnlessCalledFromAChainThread) {
    ASSERT_TRUE(IsMainThread());
    std::thread::id ran_on;
    EXPECT_TRUE(GlobalSynchronize([&] { ran_on = std::this_thread::get_id(); }));
    EXPECT_EQ(ran_on, std::this_thread::get_id());

    // A thread that is not a chain thread: runs directly on it.
    std::thread::id plain_id, plain_ran_on;
    std::thread plain([&] {
        plain_id = std::this_thread::get_id();
        GlobalSynchronize([&] { plain_ran_on = std::this_thread::get_id(); });
    });
    plain.join();
    EXPECT_EQ(plain_ran_on, plain_id);

    // A chain thread: runs on the main thread while the worker waits.
    ComponentPtr<Link> owner(new Link("owner"));
    const std::size_t before = ThreadListCount();
    // order_ok is true only if the call ran before the worker set `after`, which shows the worker
    // was blocked while it ran.
    std::atomic<bool> on_main{false}, after{false}, done{false};
    bool order_ok = false;
    {
        ChainWorker w(owner.get(), [&] {
            GlobalSynchronize([&] {
                on_main = IsMainThread();
                order_ok = !after.load();
            });
            after = true;
            done = true;
        });
        // A new worker joins the thread list, and leaving the scope takes it out again.
        EXPECT_EQ(ThreadListCount(), before + 1);
        EXPECT_EQ(w.Owner(), owner.get());
        w.Resume();
        // The worker waits on the main thread, so done can only become true while Delay lets the
        // main thread serve the call.
        for (int i = 0; i < 500 && !done; ++i) Delay(10, true);
        ASSERT_TRUE(done.load());
    }
    EXPECT_TRUE(on_main.load());
    EXPECT_TRUE(order_ok);
    EXPECT_EQ(ThreadListCount(), before);
}

// A main thread that does not answer in time: the call is reported, and it
// still runs once the main thread serves its queue.
TEST(GlobalSynchronize, ATimedOutEventIsReportedAndStillDelivered) {
    std::vector<std::string> shown;
    // The handler captures a local, so it is cleared at the end of the test.
    SetExceptionHandler([&](TObject*, const std::string& text) { shown.push_back(text); });
    ComponentPtr<Link> owner(new Link("owner"));
    // Shared so the flag outlives the worker; the queued call runs only at CheckSynchronize.
    auto delivered = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> returned{false}, result{true};
    std::thread::id ran_on;
    {
        ChainWorker w(owner.get(), [&] {
            // A wait of 20 that the main thread never serves, so the call returns false.
            result = GlobalSynchronize(
                [delivered, &ran_on] {
                    ran_on = std::this_thread::get_id();
                    *delivered = true;
                },
                20);
            returned = true;
        });
        w.Resume();
        // The main thread is busy until the worker has given up waiting.
        while (!returned) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_FALSE(result.load());
        EXPECT_FALSE(delivered->load());
    }
    // Serves the queue now, so the timed-out call runs on the main thread after all.
    CheckSynchronize();
    EXPECT_TRUE(delivered->load());
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    // The report comes through the Qt event loop, so events are processed until it shows up.
    for (int i = 0; i < 50 && shown.empty(); ++i) QCoreApplication::processEvents();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_NE(shown[0].find("Synchronize"), std::string::npos);
    SetExceptionHandler(nullptr);
}

}  // namespace
