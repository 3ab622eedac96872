// The splash window shown while the main window is created.
#pragma once

class QSplashScreen;

namespace quelmo {

// Shows the splash for `ms` milliseconds (it closes itself); the caller owns it.
QSplashScreen* showSplash(int ms = 3000);

}  // namespace quelmo
