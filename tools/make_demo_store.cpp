// Writes the demo cart store, and a settings file pointing at it beside the
// program unless one exists there already.
//   make_demo_store STORE_FOLDER [PROGRAM_FOLDER]
#include <cstdio>
#include <exception>
#include <string>

#include "tools/demo_store.h"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s STORE_FOLDER [PROGRAM_FOLDER]\n", argv[0]);
        return 2;
    }
    try {
        const std::string store = argv[1];
        if (argc == 3 && quelmo::demo::has_settings_file(argv[2])) {
            std::printf("A settings file exists in %s: left as it is, no demo store made.\n", argv[2]);
            return 0;
        }
        for (const auto& c : quelmo::demo::write_demo_store(store))
            std::printf("  %-14s %s\n", c.file_name.c_str(), c.what.c_str());
        std::printf("Demo store written to %s\n", store.c_str());
        if (argc == 3) {
            if (quelmo::demo::write_demo_settings(argv[2], store) == quelmo::demo::SettingsOutcome::Failed) {
                std::fprintf(stderr, "Could not write the settings file in %s\n", argv[2]);
                return 1;
            }
            std::printf("Settings file written in %s\n", argv[2]);
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_demo_store: %s\n", e.what());
        return 1;
    }
}
