// Writes the demo cart store, and a settings file pointing at it beside the
// program unless one exists there already.
//   make_demo_store [--] STORE_FOLDER [PROGRAM_FOLDER]
//   make_demo_store --help
// An argument that begins with "-" is an option: --help (or -h) says how the
// program is used, any other is refused, so that no store is written into a
// folder named like an option. "--" ends the options.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "tools/demo_store.h"

namespace {

void usage(std::FILE* to, const char* program) {
    std::fprintf(to,
                 "usage: %s [--] STORE_FOLDER [PROGRAM_FOLDER]\n"
                 "Writes the demo cart store into STORE_FOLDER and, when PROGRAM_FOLDER is given and\n"
                 "holds no settings file, a settings file there that points at the store.\n",
                 program);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> folders;
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (options && std::strcmp(a, "--") == 0) {
            options = false;
        } else if (options && a[0] == '-') {
            if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
                usage(stdout, argv[0]);
                return 0;
            }
            std::fprintf(stderr, "make_demo_store: unknown option '%s'\n", a);
            usage(stderr, argv[0]);
            return 2;
        } else {
            folders.emplace_back(a);
        }
    }
    if (folders.empty() || folders.size() > 2) {
        usage(stderr, argv[0]);
        return 2;
    }
    try {
        const std::string& store = folders[0];
        const char* program = folders.size() == 2 ? folders[1].c_str() : nullptr;
        if (program && quelmo::demo::has_settings_file(program)) {
            std::printf("A settings file exists in %s: left as it is, no demo store made.\n", program);
            return 0;
        }
        for (const auto& c : quelmo::demo::write_demo_store(store))
            std::printf("  %-14s %s\n", c.file_name.c_str(), c.what.c_str());
        std::printf("Demo store written to %s\n", store.c_str());
        if (program) {
            if (quelmo::demo::write_demo_settings(program, store) == quelmo::demo::SettingsOutcome::Failed) {
                std::fprintf(stderr, "Could not write the settings file in %s\n", program);
                return 1;
            }
            std::printf("Settings file written in %s\n", program);
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_demo_store: %s\n", e.what());
        return 1;
    }
}
