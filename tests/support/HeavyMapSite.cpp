// SPDX-License-Identifier: MIT
#include "support/HeavyMapSite.h"

#include "support/MapStandIn.h"

#include <QUrlQuery>

namespace ordela::test {

namespace {

// kImages is the number of tile images on each page; kScriptBytes (1.5 MiB, 1,572,864 bytes) is
// the size the word list grows to before the application code is appended.
constexpr int kImages = 20;
constexpr qsizetype kScriptBytes = 1536 * 1024;

// The same numbers on every run, so that two runs send the same bytes.
class Noise
{
public:
    quint32 next()
    {
        // One linear congruential step; quint32 arithmetic wraps modulo 2^32, and the shift drops
        // the low 8 bits, which cycle with a short period, leaving 24 bits a call.
        m_state = m_state * 1664525u + 1013904223u;
        return m_state >> 8;
    }

private:
    // Fixed seed, and every Noise starts from it, so each new generator yields the same sequence.
    quint32 m_state = 20261213u;
};

// The application: a word list that makes up most of its size, the nodes it builds from it, a
// timer that keeps changing them and reads their layout back, the map drawn with WebGL at every
// animation frame (without WebGL, once on a plain canvas, as the map site then shows a still map),
// its data fetched, and a beacon. The words have no digits, so nothing in them reads as a number.
const QByteArray& AppScript()
{
    // Built once on first use, then shared by every request for app.js.
    static const QByteArray script = [] {
        Noise noise;
        QByteArray s = "var W=[";
        s.reserve(kScriptBytes + 4096);
        // Each word adds 15 bytes (quote, 12 lowercase letters, quote, comma), so the loop stops
        // at the first size at or above kScriptBytes; the final "end" entry closes the array
        // without a trailing comma.
        while (s.size() < kScriptBytes) {
            s += '"';
            for (int i = 0; i < 12; ++i)
                s += char('a' + noise.next() % 26);
            s += "\",";
        }
        s += "\"end\"];\n";
        // The script tag stands after #map, #status and #app, so getElementById finds them when
        // this runs. The data fetch appends &gl=1 or &gl=0 to the page's own query, which the
        // /heavy/data route reads to count WebGL pages.
        s += R"JS((function () {
  var app = document.getElementById('app');
  var nodes = [];
  for (var i = 0; i < 6000; i++) {
    var e = document.createElement('div');
    e.className = 'n';
    e.textContent = W[i % W.length] + ' ' + W[(i * 7) % W.length];
    app.appendChild(e);
    nodes.push(e);
  }
  var t = 0;
  setInterval(function () {
    t++;
    for (var k = 0; k < 300; k++) {
      var n = nodes[(t * 300 + k) % nodes.length];
      n.style.paddingLeft = ((t + k) % 40) + 'px';
      n.textContent = W[(t * 31 + k) % W.length];
    }
    app.offsetHeight;
  }, 50);
  var canvas = document.getElementById('map');
  var gl = canvas.getContext('webgl');
  if (gl) {
    var shader = function (type, source) {
      var s = gl.createShader(type);
      gl.shaderSource(s, source);
      gl.compileShader(s);
      return s;
    };
    var program = gl.createProgram();
    gl.attachShader(program, shader(gl.VERTEX_SHADER, 'attribute vec2 p;void main(){gl_Position=vec4(p,0.,1.);}'));
    gl.attachShader(program, shader(gl.FRAGMENT_SHADER,
      'precision mediump float;uniform float t;void main(){vec2 u=gl_FragCoord.xy/512.;float v=0.;' +
      'for(int i=0;i<24;i++){v+=sin(u.x*float(i)*3.1+t)*cos(u.y*float(i)*2.7-t);}gl_FragColor=vec4(fract(v),u,1.);}'));
    gl.linkProgram(program);
    gl.useProgram(program);
    gl.bindBuffer(gl.ARRAY_BUFFER, gl.createBuffer());
    gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 1, -1, -1, 1, 1, 1]), gl.STATIC_DRAW);
    var at = gl.getAttribLocation(program, 'p');
    gl.enableVertexAttribArray(at);
    gl.vertexAttribPointer(at, 2, gl.FLOAT, false, 0, 0);
    var time = gl.getUniformLocation(program, 't');
    var frame = function (ms) {
      gl.uniform1f(time, ms / 1000);
      gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
      requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  } else {
    var still = canvas.getContext('2d');
    if (still) {
      still.fillStyle = '#cde';
      still.fillRect(0, 0, canvas.width, canvas.height);
    }
  }
  fetch('/heavy/data' + location.search + '&gl=' + (gl ? 1 : 0)).then(function (r) { return r.text(); }).then(function (text) {
    document.getElementById('status').textContent = text;
  });
  if (navigator.sendBeacon)
    navigator.sendBeacon('/heavy/beacon', 'view');
})();
)JS";
        return s;
    }();
    return script;
}

// A 128 x 140 picture of noise, 24 bits a pixel, uncompressed: 53,814 bytes, as large as a map tile.
const QByteArray& Picture()
{
    // A 14-byte file header plus a 40-byte info header put the pixels at offset 54; a row is 128 ×
    // 3 = 384 bytes, already a multiple of 4, so rows need no padding and pixelBytes is 53,760.
    static const QByteArray bmp = [] {
        constexpr int width = 128;
        constexpr int height = 140;
        constexpr int pixelBytes = width * height * 3;
        QByteArray b;
        // Both helpers write little-endian, the byte order of the bitmap header fields.
        auto put16 = [&b](quint16 v) { b += char(v & 0xff), b += char(v >> 8); };
        auto put32 = [&b](quint32 v) {
            for (int i = 0; i < 4; ++i)
                b += char((v >> (8 * i)) & 0xff);
        };
        b += "BM";
        put32(54 + pixelBytes);
        put32(0);
        put32(54);
        put32(40);
        put32(width);
        put32(height);
        put16(1);
        put16(24);
        // No compression, then the pixel data size, the resolution in both directions and two zero
        // palette counts.
        put32(0);
        put32(pixelBytes);
        put32(2835);
        put32(2835);
        put32(0);
        put32(0);
        Noise noise;
        for (int i = 0; i < pixelBytes; ++i)
            b += char(noise.next() & 0xff);
        return b;
    }();
    return bmp;
}

QByteArray Filler(qsizetype size)
{
    Noise noise;
    // A new Noise on each call makes equal sizes give equal bytes; callers keep the result in
    // statics so it is made once.
    QByteArray bytes(size, Qt::Uninitialized);
    for (char& c : bytes)
        c = char(noise.next() & 0xff);
    return bytes;
}

HttpResponse Body(const QByteArray& type, const QByteArray& body, bool cached)
{
    // Status 200 with the given type and body; with cached false, no-store keeps the browser from
    // reusing the pictures, video, data and favicon.
    HttpResponse response{200, {{"Content-Type", type}}, body};
    // The application's own files are kept by the browser, as the site's are; the pictures and the
    // video differ from one search to the next.
    response.headers.append(
        qMakePair(QByteArray("Cache-Control"), QByteArray(cached ? "public, max-age=86400" : "no-store")));
    return response;
}

// What the page carries besides the result list: a key per search keeps its pictures and its
// video apart from those of other searches.
QString HeavyParts(const QString& key)
{
    // The stylesheet pulls in two fonts and the prefetch link asks for next.html; the 512-pixel
    // canvas matches the shader, which divides fragment coordinates by 512.
    QString html = QStringLiteral("<link rel=\"stylesheet\" href=\"/heavy/style.css\">"
                                  "<link rel=\"prefetch\" href=\"/heavy/next.html\">"
                                  "<p class=\"a\">地図</p><p class=\"b\">経路</p><p id=\"status\"></p>"
                                  "<canvas id=\"map\" width=\"512\" height=\"512\"></canvas>");
    // For key "1a2b" the tiles are /heavy/tile/1a2b-0.bmp to /heavy/tile/1a2b-19.bmp and the video
    // is /heavy/clip-1a2b.webm.
    for (int i = 0; i < kImages; ++i)
        html += QStringLiteral("<img src=\"/heavy/tile/%1-%2.bmp\" width=\"128\" height=\"140\">").arg(key).arg(i);
    html += QStringLiteral("<video src=\"/heavy/clip-%1.webm\" autoplay muted loop></video>"
                           "<div id=\"app\"></div><script src=\"/heavy/app.js\"></script>")
                .arg(key);
    return html;
}

} // namespace

const char* HeavyMapSite::KindName(Kind kind)
{
    switch (kind) {
    case Kind::Document:
        return "document";
    case Kind::Script:
        return "script";
    case Kind::Stylesheet:
        return "stylesheet";
    case Kind::Data:
        return "data";
    case Kind::Image:
        return "image";
    case Kind::Font:
        return "font";
    case Kind::Media:
        return "media";
    case Kind::Prefetch:
        return "prefetch";
    case Kind::Beacon:
        return "beacon";
    case Kind::Favicon:
        return "favicon";
    case Kind::Other:
        return "other";
    }
    // Reached only for a value outside the enumerators.
    return "?";
}

HeavyMapSite::HeavyMapSite()
    : m_server(std::make_unique<LocalHttpServer>())
{
    LocalHttpServer& s = *m_server;
    // Later routes win: the catch-all first.
    s.route(QStringLiteral("/*"),
            [this](const HttpRequest&) { return count(Kind::Other, HttpResponse::text({}, 404)); });
    s.route(QStringLiteral("/maps"), [this](const HttpRequest& request) { return searchPage(request); });
    s.route(QStringLiteral("/heavy/app.js"),
            [this](const HttpRequest&) { return count(Kind::Script, Body("text/javascript", AppScript(), true)); });
    s.route(QStringLiteral("/heavy/style.css"), [this](const HttpRequest&) {
        return count(Kind::Stylesheet,
                     Body("text/css",
                          "@font-face{font-family:MapA;src:url(/heavy/font-a.woff2) format('woff2')}"
                          "@font-face{font-family:MapB;src:url(/heavy/font-b.woff2) format('woff2')}"
                          ".a{font-family:MapA}.b{font-family:MapB}.n{display:inline-block;margin:1px}",
                          true));
    });
    s.route(QStringLiteral("/heavy/data"), [this](const HttpRequest& request) {
        // The page script sends gl=1 only when getContext('webgl') returned a context, so this
        // counts pages drawn with WebGL.
        if (request.query().endsWith("&gl=1"))
            ++m_webglPages;
        return count(Kind::Data, Body("application/json", "{\"ready\":true}", false));
    });
    s.route(QStringLiteral("/heavy/tile/*"),
            [this](const HttpRequest&) { return count(Kind::Image, Body("image/bmp", Picture(), false)); });
    s.route(QStringLiteral("/heavy/font-*"), [this](const HttpRequest&) {
        // Made once per process; each name under /heavy/font- gets the same 40 KiB, and each under
        // /heavy/clip- the same 300 KiB.
        static const QByteArray font = Filler(40 * 1024);
        return count(Kind::Font, Body("font/woff2", font, true));
    });
    s.route(QStringLiteral("/heavy/clip-*"), [this](const HttpRequest&) {
        static const QByteArray clip = Filler(300 * 1024);
        return count(Kind::Media, Body("video/webm", clip, false));
    });
    s.route(QStringLiteral("/heavy/next.html"), [this](const HttpRequest&) {
        return count(Kind::Prefetch, HttpResponse::html(QStringLiteral("<p>next</p>")));
    });
    s.route(QStringLiteral("/heavy/beacon"),
            [this](const HttpRequest&) { return count(Kind::Beacon, HttpResponse::text({}, 204)); });
    s.route(QStringLiteral("/favicon.ico"), [this](const HttpRequest&) {
        // The favicon body is the first 1024 bytes of the tile bitmap.
        return count(Kind::Favicon, Body("image/bmp", Picture().left(1024), false));
    });
}

HeavyMapSite::~HeavyMapSite() = default;

bool HeavyMapSite::isListening() const
{
    return m_server->isListening();
}

QUrl HeavyMapSite::baseUrl() const
{
    // Strips any path from the server's root URL, leaving scheme, host and port.
    return m_server->url(QString()).adjusted(QUrl::RemovePath);
}

QUrl HeavyMapSite::searchUrl(const QString& company, const QString& address) const
{
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("hl"), QStringLiteral("ja"));
    // For company A and address B the query is hl=ja&q=A B, encoded by QUrlQuery; searchPage
    // matches entries against the fully decoded q.
    query.addQueryItem(QStringLiteral("q"), company + u' ' + address);
    QUrl url = baseUrl();
    url.setPath(QStringLiteral("/maps"));
    url.setQuery(query);
    return url;
}

void HeavyMapSite::add(const QString& companyPrefix, const QString& phone, const QString& name, const QString& address)
{
    // Entries keep the order of adding; searchPage takes the first whose prefix matches, so an
    // earlier, shorter prefix hides later entries.
    m_entries.append(Entry{companyPrefix, phone, name, address});
}

void HeavyMapSite::clearCounts()
{
    // Only the counters are reset; the entries and the arrival callback stay.
    m_requests.fill(0);
    m_bytes.fill(0);
    m_webglPages = 0;
}

HttpResponse HeavyMapSite::count(Kind kind, HttpResponse response)
{
    // Adds one request and the body's byte count under its kind, then passes the response on
    // unchanged.
    ++m_requests.at(size_t(kind));
    m_bytes.at(size_t(kind)) += response.body.size();
    return response;
}

HttpResponse HeavyMapSite::searchPage(const HttpRequest& request)
{
    // The hook runs before the document is counted, so a benchmark reading counts there sees none
    // of the new row's traffic.
    if (m_searchArrived)
        m_searchArrived();
    const QString q
        = QUrlQuery(QString::fromUtf8(request.query())).queryItemValue(QStringLiteral("q"), QUrl::FullyDecoded);
    // The key is the hex form of qHash of the decoded query with seed 0, so a repeated search text
    // names the same tiles and clip.
    const QString key = QString::number(qHash(q, 0), 16);
    for (const Entry& e : std::as_const(m_entries)) {
        if (q.startsWith(e.prefix))
            return count(Kind::Document,
                         HttpResponse::html(SearchResultsHtml(e.phone, e.name, e.address, HeavyParts(key))));
    }
    // Without a matching entry the page still carries all the heavy parts, so it weighs as much as
    // a page with results.
    return count(Kind::Document,
                 HttpResponse::html(u"<html><head><meta charset=\"utf-8\"></head><body>" + HeavyParts(key)
                                    + u"<p>結果なし</p></body></html>"));
}

} // namespace ordela::test
