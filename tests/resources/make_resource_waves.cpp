// Writes the files of the tests' WAVE resources into the folder given, so the
// resource compiler can build them into the test program.
#include <cstdio>
#include <string>

#include "tests/resources/resource_waves.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s folder\n", argv[0]);
        return 2;
    }
    using namespace mm::fixtures;
    const std::string folder = argv[1];
    write_file(folder + "/" + kToneResource, tone_resource_image());
    write_file(folder + "/" + kTextResource,
               text_bytes("This resource holds text, not a RIFF WAVE image.\n"));
    return 0;
}
