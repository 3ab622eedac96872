/*
 * Paints a 400 by 250 black picture with the program name and its version in cyan, shows it in a
 * splash screen and leaves it to close itself after `ms` milliseconds; the splash is the timer's
 * context, so the close is dropped if the splash is deleted first.
 */
#include "app/splash.h"

#include <QPainter>
#include <QPixmap>
#include <QSplashScreen>
#include <QTimer>

#include "app/player_state.h"

namespace quelmo {

QSplashScreen* showSplash(int ms) {
    QPixmap picture(400, 250);
    picture.fill(Qt::black);
    {
        QPainter p(&picture);
        p.setPen(QColor(0, 255, 255));
        QFont title(QStringLiteral("Arial"));
        title.setPixelSize(48);
        title.setBold(true);
        p.setFont(title);
        p.drawText(QRect(0, 60, 400, 80), Qt::AlignCenter, QStringLiteral("Quelmo"));
        QFont small(QStringLiteral("Arial"));
        small.setPixelSize(12);
        p.setFont(small);
        p.drawText(QRect(0, 150, 400, 30), Qt::AlignCenter,
                   QStringLiteral("Cart player, version %1").arg(QLatin1String(kProgramVersion)));
    }
    auto* splash = new QSplashScreen(picture);
    splash->show();
    QTimer::singleShot(ms, splash, &QSplashScreen::close);
    return splash;
}

}  // namespace quelmo
