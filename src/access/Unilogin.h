// SPDX-License-Identifier: MIT
// The access check window: the map site in a visible browser, where the user clears an access
// restriction by hand. Created once after the main window and only hidden between showings.
#pragma once

#include <QDialog>

namespace ordela {

class TFrmLogin final : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TFrmLogin)
public:
    /// `owner` is the main window; the window opens centred over it.
    explicit TFrmLogin(QWidget* owner = nullptr);
    ~TFrmLogin() override;

    /// 0: no verdict; 5: the page did not settle and the window closed itself.
    /// The main window reads it after a modal showing has ended.
    int CheckResult = 0;
};

} // namespace ordela
