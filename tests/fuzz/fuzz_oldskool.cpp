// Feeds the drawing layer random but valid call sequences on a record-only
// context (no device) and checks, frame by frame, that the recorded command
// list and arrays stay consistent: every count and range inside its array,
// every index inside the frame's vertices, each draw showing the vertices
// the calls gave under the matrix and texture then in effect, clears in
// their place (the model of oldskool_sequence.h). The first frame may draw
// without osReset, as a program may on a new context. A broken rule or a
// failed assertion of the layer stops the run.
//
// Input: the choices of the sequence, one to four bytes each; running out
// of bytes ends the sequence.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../oldskool_sequence.h"
#include "oldskool_graphics.h"

namespace {

class Bytes : public osseq::Source {
public:
    Bytes(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
    uint32_t take(int nbytes) override
    {
        uint32_t v = 0;
        for (int i = 0; i < nbytes && p_ < end_; i++)
            v |= uint32_t(*p_++) << (8 * i);
        return v;
    }
    bool done() const { return p_ >= end_; }

private:
    const uint8_t* p_;
    const uint8_t* end_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    OldskoolContext* k = osCreateContextRecord(nullptr);
    // Stand-ins for the two textures, so that binds between them are told
    // apart; nothing here reaches a device.
    k->white = reinterpret_cast<TGImage>(uintptr_t(1));
    k->font = reinterpret_cast<TGImage>(uintptr_t(2));
    // Bound as osCreate leaves it, so that a first frame may draw without
    // osReset.
    k->image = k->white;
    Bytes src(data, size);
    osseq::Sequencer seq(k, src, osseq::Limits{16, 4096, 64, 256, 192});
    for (int frame = 0; frame < 8 && !src.done(); frame++) {
        seq.frame(/*reset=*/frame > 0 || src.one_in(2));
        const std::string problem = seq.check();
        if (!problem.empty()) {
            std::fprintf(stderr, "fuzz_oldskool: frame %d: %s\n", frame, problem.c_str());
            std::abort();
        }
    }
    osFreeContextRecord(k);
    return 0;
}
