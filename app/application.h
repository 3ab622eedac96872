// The application object's names, set once by main() before any window
// exists. The program is named "Quelmo" and sets no display name of its own:
// where one is set, Qt's X11 windows append " — " and that name to every
// title that does not already end with it, and the dialogs would no longer
// carry their own captions ("Cuts", "Preferences", "Station", "Quelmo -
// Corrupt Multicut Cart").
//
// Thread contract: user-interface thread, once, after the QApplication exists.
#pragma once

namespace quelmo {

void nameApplication();

}  // namespace quelmo
