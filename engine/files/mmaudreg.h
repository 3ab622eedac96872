// The start-up registration of the engine's reader classes. The program calls
// it once at engine start, on the main thread, before any component exists;
// nothing depends on the order in which static objects are initialised.
// Calling it again changes nothing (a class is registered once).
#pragma once

namespace mm {

// The wave file reader with number 5, then the MPEG reader with number 1, so
// detection asks the MPEG reader first.
void RegisterStandardAudioFiles();

}  // namespace mm
