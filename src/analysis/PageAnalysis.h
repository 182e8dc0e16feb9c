// SPDX-License-Identifier: MIT
// Reading a telephone number out of a captured map page: the search-result list, and a single
// place's page when the list gives nothing.
#pragma once

#include "analysis/PageFindings.h"

#include <QString>
#include <QStringView>
#include <QUrl>

namespace ordela {

/// The row and run values the search-result analysis reads.
struct SearchPageContext
{
    QString currentCompany; // CurrentCompany, cleaned (normalised here)
    QString currentAddress; // CurrentAddress, cleaned (reduced to its search head here)
    QUrl mapBaseUrl;        // the map site's scheme and host, for SourceUrl
    CancelCheck isCancelled;
};

/// AnalyseSearchResults: scans the pieces of `capturedPage` (the decoded capture, still in its
/// quotes) from piece 4000 on for a telephone entry whose address and name agree with the row;
/// the first accepted entry gives FoundPhone, SourceUrl = map base + "/maps/", FoundVia "98".
/// Without one (and when not cancelled) the page goes on to AnalysePlacePage.
PageFindings AnalyseSearchResults(QStringView capturedPage, const SearchPageContext& context);

/// AnalyseSearchResults on the end of a page: `pageEnd` holds the page's pieces from piece
/// `firstPiece` (0 or more) on, and the pieces before it are taken to be no entry's, as filler is.
/// The place page is looked for in `pageEnd`. Reaches the scanned pieces without making and
/// walking the thousands before them (for the fuzz target).
PageFindings AnalyseSearchResults(QStringView pageEnd, qsizetype firstPiece, const SearchPageContext& context);

/// AnalysePlacePage: the first telephone button label of a place page, trimmed; a text of at most
/// 19 characters gives FoundPhone (possibly empty), SourceUrl = map base + "/maps/", FoundVia "97".
PageFindings AnalysePlacePage(QStringView capturedPage, const QUrl& mapBaseUrl);

/// The whole-match text of the place page's label pattern (aria-label="電話番号:(.+?) data-item-id=,
/// letter case ignored, "." matching line breaks), or a null view. Found in time linear in the page:
/// the first label start decides, because a later start could only end where the first one does.
QStringView FindPlacePhoneLabel(QStringView capturedPage);

/// The piece log of debug mode: the pieces of a page, one per line with CR LF, in code page 932,
/// replacing `filePath`.
/// Returns an error text, empty on success.
QString WritePieceLog(const QString& filePath, QStringView capturedPage);

} // namespace ordela
