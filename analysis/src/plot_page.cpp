/*
 * Builds one self-contained HTML page as a string. renderPlotPage turns each lane into JSON
 * through laneJson, which thins the frames to a bounded number of points, and puts the result in a
 * data-only script element. The page's own script reads that JSON back in the browser, draws the
 * charts and fills the table. The order in the page matters: the elements and the data come first,
 * then uPlot, then the page's script, which uses all of them as soon as it runs.
 */
#include "plot_page.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "uplot_assets.h"

namespace kestrawl::tools {

namespace {

// Text for inside <script>: "</" would end the element early.
std::string scriptSafe(std::string text) {
  // In JSON and in JavaScript string literals "\/" reads as "/", so the change is invisible to
  // whoever parses the text: "</b>" is carried as "<\/b>" and comes back as "</b>". The search
  // resumes three characters on, just past the replacement.
  for (auto at = text.find("</"); at != std::string::npos; at = text.find("</", at + 3)) text.replace(at, 2, "<\\/");
  return text;
}

// `scale` is a power of ten: with 1000, 0.12345 becomes 0.123. Fewer digits keep the JSON small.
double rounded(double value, double scale) { return std::round(value * scale) / scale; }

// Groups of `stride` frames become one point each. The arrays time, probability and level are
// handed to uPlot as parallel columns, so each pass of the loop must append to all three or to
// none.
nlohmann::json laneJson(const PlotLane& lane, double duration) {
  const std::size_t frames = lane.probability.size();
  // Division rounded up, so the point count stays within the limit: 200000 frames give a stride of
  // 1, 200001 give 2 and thus 100001 points. An empty lane would give 0, which max lifts to 1.
  const std::size_t stride = std::max<std::size_t>(1, (frames + kMaxPagePoints - 1) / kMaxPagePoints);
  // The lane's largest magnitude, which scales the level to 0..1. Starting above zero avoids a
  // division by zero for a silent lane and keeps very faint noise from being drawn at full height.
  // The minima are negated because a trough counts as much as a crest.
  float peak = 1e-4f;
  for (std::size_t i = 0; i < lane.envelopeMax.size(); ++i)
    peak = std::max({peak, lane.envelopeMax[i], -lane.envelopeMin[i]});
  nlohmann::json time = nlohmann::json::array(), probability = nlohmann::json::array(), level = nlohmann::json::array();
  for (std::size_t first = 0; first < frames; first += stride) {
    const std::size_t last = std::min(frames, first + stride);
    const double t0 = static_cast<double>(first) * lane.frameSeconds;
    // Leaves out frames that begin after the audio's end. The test stands before the first
    // push_back, so the three columns stay equally long.
    if (t0 > duration) break;
    time.push_back(rounded(t0, 1000.0));
    // The highest value of the group, not the mean, so a short burst stays visible in a long
    // input: with a stride of 2, frames of 0.1 and 0.9 give 0.9.
    probability.push_back(rounded(*std::max_element(lane.probability.begin() + static_cast<std::ptrdiff_t>(first),
                                                    lane.probability.begin() + static_cast<std::ptrdiff_t>(last)),
                                  1000.0));
    // The level under these frames: the envelope's largest magnitude in their span.
    const auto b0 = static_cast<std::size_t>(t0 / lane.bucketSeconds);
    // b0 rounds down and b1 rounds up, so a bucket only partly under the frames counts too. With
    // 0.032 s frames and 0.01 s buckets, frame 1 covers 0.032 to 0.064 s, which gives b0 = 3 and
    // b1 = 7: buckets 3 to 6. Past the end of the envelope the range is empty and the level is 0.
    const auto b1 = std::min(
        lane.envelopeMax.size(),
        static_cast<std::size_t>(std::ceil(static_cast<double>(last) * lane.frameSeconds / lane.bucketSeconds)));
    float magnitude = 0.0f;
    for (std::size_t b = b0; b < b1; ++b) magnitude = std::max({magnitude, lane.envelopeMax[b], -lane.envelopeMin[b]});
    level.push_back(rounded(magnitude / peak, 100.0));
  }
  nlohmann::json segments = nlohmann::json::array();
  for (std::size_t i = 0; i < lane.segments.size(); ++i) {
    const Segment& s = lane.segments[i];
    // A segment without a number of its own gets its position in the lane, counted from 1. The
    // page sorts its table by this number.
    const int number = i < lane.segmentNumbers.size() ? lane.segmentNumbers[i] : static_cast<int>(i) + 1;
    // The page's script reads these by position: s[0] the number, s[1] the start and s[2] the end
    // in seconds. The cast comes before the division so that fractions of a second survive.
    segments.push_back(
        {number, static_cast<double>(s.startSample) / kVadRate, static_cast<double>(s.endSample) / kVadRate});
  }
  // Pairs that begin with a string make a JSON object here; the keys are the names the page's
  // script uses.
  return {
      {"label", lane.label}, {"time", time}, {"probability", probability}, {"level", level}, {"segments", segments}};
}

// The page's own script: draws each lane with uPlot and lists the segments. Plain ES2017, no
// other dependency.
const char* const kPageScript = R"JS(
(function () {
  "use strict";
  var data = JSON.parse(document.getElementById("plot-data").textContent);
  var errors = document.getElementById("errors");
  window.addEventListener("error", function (e) { errors.textContent += (e.message || String(e)) + "\n"; });
  var charts = [];
  var readout = document.getElementById("readout");
  function segmentAt(lane, t) {
    for (var i = 0; i < lane.segments.length; i++) {
      var s = lane.segments[i];
      if (t >= s[1] && t < s[2]) return s[0];
    }
    return null;
  }
  function shadeSegments(lane) {
    return function (u) {
      var ctx = u.ctx, top = u.bbox.top, height = u.bbox.height;
      var xMin = u.scales.x.min, xMax = u.scales.x.max;
      ctx.save();
      var lastLabel = -Infinity;
      ctx.font = Math.round(10 * devicePixelRatio) + "px sans-serif";
      for (var i = 0; i < lane.segments.length; i++) {
        var s = lane.segments[i];
        if (s[2] < xMin || s[1] > xMax) continue;
        var x0 = u.valToPos(Math.max(s[1], xMin), "x", true), x1 = u.valToPos(Math.min(s[2], xMax), "x", true);
        ctx.fillStyle = "rgba(120, 200, 120, 0.35)";
        ctx.fillRect(x0, top, Math.max(1, x1 - x0), height);
        if (x0 >= lastLabel) {
          ctx.fillStyle = "#1d5e1d";
          ctx.fillText(String(s[0]), x0 + 2, top + height - 4 * devicePixelRatio);
          lastLabel = x0 + ctx.measureText(String(s[0])).width + 6;
        }
      }
      var y = u.valToPos(data.threshold, "p", true);
      ctx.strokeStyle = "#555";
      ctx.setLineDash([6, 4]);
      ctx.beginPath();
      ctx.moveTo(u.bbox.left, y);
      ctx.lineTo(u.bbox.left + u.bbox.width, y);
      ctx.stroke();
      ctx.restore();
    };
  }
  function syncAll(source, min, max) {
    charts.forEach(function (c) { if (c !== source) c.setScale("x", {min: min, max: max}); });
  }
  var width = Math.max(600, Math.min(1400, window.innerWidth - 40));
  data.lanes.forEach(function (lane, index) {
    var holder = document.createElement("div");
    holder.className = "lane";
    document.getElementById("charts").appendChild(holder);
    var opts = {
      title: lane.label || undefined,
      width: width,
      height: 260,
      cursor: {drag: {x: true, y: false}, sync: {key: "lanes"}},
      scales: {x: {time: false}, p: {range: [0, 1.05]}, l: {range: [0, 2.1]}},  // the level in the lower half
      axes: [
        {label: "time (s)"},
        {scale: "p", label: "probability", values: function (u, ticks) { return ticks.map(function (v) { return v.toFixed(1); }); }},
      ],
      series: [
        {label: "time (s)", value: function (u, v) { return v == null ? "-" : v.toFixed(3); }},
        {label: "probability", scale: "p", stroke: "#c0392b", width: 1.2,
         value: function (u, v) { return v == null ? "-" : v.toFixed(3); }},
        {label: "level", scale: "l", stroke: "#3a6ea5", fill: "rgba(58, 110, 165, 0.25)", width: 0.5,
         value: function (u, v) { return v == null ? "-" : v.toFixed(2); }},
      ],
      hooks: {
        drawClear: [shadeSegments(lane)],
        setScale: [function (u, key) { if (key === "x") syncAll(u, u.scales.x.min, u.scales.x.max); }],
        setCursor: [function (u) {
          var i = u.cursor.idx;
          if (i == null) return;
          var t = lane.time[i], seg = segmentAt(lane, u.posToVal(u.cursor.left, "x"));
          readout.textContent = (lane.label ? lane.label + ": " : "") + "t = " + t.toFixed(3) + " s, p = " +
              lane.probability[i].toFixed(3) + (seg == null ? ", no segment" : ", segment " + seg);
        }],
      },
    };
    var chart = new uPlot(opts, [lane.time, lane.probability, lane.level], holder);
    charts.push(chart);
    holder.addEventListener("wheel", function (e) {
      e.preventDefault();
      var min = chart.scales.x.min, max = chart.scales.x.max, span = max - min;
      var at = chart.posToVal(e.offsetX - chart.bbox.left / devicePixelRatio, "x");
      var factor = e.deltaY < 0 ? 0.8 : 1.25;
      var next = Math.min(data.duration, Math.max(0.05, span * factor));
      var from = Math.max(0, at - (at - min) * next / span);
      chart.setScale("x", {min: from, max: Math.min(data.duration, from + next)});
    }, {passive: false});
  });
  function pan(direction) {
    if (!charts.length) return;
    var c = charts[0], min = c.scales.x.min, max = c.scales.x.max, step = (max - min) / 2 * direction;
    var from = Math.max(0, Math.min(data.duration - (max - min), min + step));
    c.setScale("x", {min: from, max: from + (max - min)});
  }
  document.getElementById("left").addEventListener("click", function () { pan(-1); });
  document.getElementById("right").addEventListener("click", function () { pan(1); });
  document.getElementById("whole").addEventListener("click", function () {
    charts.forEach(function (c) { c.setScale("x", {min: 0, max: data.duration}); });
  });
  window.addEventListener("keydown", function (e) {
    if (e.key === "ArrowLeft") pan(-1);
    if (e.key === "ArrowRight") pan(1);
  });
  var rows = document.getElementById("segment-rows");
  var all = [];
  data.lanes.forEach(function (lane) { lane.segments.forEach(function (s) { all.push([s[0], s[1], s[2], lane.label]); }); });
  all.sort(function (a, b) { return a[0] - b[0]; });
  all.forEach(function (s) {
    var tr = document.createElement("tr");
    [String(s[0]), s[1].toFixed(3), s[2].toFixed(3), (s[2] - s[1]).toFixed(3), s[3]].forEach(function (text) {
      var td = document.createElement("td");
      td.textContent = text;
      tr.appendChild(td);
    });
    rows.appendChild(tr);
  });
  document.body.setAttribute("data-status", "ready");
})();
)JS";

}  // namespace

std::string renderPlotPage(const PlotPicture& picture) {
  // The page needs a span above zero: it uses the duration as the upper end of the time axis and
  // divides by the visible span when zooming. An input without a length therefore gets one
  // millisecond.
  const double duration = picture.durationSeconds > 0 ? picture.durationSeconds : 1e-3;
  nlohmann::json lanes = nlohmann::json::array();
  for (const PlotLane& lane : picture.lanes) lanes.push_back(laneJson(lane, duration));
  const nlohmann::json data{
      {"title", picture.title}, {"duration", duration}, {"threshold", picture.threshold}, {"lanes", lanes}};
  // Escaped for markup, since it goes into the title and h1 elements as text. The copy in the JSON
  // stays as it is; scriptSafe covers that one.
  const std::string title = markupEscaped(picture.title);
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n<title>" + title + "</title>\n";
  // Pointer and size together, so the embedded text needs no terminating zero. The page's own
  // rules follow it and win where both are equally specific.
  page += "<style>\n" + std::string(kUplotCss, kUplotCssSize) + "\n";
  page +=
      "body{font-family:sans-serif;margin:20px}#readout{font-family:monospace;min-height:1.3em}"
      "#errors{color:#b00}table{border-collapse:collapse;margin-top:1em}"
      "td,th{padding:2px 10px;text-align:right;border-bottom:1px solid #ddd}.lane{margin-bottom:10px}\n</style>\n";
  // The page's script changes the status as its last statement, so an exception thrown before that
  // leaves "loading" in place.
  page += "</head><body data-status=\"loading\">\n<h1 style=\"font-size:16px\">" + title + "</h1>\n";
  page +=
      "<p>Drag to zoom, double-click for the whole input, the wheel zooms, the arrow keys pan. "
      "Green: the segments, numbered as in the table; dashed: the threshold (" +
      nlohmann::json(picture.threshold).dump() + ").</p>\n";
  // The script finds these buttons, and the elements below, by their ids; a renamed id must change
  // in kPageScript too.
  page +=
      "<p><button id=\"left\">&#9664; earlier</button> <button id=\"whole\">whole input</button> "
      "<button id=\"right\">later &#9654;</button></p>\n";
  page += "<div id=\"readout\"></div>\n<div id=\"charts\"></div>\n<pre id=\"errors\"></pre>\n";
  // The body stays empty here. The script adds rows of five cells in the order of these headings.
  page +=
      "<table id=\"segments\"><thead><tr><th>#</th><th>start</th><th>end</th><th>duration</th><th>lane</th></tr>"
      "</thead><tbody id=\"segment-rows\"></tbody></table>\n";
  // With this type the browser keeps the content as text and doesn't run it. The title and labels
  // must be valid UTF-8, because dump() throws on anything else.
  page += "<script id=\"plot-data\" type=\"application/json\">" + scriptSafe(data.dump()) + "</script>\n";
  // uPlot's MIT licence travels with it.
  std::string licence(kUplotLicense, kUplotLicenseSize);
  for (auto at = licence.find("*/"); at != std::string::npos; at = licence.find("*/", at))
    licence.replace(at, 2, "* /");
  page += "<script>\n/*\n" + scriptSafe(licence) + "*/\n" + scriptSafe(std::string(kUplotJs, kUplotJsSize)) +
          "\n</script>\n";
  // Appended without scriptSafe, which works because kPageScript holds no "</"; text added to it
  // has to keep to that.
  page += "<script>" + std::string(kPageScript) + "</script>\n</body></html>\n";
  return page;
}

}  // namespace kestrawl::tools
