// SPDX-License-Identifier: MIT
#include "access/Unilogin.h"

#include <QFont>

namespace ordela {

TFrmLogin::TFrmLogin(QWidget* owner)
    : QDialog(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                         | Qt::WindowCloseButtonHint)
{
    setObjectName(QStringLiteral("FrmLogin"));
    setWindowTitle(QStringLiteral("アクセス制限確認"));
    setFixedSize(414, 318);
    QFont font;
    // The Windows font first; on other systems a Japanese proportional Gothic stands in.
    font.setFamilies({QStringLiteral("ＭＳ Ｐゴシック"), QStringLiteral("MS PGothic"), QStringLiteral("IPAPGothic"),
                      QStringLiteral("Noto Sans CJK JP")});
    font.setPixelSize(12);
    setFont(font);
    setAutoFillBackground(true);
}

TFrmLogin::~TFrmLogin() = default;

} // namespace ordela
