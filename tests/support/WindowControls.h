// SPDX-License-Identifier: MIT
// The main window's controls, found by the names its layout gives them: the window keeps them to
// itself, and the tests reach them as a user's tools would, by name.
#pragma once

#include <QAction>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTableView>
#include <QWidget>

namespace ordela::test {

/// The child of `window` named `name`; a test whose window lacks it stops at once.
template <typename T> T* Control(const QWidget& window, const char* name)
{
    // findChild searches all descendants by object name, not just direct children; since qFatal
    // ends the program, a caller never gets a null pointer.
    T* control = window.findChild<T*>(QLatin1StringView(name));
    if (!control)
        qFatal("the window has no control %s", name);
    return control;
}

// Every control is looked up once, when the struct is made, so a missing one stops the test right
// there rather than at first use. The pointers are not owned: they stay valid only while the
// window keeps those controls.
struct WindowControls
{
    // Members are initialised in declaration order, and this list follows that order, so each
    // lookup happens in the order the fields are listed below.
    explicit WindowControls(const QWidget& w)
        : lblPath(Control<QLabel>(w, "lblPath"))
        , edtPath(Control<QLineEdit>(w, "edtPath"))
        , btnPath(Control<QPushButton>(w, "btnPath"))
        , chkRowHeader(Control<QCheckBox>(w, "chkRowHeader"))
        , sGrid(Control<QTableView>(w, "sGrid"))
        , grpCell(Control<QGroupBox>(w, "grpCell"))
        , lblConfCell(Control<QLabel>(w, "lblConfCell"))
        , img01(Control<QLabel>(w, "img01"))
        , rdoCell0(Control<QRadioButton>(w, "rdoCell0"))
        , rdoCell1(Control<QRadioButton>(w, "rdoCell1"))
        , rdoCell2(Control<QRadioButton>(w, "rdoCell2"))
        , rdoCell3(Control<QRadioButton>(w, "rdoCell3"))
        , lblCell1(Control<QLabel>(w, "lblCell1"))
        , lblCell2(Control<QLabel>(w, "lblCell2"))
        , lblCell3(Control<QLabel>(w, "lblCell3"))
        , lblCellText0(Control<QLabel>(w, "lblCellText0"))
        , lblCellText1(Control<QLabel>(w, "lblCellText1"))
        , lblCellText2(Control<QLabel>(w, "lblCellText2"))
        , lblCellText3(Control<QLabel>(w, "lblCellText3"))
        , chkCount(Control<QCheckBox>(w, "chkCount"))
        , edtCount(Control<QLineEdit>(w, "edtCount"))
        , lblCount(Control<QLabel>(w, "lblCount"))
        , btnAction(Control<QPushButton>(w, "btnAction"))
        , btnCancel(Control<QPushButton>(w, "btnCancel"))
        , lblStatus(Control<QLabel>(w, "lblStatus"))
        , prgBar(Control<QProgressBar>(w, "prgBar"))
        , actAccessCheck(Control<QAction>(w, "actAccessCheck"))
    {}

    // Each pointer below is non-null once construction has returned, because Control() never
    // returns null.
    QLabel* lblPath;
    QLineEdit* edtPath;
    QPushButton* btnPath;
    QCheckBox* chkRowHeader;
    QTableView* sGrid;
    QGroupBox* grpCell;
    QLabel* lblConfCell;
    QLabel* img01;
    QRadioButton* rdoCell0;
    QRadioButton* rdoCell1;
    QRadioButton* rdoCell2;
    QRadioButton* rdoCell3;
    QLabel* lblCell1;
    QLabel* lblCell2;
    QLabel* lblCell3;
    QLabel* lblCellText0;
    QLabel* lblCellText1;
    QLabel* lblCellText2;
    QLabel* lblCellText3;
    QCheckBox* chkCount;
    QLineEdit* edtCount;
    QLabel* lblCount;
    QPushButton* btnAction;
    QPushButton* btnCancel;
    QLabel* lblStatus;
    QProgressBar* prgBar;
    // A QAction is not a widget, but findChild finds any QObject descendant of the window with
    // that name, so it is looked up the same way.
    QAction* actAccessCheck;
};

// Each call looks every control up afresh, so a test that takes ui(window) after the window has
// rebuilt a control gets the current one, while a struct kept from before would still hold the
// earlier pointers.
inline WindowControls ui(const QWidget& window)
{
    return WindowControls(window);
}

} // namespace ordela::test
