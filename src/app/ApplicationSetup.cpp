// SPDX-License-Identifier: MIT
#include "app/ApplicationSetup.h"

#include <QApplication>
#include <QIcon>
#include <QLibraryInfo>
#include <QLocale>
#include <QProxyStyle>
#include <QTranslator>

// A resource in a static library is registered by hand; the macro must be outside any namespace.
static void InitIconResource()
{
    Q_INIT_RESOURCE(icon);
}

namespace ordela {
namespace {

// The help icon's hint appears at once, as the window has always shown it.
class HintStyle final : public QProxyStyle
{
public:
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override
    {
        if (hint == QStyle::SH_ToolTip_WakeUpDelay)
            return 1;
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

} // namespace

bool SetUpApplication(QApplication& app)
{
    QApplication::setApplicationName(QStringLiteral("ordela"));
    // The installed desktop entry, named by the AppStream id: a Wayland compositor matches the window
    // to its entry and icon.
    QGuiApplication::setDesktopFileName(QStringLiteral(ORDELA_DESKTOP_ID));
    // The same drawing as the menu's icon, from the program itself, so that a portable copy has it too.
    InitIconResource();
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/ordela/ordela.svg")));
    QApplication::setStyle(new HintStyle);

    // Japanese whatever the session's locale: every text of the program is Japanese, and a file
    // dialog in the session's language beside it would be the odd one out.
    auto* translator = new QTranslator(&app);
    if (!translator->load(QLocale(QLocale::Japanese, QLocale::Japan), QStringLiteral("qtbase"), QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return false;
    }
    return QApplication::installTranslator(translator);
}

} // namespace ordela
