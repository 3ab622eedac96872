// Quelmo: the forms are created in their fixed order, then the event loop runs
// until Exit or the main window closes. The program reads no command line and
// no environment.
#include <QApplication>
#include <QSplashScreen>
#include <exception>
#include <memory>

#include "app/application.h"
#include "app/config_dialog.h"
#include "app/cuts_window.h"
#include "app/design_fonts.h"
#include "app/main_window.h"
#include "app/message_service.h"
#include "app/splash.h"
#include "app/station_dialog.h"
#include "engine/files/mmaudreg.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    quelmo::nameApplication();
    quelmo::loadDesignFonts();
    quelmo::routeEngineMessages();
    // The engine's process-wide settings are fixed before any component exists.
    mm::RegisterStandardAudioFiles();
    try {
        std::unique_ptr<QSplashScreen> splash(quelmo::showSplash(3000));
        QApplication::processEvents();

        auto zy2 = std::make_unique<quelmo::TZy2>();
        auto config = std::make_unique<quelmo::TConfig>(zy2.get());
        auto station = std::make_unique<quelmo::TStation>(zy2.get());
        auto cuts = std::make_unique<quelmo::TCuts>(zy2->state(), zy2.get());
        config->setStation(station.get());
        station->setConfig(config.get());
        zy2->setForms(config.get(), station.get(), cuts.get());
        zy2->show();
        splash->raise();

        const int rc = app.exec();
        // The dialogs first, then the main window, which writes its state.
        cuts.reset();
        station.reset();
        config.reset();
        zy2.reset();
        return rc;
    } catch (const std::exception& e) {
        quelmo::showMessage(nullptr, QStringLiteral("Quelmo"), QString::fromLocal8Bit(e.what()),
                            quelmo::MsgIcon::Error);
    }
    return 0;
}
