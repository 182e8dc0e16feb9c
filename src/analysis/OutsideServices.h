// SPDX-License-Identifier: MIT
// What the program sends to the two outside services and what it relies on in their pages.
// Hosts, credentials and the salt are deployment settings (deploy.ini), never written here.
#pragma once

#include <QStringView>
#include <QUrl>

namespace ordela {

// The map site (Japanese Google Maps).
inline constexpr QStringView kMapSearchPath = u"/maps";
inline constexpr QStringView kMapLanguageQuery = u"hl=ja";
inline constexpr QStringView kMapSearchKey = u"q";
inline constexpr QStringView kMapSourcePath = u"/maps/"; // behind the base: the source URL of a map hit

// The search-result page, cut at commas: telephone entries start at this piece and are
// recognised by the first characters of their pieces (a backslash-escaped array literal).
inline constexpr qsizetype kFirstScannedPiece = 4000;
inline constexpr QStringView kPhonePieceMarker = u"[[\\\"0";
inline constexpr QStringView kNamePieceMarker = u"[[\\\"";
inline constexpr QStringView kAddressPieceMarker = u"[\\\"";
// The place page's telephone button.
inline constexpr QStringView kPlacePhoneLabel = u"aria-label=\"電話番号:";
inline constexpr QStringView kPlacePhoneLabelEnd = u" data-item-id=";

// The fallback directory service.
inline constexpr QStringView kServicePath = u"/api/brenlist/search.php";
inline constexpr QStringView kServiceKeyAddress = u"id";
inline constexpr QStringView kServiceKeyCompany = u"n";
inline constexpr QStringView kServiceKeyMode = u"m";
inline constexpr QStringView kServiceModeValue = u"t";
inline constexpr QStringView kServiceKeyCode = u"c";
inline constexpr QStringView kServiceAnswerNoData = u"nodata";
inline constexpr QStringView kServiceAnswerError = u"error";

// Read by the hidden browser 1000 ms after a navigation completed; the value comes back as JSON text.
inline constexpr QStringView kCaptureScript = u"encodeURI(document.documentElement.outerHTML)";

// FoundVia: where a row's number came from (the debug field of the result file).
inline constexpr QStringView kFoundViaSearchResults = u"98";
inline constexpr QStringView kFoundViaPlacePage = u"97";
inline constexpr QStringView kFoundViaService = u"99";

/// The source URL of every number found on the map: the site's scheme, host and port followed by
/// "/maps/" (not the analysed page's address). https://www.google.co.jp -> https://www.google.co.jp/maps/
QString MapSourceUrl(const QUrl& mapBaseUrl);

} // namespace ordela
